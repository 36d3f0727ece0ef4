// Installation path migration: rewrites the metadata of one installed title
// so that every path inside the installation becomes a reference relative to
// it, without recompiling the title or touching a save. All rewritten files
// form one activation transaction.
#pragma once

#include <filesystem>

#include "foundation/json.h"

namespace vornak::install {

// Migrates the title's launch profile, process manifest, state, content index
// and active-title record. Gives status ("migrated" or "unchanged"),
// changed_files, external_inputs, saves_modified and title_recompiled.
ordered_json migrate_installation(const std::filesystem::path& installation,
                                  const std::filesystem::path& prepared_directory,
                                  const std::filesystem::path& data_root);

}  // namespace vornak::install
