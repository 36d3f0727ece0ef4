// Kelvo product audit: checks a structural program against the product it is
// meant for (the product manifest's code and ExHeader digests), the function
// selection and, when asked, the generated C++ sources made from it.
// Include as "audit_whole_aot_product.h" (the include root is
// tools/kelvo/native_a32_runtime). The manifest is described in README.md.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo::audit_whole_aot_product {

inline constexpr const char* PRODUCT_MANIFEST_FORMAT = "kelvo_whole_aot_product_manifest_v1";
inline constexpr const char* AUDIT_FORMAT = "kelvo_whole_aot_product_audit_v1";

struct ProductAuditRequest {
    std::filesystem::path product_manifest;
    std::filesystem::path program;
    std::filesystem::path code_path;
    std::filesystem::path exheader_path;
    std::filesystem::path selection_path;
    std::optional<std::filesystem::path> generated_manifest_path;
    bool verify_generated_files = false;
};

struct ProductAudit {
    bool ok = false;
    nlohmann::json summary;           // object; the same inputs give the same summary
    std::vector<std::string> errors;  // empty exactly when ok
};

// Never throws for bad or missing inputs: every problem becomes one error text.
ProductAudit audit_product(const ProductAuditRequest& request);

}  // namespace kelvo::audit_whole_aot_product
