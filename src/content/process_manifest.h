// The native process manifest: the guest address-space layout of the title,
// derived from its ExHeader and decompressed code, and the two
// physical-memory regions that preparation takes from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "content/recipes.h"
#include "foundation/json.h"

namespace vornak::content {

inline constexpr std::string_view PROCESS_MANIFEST_FORMAT = "kelvo_native_process_manifest_v1";

inline constexpr std::uint32_t PAGE_SIZE = 0x1000;
inline constexpr std::uint32_t HEAP_VADDR_END = 0x10000000;
inline constexpr std::uint32_t HEAP_VADDR = 0x08000000;
inline constexpr std::uint32_t HEAP_SIZE = 0x08000000;
inline constexpr std::uint32_t LEGACY_LINEAR_HEAP_VADDR = 0x14000000;
inline constexpr std::uint32_t DSP_RAM_VADDR = 0x1FF00000;
inline constexpr std::uint32_t DSP_RAM_SIZE = 0x80000;
inline constexpr std::uint32_t CONFIG_MEMORY_VADDR = 0x1FF80000;
inline constexpr std::uint32_t SHARED_PAGE_VADDR = 0x1FF81000;
inline constexpr std::uint32_t TLS_AREA_VADDR = 0x1FF82000;
inline constexpr std::uint32_t TLS_PAGE_SIZE = 0x1000;
inline constexpr std::uint32_t USER32_CPSR = 0x10;
inline constexpr std::uint32_t CTR_MAIN_FPSCR = 0x03C00010;
inline constexpr std::uint32_t NCCH_ROMFS_SUPERBLOCK_SIZE = 0x1000;
inline constexpr std::uint32_t VRAM_VADDR = 0x1F000000;
inline constexpr std::uint32_t VRAM_SIZE = 0x600000;

// Application, system and base memory sizes, indexed by the memory mode.
struct MemoryRegionSizes {
    std::uint32_t application;
    std::uint32_t system;
    std::uint32_t base;
};
inline constexpr MemoryRegionSizes CTR_MEMORY_REGION_SIZES[] = {
    {0x4000000, 0x2C00000, 0x1400000}, {0, 0, 0},
    {0x6000000, 0xC00000, 0x1400000},  {0x5000000, 0x1C00000, 0x1400000},
    {0x4800000, 0x2400000, 0x1400000}, {0x2000000, 0x4C00000, 0x1400000},
    {0x7C00000, 0x6400000, 0x2000000}, {0xB200000, 0x2E00000, 0x2000000},
};

// A physical-to-guest mapping that the module container records.
struct PhysicalMemoryRegion {
    std::uint64_t physical_base = 0;
    std::uint64_t guest_base = 0;
    std::uint64_t bytes = 0;

    // The object physical_base, guest_base, bytes in this order.
    ordered_json to_json() const;
    bool operator==(const PhysicalMemoryRegion&) const = default;
};

// Derives the manifest from the three input files. Invalid layouts are
// ValueError; file failures pass on.
json build_manifest(const std::filesystem::path& exheader, const std::filesystem::path& code,
                    const std::filesystem::path& romfs);

// The check preparation applies to a manifest: it must describe the verified
// inputs and the recipe's entry point. Gives the linear heap (FCRAM) and VRAM
// regions in this order; VornakError otherwise.
std::vector<PhysicalMemoryRegion> check_process_manifest(const json& manifest, const json& recipe,
                                                         const VerifiedSources& inputs);

}  // namespace vornak::content
