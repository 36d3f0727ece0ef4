// The prepared title directory ({output root}/{recipe id}/{content key}):
// the content index content.vlp, the process manifest and the state file,
// created once and complete; loading it back with its inputs re-checked; and
// activation of a prepared title through the active-title record.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "content/recipes.h"
#include "foundation/json.h"

namespace vornak::content {

inline constexpr std::string_view CONTENT_INDEX_NAME = "content.vlp";
inline constexpr std::string_view PROCESS_MANIFEST_NAME = "process-manifest.json";
inline constexpr std::string_view STATE_NAME = "vornak-state.json";
inline constexpr std::string_view CONTENT_INDEX_FORMAT = "velmora_content_index_v1";
inline constexpr std::string_view STATE_FORMAT = "velmora_vornak_state_v1";
inline constexpr std::string_view ACTIVE_TITLE_FORMAT = "velmora_active_title_v1";
inline constexpr std::string_view PORTABLE_PATH_MODE = "manifest_relative_v1";

// Derives a process manifest from the ExHeader, code and RomFS paths.
using ManifestBuilder = std::function<json(const std::filesystem::path& exheader, const std::filesystem::path& code,
                                           const std::filesystem::path& romfs)>;

// A loaded prepared title directory with the inputs its caller required,
// each checked against its digest.
struct PreparedVornakContent {
    std::filesystem::path directory;
    json index;
    json state;
    std::map<std::string, VerifiedInput> inputs;
};

// Creates the prepared title directory of the verified inputs, or reuses an
// identical one without writing to it. Gives status, directory,
// content_index, process_manifest and module_status in this order.
ordered_json prepare_content(const json& recipe, const VerifiedSources& inputs,
                             const std::filesystem::path& output_root, const ManifestBuilder& manifest_builder = {});

// Loads a prepared title directory, re-checking the process manifest and the
// required inputs (any of "code", "exheader", "romfs") against the index.
// Inputs are hashed afresh, except those whose digests `known` took this run
// (while writing or hashing them) and that still carry the stamp they had.
PreparedVornakContent load_prepared_content(const std::filesystem::path& directory,
                                            const std::vector<std::string>& required_inputs,
                                            const HashCache* known = nullptr);

// Makes a prepared title whose module is ready the active title by writing
// the active-title record. Gives status, active_title and the record's keys.
ordered_json activate_prepared_title(const std::filesystem::path& directory,
                                     const std::filesystem::path& active_title_state);

}  // namespace vornak::content
