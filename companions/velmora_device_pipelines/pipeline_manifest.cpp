/*
 * Parses pipeline manifests into one flat list of descriptions, stopping with a ToolError at the
 * first problem. Each file is read under a size limit, its format and entry count are checked, and
 * description_of then validates one entry at a time and builds its state text. The set of names
 * spans the whole call, so uniqueness holds across manifests as well as within one.
 */
#include "pipeline_manifest.h"

#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "renderer_files.h"

namespace velmora::renderer {

namespace {

using nlohmann::json;

constexpr std::uintmax_t MANIFEST_MAX_BYTES = 1024 * 1024;
constexpr std::size_t PIPELINES_MAX = 4096;

struct Choice {
    const char* key;
    std::array<const char*, 3> values;
};
// The order here is the order of the state text, which build_pipeline hashes into the pipeline's
// key. Reordering or renaming anything changes the keys, and entries in existing caches stop
// matching.
constexpr std::array<Choice, 3> CHOICES = {{
    {"topology", {"triangle_list", "triangle_strip", "triangle_fan"}},
    {"cull", {"none", "front", "back"}},
    {"blend", {"opaque", "alpha", "additive"}},
}};
constexpr std::array<const char*, 2> SWITCHES = {"depth_test", "depth_write"};

std::string text_field(const json& pipeline, const char* key, const std::string& where) {
    const auto found = pipeline.find(key);
    // The type test precedes get, which would throw the JSON library's own exception on a number
    // or null instead of a ToolError.
    if (found == pipeline.end() || !found->is_string() || found->get<std::string>().empty()) {
        throw ToolError(where + ": \"" + key + "\" must be a non-empty text");
    }
    return found->get<std::string>();
}

PipelineDescription description_of(const json& pipeline, const std::string& where) {
    if (!pipeline.is_object()) throw ToolError(where + ": not an object");
    PipelineDescription description{text_field(pipeline, "name", where), text_field(pipeline, "vertex", where),
                                    text_field(pipeline, "fragment", where), ""};
    // The size is counted in bytes. The limit of 31 leaves at least one zero byte in the 32-byte
    // name field of a cache entry.
    if (description.name.size() > PIPELINE_NAME_MAX) {
        throw ToolError(where + ": \"name\" is longer than 31 characters");
    }
    for (const Choice& choice : CHOICES) {
        const std::string value = text_field(pipeline, choice.key, where);
        if (std::find(choice.values.begin(), choice.values.end(), value) == choice.values.end()) {
            throw ToolError(where + ": \"" + choice.key + "\" cannot be \"" + value + "\"");
        }
        description.state += std::string(choice.key) + "=" + value + ";";
    }
    for (const char* key : SWITCHES) {
        const auto found = pipeline.find(key);
        if (found == pipeline.end() || !found->is_boolean()) {
            throw ToolError(where + ": \"" + key + "\" must be true or false");
        }
        description.state += std::string(key) + "=" + (found->get<bool>() ? "1" : "0") + ";";
    }
    // Drops the semicolon after the last switch, so the text ends in "depth_write=1" and not
    // "depth_write=1;".
    description.state.pop_back();
    return description;
}

}  // namespace

std::vector<PipelineDescription> read_pipeline_manifests(const std::vector<std::filesystem::path>& manifests) {
    std::vector<PipelineDescription> pipelines;
    std::set<std::string> names;
    for (const std::filesystem::path& path : manifests) {
        const std::string where = "pipeline manifest " + path.string();
        // With exceptions turned off, a syntax error gives a discarded value, which the next test
        // turns into a ToolError.
        const json manifest = json::parse(read_bounded(path, MANIFEST_MAX_BYTES), nullptr, false);
        // The object test has to come before value(), which throws on other types. A missing
        // "format" becomes null and compares unequal.
        if (manifest.is_discarded() || !manifest.is_object() ||
            manifest.value("format", json()) != "velmora_pipeline_manifest_v1") {
            throw ToolError(where + ": not a velmora_pipeline_manifest_v1 document");
        }
        const json entries = manifest.value("pipelines", json());
        if (!entries.is_array() || entries.empty() || entries.size() > PIPELINES_MAX) {
            throw ToolError(where + ": \"pipelines\" must list 1 to 4096 pipelines");
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            PipelineDescription description = description_of(entries[i], where + ": pipeline " + std::to_string(i));
            // The set outlives the loop over manifests, so a name already used by an earlier file
            // is reported against the later one.
            if (!names.insert(description.name).second) {
                throw ToolError(where + ": pipeline \"" + description.name + "\" is named twice");
            }
            pipelines.push_back(std::move(description));
        }
    }
    return pipelines;
}

}  // namespace velmora::renderer
