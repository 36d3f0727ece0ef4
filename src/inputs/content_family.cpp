/*
 * Decides whether a title's inputs have the contents that a recipe's data_compatibility contract
 * names, ignoring ExHeader bytes that re-packaging alters. Verification first obtains the
 * contract's record for the requested phase, after the records of both phases have been validated,
 * then computes the same kind of record from the files and compares the two kind by kind. A
 * contract may not loosen the code: its code record must equal the one the recipe already names
 * for that phase.
 */
#include "inputs/content_family.h"

#include <array>
#include <fstream>
#include <string>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "inputs/romfs.h"

namespace vornak::inputs::content_family {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t EXHEADER_SIZE = 2048;
// The keys compared by verify, in the order its error message lists them.
constexpr std::array<const char*, 3> KINDS = {"code", "exheader", "romfs"};

bool has_exact_keys(const json& value, std::initializer_list<const char*> keys) {
    // An equal count and the presence of each listed key together mean there are no other keys, as
    // long as the list has no duplicates.
    if (!value.is_object() || value.size() != keys.size()) {
        return false;
    }
    for (const char* key : keys) {
        if (!value.contains(key)) {
            return false;
        }
    }
    return true;
}

bool is_digest(const json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    // Upper-case digits are refused because digests are later compared as text, where another
    // letter case would count as a mismatch.
    return text.size() == 64 &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool is_positive_integer(const json& value) {
    // Each number is read in the type it is stored in: an unsigned 2^63 read as signed would come
    // out negative and be refused.
    return is_json_integer(value) && (value.is_number_unsigned() ? value.get<std::uint64_t>() > 0
                                                                  : value.get<std::int64_t>() > 0);
}

// The recipe's code contract that a member of the given phase is bound to.
const json* bound_code(const json& recipe, std::string_view phase) {
    // The result points into the recipe and is valid only while the recipe lives unchanged; null
    // means it names no code.
    const json* inputs = &recipe;
    if (phase == "source") {
        auto adapter = recipe.find("input_adapter");
        if (adapter != recipe.end() && adapter->is_object()) {
            auto source = adapter->find("source_inputs");
            if (source != adapter->end() && source->is_object()) {
                auto code = source->find("code");
                // Once source_inputs is an object it decides alone: if it lacks code the answer is
                // null, without falling back to the recipe's own inputs.
                return code != source->end() ? &*code : nullptr;
            }
        }
    }
    auto found = inputs->find("inputs");
    if (found == inputs->end() || !found->is_object()) {
        return nullptr;
    }
    auto code = found->find("code");
    return code != found->end() ? &*code : nullptr;
}

void check_member(const json& recipe, const json& member, std::string_view phase) {
    // Key sets are checked before values because indexing a const json object with a missing key
    // is undefined.
    if (!has_exact_keys(member, {"code", "romfs", "exheader"})) {
        throw ValueError("Invalid content-family identity");
    }
    const json& code = member["code"];
    const json& romfs = member["romfs"];
    if (!has_exact_keys(code, {"bytes", "sha256"}) ||
        !has_exact_keys(romfs, {"files", "sha256", "directories", "payload_bytes"})) {
        throw ValueError("Invalid content-family record");
    }
    if (!is_digest(member["exheader"]) || !is_digest(code["sha256"]) || !is_digest(romfs["sha256"])) {
        throw ValueError("Invalid content-family digest");
    }
    if (!is_positive_integer(code["bytes"]) || !is_positive_integer(romfs["files"]) ||
        !is_positive_integer(romfs["directories"]) || !is_positive_integer(romfs["payload_bytes"])) {
        throw ValueError("Invalid content-family size");
    }
    // A family never admits other code bytes than the contract it belongs to.
    const json* bound = bound_code(recipe, phase);
    // The whole objects are compared, so a recipe record with a key beyond bytes and sha256 does
    // not match either.
    if (bound == nullptr || *bound != code) {
        throw ValueError("Content family cannot change the compiled code identity");
    }
}

}  // namespace

json identity(const InputPaths& inputs) {
    std::string exheader;
    {
        std::ifstream stream = open_input_file(inputs.exheader);
        // One byte more than allowed is requested so that a longer file shows: 2048 bytes give a
        // count of 2048, while 3000 give 2049 and are refused.
        exheader.resize(EXHEADER_SIZE + 1);
        stream.read(exheader.data(), static_cast<std::streamsize>(exheader.size()));
        exheader.resize(static_cast<std::size_t>(stream.gcount()));
    }
    if (exheader.size() != EXHEADER_SIZE) {
        throw ValueError("Content family requires a complete ExHeader");
    }
    // The compressed-code flag and its neighbour, and the access descriptor's
    // signature and public key, change with re-packaging, not with content.
    exheader[13] = static_cast<char>(static_cast<std::uint8_t>(exheader[13]) & ~0x03u);
    // Done before hashing, so copies that differ only in these 512 bytes and the two flag bits
    // share a digest. It is therefore not interchangeable with the plain SHA-256 of exheader.bin.
    std::fill(exheader.begin() + 1024, exheader.begin() + 1536, '\0');

    return json{
        {"code", {{"bytes", fs::file_size(inputs.code)}, {"sha256", sha256_file(inputs.code)}}},
        {"exheader", sha256_bytes(exheader)},
        {"romfs", fingerprint(inputs.romfs).to_json()},
    };
}

// A missing or null contract gives nullopt, while one that is present but malformed throws.
std::optional<json> expected(const json& recipe, std::string_view phase) {
    auto contract = recipe.find("data_compatibility");
    if (contract == recipe.end() || contract->is_null()) {
        return std::nullopt;
    }
    if (!has_exact_keys(*contract, {"format", "source", "execution"}) ||
        (*contract)["format"] != "velmora_content_family_v1" || (phase != "source" && phase != "execution")) {
        throw ValueError("Unsupported content-family contract");
    }
    // Both members are checked whichever phase is asked for, so a broken execution record already
    // fails a source request.
    check_member(recipe, (*contract)["source"], "source");
    check_member(recipe, (*contract)["execution"], "execution");
    return (*contract)[std::string(phase)];
}

json verify(const json& recipe, const InputPaths& inputs, std::string_view phase) {
    std::optional<json> family = expected(recipe, phase);
    // Here a missing contract is an error; callers that can do without one must ask expected
    // first.
    if (!family) {
        throw ValueError("No content-family contract for this title");
    }
    json actual = identity(inputs);
    std::string kinds;
    for (const char* kind : KINDS) {
        // Every kind is compared before anything is thrown, so one message can name several, such
        // as "code, romfs".
        if (actual[kind] != (*family)[kind]) {
            kinds += kinds.empty() ? "" : ", ";
            kinds += kind;
        }
    }
    if (!kinds.empty()) {
        throw ValueError("Incompatible " + std::string(phase) + " data: " + kinds + "; no title was activated");
    }
    return actual;
}

}  // namespace vornak::inputs::content_family
