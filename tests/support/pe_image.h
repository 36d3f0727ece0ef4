// A minimal loader for x86-64 Windows DLLs, so that tests on Linux can call
// the functions of a COFF plugin.
//
// It maps a PE32+ image's sections into private memory with their own
// protections, applies its base relocations and resolves its exports by
// name. It runs no code of the image while loading (there is no entry point
// call) and refuses every image that needs more: imports, delayed imports,
// thread-local storage, forwarded exports. Every offset is checked against
// the file and the image before use. Linux only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornak::testing {

// A DLL mapped into this process. Refusals are ValueError texts that begin
// with "PE image: ".
class PeImage {
public:
    // Maps the image held in bytes.
    static PeImage load(std::string_view bytes);

    PeImage(PeImage&& other) noexcept;
    PeImage& operator=(PeImage&& other) noexcept;
    PeImage(const PeImage&) = delete;
    PeImage& operator=(const PeImage&) = delete;
    ~PeImage();

    // Address of the export with this name, or null when there is none.
    void* symbol(std::string_view name) const;

    // The exported names, in the export table's (sorted) order.
    const std::vector<std::string>& export_names() const { return names_; }

    // The mapped image and the base its relocations were applied against.
    std::uintptr_t base() const { return reinterpret_cast<std::uintptr_t>(memory_); }
    std::size_t size() const { return size_; }
    std::uint64_t preferred_base() const { return preferred_base_; }

    // Calls an export through the Windows x64 calling convention.
    template <typename Result, typename... Arguments>
    Result call(std::string_view name, Arguments... arguments) const
    {
        using Function = Result(__attribute__((ms_abi)) *)(Arguments...);
        return reinterpret_cast<Function>(required_symbol(name))(arguments...);
    }

private:
    PeImage() = default;
    void* required_symbol(std::string_view name) const;

    void* memory_ = nullptr;
    std::size_t size_ = 0;
    std::uint64_t preferred_base_ = 0;
    std::vector<std::string> names_;
    std::vector<std::uint32_t> name_rvas_;  // function RVA of each name
};

}  // namespace vornak::testing
