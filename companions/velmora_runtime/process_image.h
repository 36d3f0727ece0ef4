// The title's guest address space laid out from its process manifest: the
// segments of code.bin, BSS, the main stack, thread-local storage and the
// system pages with their initial values, as the 3DS loader leaves them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo_native_a32_memory.h"

namespace velmora {

struct ProcessImage {
    KelvoGuestMemory memory{};
    std::uint32_t entrypoint = 0;
    std::uint32_t stack_top = 0;
    std::uint32_t argument0 = 0;
    std::uint32_t thread_pointer = 0;
    std::uint32_t initial_cpsr = 0;
    std::uint32_t initial_fpscr = 0;
    struct Range {
        std::uint32_t address;
        std::uint64_t end;
    };
    std::vector<Range> mapped;  // page-rounded

    ProcessImage() = default;
    ProcessImage(const ProcessImage&) = delete;
    ProcessImage& operator=(const ProcessImage&) = delete;
    ~ProcessImage() { kelvo_guest_memory_release(&memory); }

    bool readable(std::uint32_t address, std::uint32_t size) const;
};

// Reads and checks the manifest, verifies code.bin against its digest and
// maps everything into `image`. Throws std::runtime_error naming the problem.
void load_process_image(const std::string& manifest_path, ProcessImage& image);

}  // namespace velmora
