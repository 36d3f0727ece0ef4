// The reserved guest address range: one PROT_NONE mapping that is never
// backed until a range of it is mapped.
#include <sys/mman.h>

#include <cerrno>

#include "kelvo_native_a32_memory.h"

namespace {

// The page-rounded host span of a guest range, or false when it leaves the
// 32-bit address space.
bool page_span(std::uint32_t address, std::uint32_t size, std::size_t& start, std::size_t& length) {
    const std::uint64_t first = address & ~std::uint64_t{KELVO_GUEST_PAGE_SIZE - 1};
    const std::uint64_t end = (std::uint64_t{address} + size + KELVO_GUEST_PAGE_SIZE - 1) & ~std::uint64_t{KELVO_GUEST_PAGE_SIZE - 1};
    if (size == 0 || end > (std::uint64_t{1} << 32)) return false;
    start = static_cast<std::size_t>(first);
    length = static_cast<std::size_t>(end - first);
    return true;
}

int protection(int writable) { return writable ? PROT_READ | PROT_WRITE : PROT_READ; }

}  // namespace

extern "C" int kelvo_guest_memory_reserve(KelvoGuestMemory* memory) {
    void* range = mmap(nullptr, KELVO_GUEST_RESERVED_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) {
        memory->base = nullptr;
        return errno;
    }
    memory->base = static_cast<std::uint8_t*>(range);
    return 0;
}

extern "C" int kelvo_guest_memory_map(KelvoGuestMemory* memory, std::uint32_t address, std::uint32_t size, int writable) {
    std::size_t start = 0, length = 0;
    if (memory->base == nullptr || !page_span(address, size, start, length)) return EINVAL;
    // A fresh anonymous mapping over the reservation: zero-filled pages.
    void* mapped = mmap(memory->base + start, length, protection(writable), MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    return mapped == MAP_FAILED ? errno : 0;
}

extern "C" int kelvo_guest_memory_protect(KelvoGuestMemory* memory, std::uint32_t address, std::uint32_t size, int writable) {
    std::size_t start = 0, length = 0;
    if (memory->base == nullptr || !page_span(address, size, start, length)) return EINVAL;
    return mprotect(memory->base + start, length, protection(writable)) == 0 ? 0 : errno;
}

extern "C" void kelvo_guest_memory_release(KelvoGuestMemory* memory) {
    if (memory->base != nullptr) munmap(memory->base, KELVO_GUEST_RESERVED_BYTES);
    memory->base = nullptr;
}
