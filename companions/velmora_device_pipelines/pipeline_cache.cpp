/*
 * Derives a key for each pipeline from a shader pack, writes the resulting entries behind a
 * 56-byte header, and counts how many wanted entries an existing cache holds. The writer and the
 * counter both go through entry_bytes, so looking up an entry is a plain match of 64-byte blocks.
 * No state is kept between calls.
 */
#include "pipeline_cache.h"

#include <set>

#include "portable_pack_layout.h"
#include "renderer_files.h"

namespace velmora::renderer {

namespace {

constexpr std::string_view MAGIC{"KVNRIPC\0", 8};
constexpr std::uint32_t VERSION = 1;
constexpr std::size_t HEADER_BYTES = 56;
constexpr std::size_t ENTRY_NAME_BYTES = 32;
constexpr std::size_t ENTRY_BYTES = 64;

std::string entry_bytes(const PipelineEntry& entry) {
    std::string name = entry.name;  // at most 31 characters (pipeline_manifest.h)
    // The padding keeps the key at offset 32: the 12 characters of "scene-opaque" are followed by
    // 20 zero bytes.
    name.resize(ENTRY_NAME_BYTES, '\0');
    return name + entry.key;
}

const PackModule& stage_module(const PortablePack& pack, const PipelineDescription& pipeline,
                               const std::string& name, std::uint32_t stage) {
    const PackModule* module = pack.find(name);
    const std::string which = "pipeline \"" + pipeline.name + "\": module \"" + name + "\"";
    if (module == nullptr) throw ToolError(which + " is not in the pack");
    if (module->stage != stage) {
        throw ToolError(which + " is not a " + (stage == pack_layout::STAGE_VERTEX ? "vertex" : "fragment") +
                        " shader");
    }
    return *module;
}

}  // namespace

PipelineEntry build_pipeline(const PortablePack& pack, const PipelineDescription& pipeline) {
    const PackModule& vertex = stage_module(pack, pipeline, pipeline.vertex, pack_layout::STAGE_VERTEX);
    const PackModule& fragment = stage_module(pack, pipeline, pipeline.fragment, pack_layout::STAGE_FRAGMENT);
    // Both digests are 32 raw bytes, so the state text starts at byte 64 of the hashed input and
    // the parts need no separators.
    return {pipeline.name, sha256(vertex.data_sha256 + fragment.data_sha256 + pipeline.state)};
}

std::string pipeline_cache(const PortablePack& pack, std::uint32_t adapter, const std::vector<PipelineEntry>& entries) {
    std::string bytes(MAGIC);
    put_u32(bytes, VERSION);
    put_u32(bytes, adapter);
    put_u32(bytes, static_cast<std::uint32_t>(entries.size()));
    put_u32(bytes, 0);
    bytes += pack.sha256;
    for (const PipelineEntry& entry : entries) bytes += entry_bytes(entry);
    return bytes;
}

std::size_t entries_found(std::string_view cache, std::uint32_t adapter, const std::vector<PipelineEntry>& entries) {
    // The length test must come first, as it keeps the header reads inside the view. The size must
    // match exactly: three entries need 56 + 64 * 3 = 248 bytes. The pack digest at offset 24 is
    // not compared; entries are matched by name and key alone.
    if (cache.size() < HEADER_BYTES || cache.substr(0, 8) != MAGIC || get_u32(cache, 8) != VERSION ||
        get_u32(cache, 12) != adapter || get_u32(cache, 20) != 0 ||
        HEADER_BYTES + ENTRY_BYTES * std::uint64_t{get_u32(cache, 16)} != cache.size()) {
        return 0;
    }
    // These views point into the cache argument, and an entry repeated in the file is held once.
    std::set<std::string_view> found;
    for (std::size_t at = HEADER_BYTES; at < cache.size(); at += ENTRY_BYTES) found.insert(cache.substr(at, ENTRY_BYTES));
    std::size_t count = 0;
    for (const PipelineEntry& entry : entries) count += found.count(entry_bytes(entry));
    return count;
}

}  // namespace velmora::renderer
