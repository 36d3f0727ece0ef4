// A title's pipeline manifest: the pipelines the renderer creates for it,
// each a pair of pack modules and its fixed-function state.
//
//   {"format": "velmora_pipeline_manifest_v1",
//    "pipelines": [{"name": "scene-opaque",
//                   "vertex": "velmora-demo-vs0", "fragment": "velmora-demo-fs0",
//                   "topology": "triangle_list" | "triangle_strip" | "triangle_fan",
//                   "cull": "none" | "front" | "back",
//                   "blend": "opaque" | "alpha" | "additive",
//                   "depth_test": true, "depth_write": true}, ...]}
//
// Names are 1 to 31 characters and unique across all manifests of a run; a
// manifest holds 1 to 4096 pipelines and at most 1 MiB of text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::renderer {

struct PipelineDescription {
    std::string name;
    std::string vertex;
    std::string fragment;
    // The fixed-function state in one canonical text, for instance
    // "topology=triangle_list;cull=back;blend=opaque;depth_test=1;depth_write=1".
    std::string state;
};

inline constexpr std::size_t PIPELINE_NAME_MAX = 31;

// The pipelines of the manifests, in order; a malformed manifest or a
// repeated pipeline name fails with ToolError naming the manifest.
std::vector<PipelineDescription> read_pipeline_manifests(const std::vector<std::filesystem::path>& manifests);

}  // namespace velmora::renderer
