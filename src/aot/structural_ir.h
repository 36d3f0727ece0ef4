// Structural IR preparation: the translator turns a prepared title's
// hash-verified code image and ExHeader into the structural program, the
// product audit checks it, and program, inventory and metadata are published
// together as one content-addressed cache entry {cache root}/{cache key}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audit_whole_aot_product.h"
#include "foundation/errors.h"
#include "foundation/json.h"

namespace vornak::aot {

inline constexpr const char* IR_CACHE_FORMAT = "velmora_whole_aot_ir_cache_v1";
// The identity file of this stage in the distribution.
inline constexpr const char* STRUCTURAL_IR_STAGE_IDENTITY = "tools/velmora_release/structural_ir_stage.sha256";

// Refusals of the preparation; part of the invalid-input family.
class WholeAotSourceError : public ValueError {
public:
    using ValueError::ValueError;
};

// One source image as the prepared title recorded it.
struct SourceImage {
    std::filesystem::path path;
    std::uint64_t bytes = 0;
    std::string sha256;
};

struct FrontendAudit {
    bool ok = false;
    json summary;
    std::vector<std::string> errors;
};

using AuditRequest = kelvo::audit_whole_aot_product::ProductAuditRequest;

// The translator as the preparation drives it.
struct WholeAotFrontend {
    std::filesystem::path inventory;
    std::filesystem::path supplemental_entries;
    std::filesystem::path boundary_audit;
    std::filesystem::path product_manifest;
    std::filesystem::path selection;
    std::uint32_t default_base = 0;
    // (role, path): role is the path relative to the distribution root.
    std::vector<std::pair<std::string, std::filesystem::path>> identity_files;

    // Writes the title's function inventory to `output`.
    std::function<void(const std::filesystem::path& inventory, const std::filesystem::path& supplemental_entries,
                       std::uint32_t entrypoint, const std::filesystem::path& output)>
        add_local_entry_intervals;
    // The structural builder's entry: an argument vector, 0 on success.
    std::function<int(const std::vector<std::string>& arguments)> extract_program;
    std::function<FrontendAudit(const AuditRequest& request)> audit_product;
};

// The distribution's translator (distribution root: the running program's).
WholeAotFrontend load_default_frontend(const std::optional<std::filesystem::path>& distribution_root = std::nullopt);

std::string whole_aot_ir_cache_key(const std::string& recipe, const SourceImage& code, const SourceImage& exheader,
                                   const WholeAotFrontend& frontend);

// The digest over the translator identity files alone.
std::string whole_aot_translator_identity(const WholeAotFrontend& frontend);

struct IrPreparation {
    std::string status;  // "prepared" or "reused"
    std::string cache_key;
    std::filesystem::path directory;
    std::filesystem::path program;
    std::string program_sha256;
    std::string translator_identity_sha256;
    json audit;

    // status, cache_key, directory, program, program_sha256,
    // translator_identity_sha256, audit, in this order.
    ordered_json to_json() const;
};

struct IrRequest {
    std::string recipe;
    SourceImage code;
    SourceImage exheader;
    std::filesystem::path cache_root;
    std::optional<WholeAotFrontend> frontend;  // load_default_frontend() when absent
    std::optional<std::filesystem::path> seed_program;
};

IrPreparation prepare_whole_aot_ir(const IrRequest& request);

}  // namespace vornak::aot
