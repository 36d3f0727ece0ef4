// The renderer's pipeline cache file, nri_pipeline_cache.bin, little-endian:
//
//   0   8   magic "KVNRIPC" and a zero byte
//   8   u32 cache version, 1
//   12  u32 adapter index of the device the pipelines were made on
//   16  u32 entry count
//   20  u32 reserved, 0
//   24  32  SHA-256 of the portable shader pack the pipelines come from
//   56      entries, 64 bytes each: the pipeline's name, zero-padded to 32
//           bytes, then its key: the SHA-256 of the vertex module's data
//           digest, the fragment module's data digest and the state text
//
// A pipeline's key changes whenever one of its modules or its state does, so
// the renderer never takes an entry for a pipeline it no longer describes.
// The file a run finds in the cache directory (its own earlier cache, or one
// adopted from the user's runtime) is checked entry by entry before it is
// replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline_manifest.h"
#include "portable_pack.h"

namespace velmora::renderer {

inline constexpr const char* CACHE_FILENAME = "nri_pipeline_cache.bin";
// The largest cache file a run reads back: 64 MiB of entries and the header.
inline constexpr std::uintmax_t CACHE_MAX_BYTES = 67108920;

struct PipelineEntry {
    std::string name;
    std::string key;  // raw 32 bytes
};

// Builds the pipeline from the pack's modules; fails with ToolError when a
// module is missing from the pack or is of the wrong stage.
PipelineEntry build_pipeline(const PortablePack& pack, const PipelineDescription& pipeline);

std::string pipeline_cache(const PortablePack& pack, std::uint32_t adapter, const std::vector<PipelineEntry>& entries);

// How many of the entries a found cache file already holds, name and key
// alike, for the same adapter; 0 for a file that is not a sound cache.
std::size_t entries_found(std::string_view cache, std::uint32_t adapter, const std::vector<PipelineEntry>& entries);

}  // namespace velmora::renderer
