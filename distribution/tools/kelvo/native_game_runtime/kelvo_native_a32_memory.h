// Guest memory of a title run natively: the whole 32-bit guest address space
// is one reserved host range (plus a guard for accesses that straddle its
// top), with nothing readable until a range is mapped. Translated code reaches
// guest address A at base + A, so a guest pointer is never checked in the
// fast path; an access to an unmapped address faults inside the range and the
// protected run reports it as a guest fault.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Bytes reserved: 4 GiB and a 64 KiB guard.
#define KELVO_GUEST_RESERVED_BYTES ((std::size_t{1} << 32) + 0x10000u)
#define KELVO_GUEST_PAGE_SIZE 0x1000u

struct KelvoGuestMemory {
    std::uint8_t* base;  // host address of guest address 0, null when not reserved
};

// Reserves the range; 0 on success, else an errno value.
int kelvo_guest_memory_reserve(KelvoGuestMemory* memory);
// Maps [address, address + size), rounded out to whole pages, zero-filled,
// readable and (when `writable`) writable. 0 on success, else an errno value
// (EINVAL for a range that leaves the 32-bit address space).
int kelvo_guest_memory_map(KelvoGuestMemory* memory, std::uint32_t address, std::uint32_t size, int writable);
// Changes the protection of mapped pages (after initial contents are written).
int kelvo_guest_memory_protect(KelvoGuestMemory* memory, std::uint32_t address, std::uint32_t size, int writable);
// Releases the range.
void kelvo_guest_memory_release(KelvoGuestMemory* memory);

}  // extern "C"
