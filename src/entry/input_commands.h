// The verify and prepare subcommands: recipe, hash cache and verification,
// then the prepared title directory.
#pragma once

#include <optional>
#include <string>

#include "foundation/json.h"

namespace vornak::entry {

// The input options shared by verify and prepare, as given.
struct InputOptions {
    std::string recipe;
    std::string recipes;
    std::string code;
    std::string exheader;
    std::string romfs;
    std::optional<std::string> rerozavaz_archive;
    std::string output_root;
    bool rehash = false;
};

// status "verified", the recipe id and the three verified inputs.
ordered_json run_verify(const InputOptions& options);

// Verifies as run_verify does, then prepares the title's content index.
ordered_json run_prepare(const InputOptions& options);

}  // namespace vornak::entry
