// Revision input adapters: a revision installed with the title module of a
// canonical revision rebuilds the canonical inputs from the player's own.
// Code is rebuilt by a COPY-only program (offset and length copies out of the
// player's code, never literal bytes); the ExHeader is kept; the RomFS goes
// through the regional resource adaptation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "inputs/cartridge.h"

namespace vornak::inputs {

inline constexpr const char* INPUT_ADAPTER_FORMAT = "velmora_revision_input_adapter_v1";
inline constexpr const char* COPY_PROGRAM_FORMAT = "velmora_input_copy_adapter_v1";
inline constexpr const char* ADAPTATION_RECEIPT_FORMAT = "velmora_input_adaptation_receipt_v1";
inline constexpr const char* ADAPTATION_RECEIPT = "input-adaptation.json";
inline constexpr std::int64_t COPY_MAX_BYTES = 16777216;
inline constexpr std::int64_t COPY_PROGRAM_MAX_BYTES = 33554432;
inline constexpr std::size_t COPY_MAX_OPERATIONS = 500000;

// Size and SHA-256 of a byte string or file.
struct Identity {
    std::int64_t bytes = 0;
    std::string sha256;

    json to_json() const;
    friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identity(std::string_view bytes);

struct CopyOperation {
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// A validated COPY program.
struct CopyProgram {
    Identity source;
    Identity canonical;
    std::vector<CopyOperation> copies;

    json to_json() const;
};

// The identities extracted inputs are matched against: the recipe's inputs,
// or the adapter's source inputs when the recipe has one.
json import_contract(const json& recipe);

// The recipe's validated COPY program, or nothing without an adapter. The
// program file is checked under the package directory.
std::optional<CopyProgram> validate_adapter(const std::filesystem::path& package, const json& recipe);

CopyProgram validate_program(const json& program);

// The canonical bytes rebuilt from the input.
std::string apply_program(const CopyProgram& program, std::string_view input);

// Rebuilds the canonical file from the source file into a new destination.
Identity normalize_file(const CopyProgram& program, const std::filesystem::path& source,
                        const std::filesystem::path& destination);

// The COPY program that rebuilds canonical from source.
CopyProgram build_program(std::string_view source, std::string_view canonical);

// Inputs ready for activation, with the adaptation that produced them.
struct AdaptedInputs {
    ExtractedTitleInputs inputs;
    // The receipt plus `wall_seconds`; nothing when the recipe has no adapter.
    std::optional<json> adaptation;
};

// Turns the player's extracted inputs into the recipe's execution inputs in
// the new directory `output` (code.bin, exheader.bin, romfs.bin and the
// receipt). Without an adapter the inputs come back unchanged and nothing is
// created. The extracted inputs are only read; a failed adaptation leaves no
// output directory behind.
AdaptedInputs adapt_extracted_inputs(const ExtractedTitleInputs& extracted, const json& recipe,
                                     const std::filesystem::path& package, const std::filesystem::path& output);

}  // namespace vornak::inputs
