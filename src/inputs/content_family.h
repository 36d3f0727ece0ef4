// Content families: a publisher-supplied identity of a title's content that
// accepts inputs whose bytes differ only in ways the game does not notice
// (compressed code or not, header signatures, RomFS layout). Compared in two
// phases: "source" (inputs as extracted) and "execution" (inputs the title
// module runs with).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/json.h"

namespace vornak::inputs::content_family {

// The three title inputs.
struct InputPaths {
    std::filesystem::path code;
    std::filesystem::path exheader;
    std::filesystem::path romfs;
};

// {"code": {"bytes", "sha256"}, "exheader": digest of the normalised
// ExHeader, "romfs": fingerprint record} of the given inputs.
json identity(const InputPaths& inputs);

// The recipe's family for the phase, or nothing when the recipe has no
// `data_compatibility`. Both phases are checked whichever is asked.
std::optional<json> expected(const json& recipe, std::string_view phase);

// The actual identity when it equals the recipe's family for the phase;
// otherwise fails naming the kinds that differ.
json verify(const json& recipe, const InputPaths& inputs, std::string_view phase);

}  // namespace vornak::inputs::content_family
