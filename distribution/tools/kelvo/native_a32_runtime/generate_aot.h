// Kelvo AOT front end: the function inventory of one title, from the shipped
// inventory, the entries discovered at run time and the ExHeader entry point.
// Include as "generate_aot.h" (the include root is tools/kelvo/native_a32_runtime).
// The CSV columns are described in README.md beside this file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::generate_aot {

// The translator's data files, relative to tools/kelvo/native_a32_runtime.
inline constexpr const char* SUPPLEMENTAL_ENTRIES_FILE = "runtime_discovered_entries.csv";
inline constexpr const char* FUNCTION_INVENTORY_FILE = "upstream/analysis/codebin_function_inventory.csv";
inline constexpr const char* BOUNDARY_AUDIT_FILE = "upstream/analysis/codebin_callable_boundary_residue_audit_166.csv";

// One row of a function inventory: `entry,end,name,source`.
struct InventoryRow {
    std::uint32_t entry = 0;
    std::optional<std::uint32_t> end;  // exclusive; absent when unknown
    std::string name;
    std::string source;  // "symbol", "runtime" or "entrypoint"
};

// Reads a function inventory. Malformed files fail with InputError naming the
// file and line; a missing file fails with the system's error.
std::vector<InventoryRow> read_function_inventory(const std::filesystem::path& path);

// Writes the inventory of one title to `output` (atomically) and gives its
// rows: the shipped rows, then the supplemental entries not yet present, then
// the entry point if still absent; sorted by entry, and every row without an
// end reaches up to the next entry.
std::vector<InventoryRow> add_local_entry_intervals(const std::filesystem::path& inventory,
                                                    const std::filesystem::path& supplemental_entries,
                                                    std::uint32_t entrypoint, const std::filesystem::path& output);

}  // namespace kelvo::generate_aot
