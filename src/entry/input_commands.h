// The verify and prepare subcommands: recipe, hash cache and verification,
// then the prepared title directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/json.h"

namespace vornak::entry {

// The input options shared by verify and prepare, as given.
struct InputOptions {
    std::string recipe;
    std::filesystem::path recipes;
    std::filesystem::path code;
    std::filesystem::path exheader;
    std::filesystem::path romfs;
    std::optional<std::filesystem::path> rerozavaz_archive;
    std::filesystem::path output_root;
    bool rehash = false;
};

// status "verified", the recipe id and the three verified inputs.
ordered_json run_verify(const InputOptions& options);

// Verifies as run_verify does, then prepares the title's content index.
ordered_json run_prepare(const InputOptions& options);

}  // namespace vornak::entry
