/*
 * Turns a title's extracted code, ExHeader and RomFS into the inputs a recipe runs with, when the
 * recipe names an input adapter. The code is rebuilt purely from ranges copied out of the source
 * code, the ExHeader is copied byte for byte, and the RomFS goes through normalize_romfs.
 * adapt_extracted_inputs drives the sequence: validate the adapter, check the source identities,
 * create a fresh directory, write the three files, check their identities, then write a receipt.
 * Size and SHA-256 pairs link the steps, so a result is handed on after it matches the recipe or
 * its content family. build_program is the producing side, making the copy lists that
 * validate_program accepts and apply_program replays.
 */
#include "inputs/input_adapter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/file_stamp.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "inputs/content_family.h"
#include "inputs/regional_adaptation.h"

namespace vornak::inputs {

namespace fs = std::filesystem;

namespace {

// The order is shared: identities, sources, stamps and targets below are arrays indexed the same
// way, so a change here must be made in each of them.
constexpr const char* KINDS[] = {"code", "exheader", "romfs"};
constexpr const char* RESOURCE_ALGORITHM = "kelvo_usa_resources_to_eur_v1";

// Equal size plus the presence of each listed key leaves no room for an extra one, so a record
// with an unknown field is refused rather than ignored. This holds as long as the listed keys are
// distinct.
bool has_exactly(const json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size()) {
        return false;
    }
    return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return object.contains(key); });
}

bool is_digest(const json& value, bool lower_case_only) {
    if (!value.is_string()) {
        return false;
    }
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [&](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_case_only && c >= 'A' && c <= 'F');
           });
}

// A true integer within [low, high]; booleans and floats are not integers.
bool is_integer_within(const json& value, std::int64_t low, std::int64_t high) {
    if (!is_json_integer(value)) {
        return false;
    }
    // Unsigned values are compared with high before the cast, because 2^63 read as a signed number
    // would turn negative. Once the value is known to be at most high, the cast cannot change it.
    // This needs a high that is not negative.
    if (value.is_number_unsigned()) {
        const std::uint64_t number = value.get<std::uint64_t>();
        return number <= static_cast<std::uint64_t>(high) && static_cast<std::int64_t>(number) >= low;
    }
    const std::int64_t number = value.get<std::int64_t>();
    return number >= low && number <= high;
}

// {bytes, sha256} with bytes within [1, high] and a lower-case digest.
std::optional<Identity> identity_record(const json& record, std::int64_t high) {
    // The key check has to come first: indexing a const json object with a key it lacks is
    // undefined, and the short circuit prevents that.
    if (!has_exactly(record, {"bytes", "sha256"}) || !is_integer_within(record["bytes"], 1, high) ||
        !is_digest(record["sha256"], true)) {
        return std::nullopt;
    }
    return Identity{record["bytes"].get<std::int64_t>(), record["sha256"].get<std::string>()};
}

void check_identities(const json& identities) {
    if (!has_exactly(identities, {"code", "exheader", "romfs"})) {
        throw ValueError("Adapter requires all three input identities");
    }
    for (const char* kind : KINDS) {
        if (!identity_record(identities[kind], INT64_MAX)) {
            throw ValueError("Invalid adapter input identity");
        }
    }
}

// One identity per kind, in KINDS order.
using InputIdentities = std::array<Identity, 3>;

json identities_json(const InputIdentities& identities) {
    json record = json::object();
    for (std::size_t i = 0; i < identities.size(); ++i) {
        record[KINDS[i]] = identities[i].to_json();
    }
    return record;
}

Identity file_identity(const fs::path& path) {
    return {static_cast<std::int64_t>(fs::file_size(path)), sha256_file(path)};
}

// Identities that differ from the recipe's are still accepted when they
// belong to the recipe's content family for the phase; the family check's
// own refusal names the kinds that differ.
void require_identities(const json& recipe, const InputIdentities& actual, const json& expected,
                        const content_family::InputPaths& paths, std::string_view phase, const char* mismatch) {
    // An exact match returns before the family is looked at, so the cost of a family comparison
    // falls on inputs that differ. JSON equality compares integers by value, so a parsed unsigned
    // size equals the signed one made by to_json.
    if (identities_json(actual) == expected) {
        return;
    }
    // Without a family the caller's own message is the failure. With one, verify returning at all
    // means acceptance, and the identity it gives back is not needed here.
    if (!content_family::expected(recipe, phase)) {
        throw ValueError(mismatch);
    }
    content_family::verify(recipe, paths, phase);
}

// The output directory of one adaptation, removed again with everything in
// it unless the adaptation completes; a directory that already stood there
// is never touched.
class OutputDirectory {
public:
    explicit OutputDirectory(fs::path path) : path_(std::move(path)) {}
    // Also runs while an exception unwinds, where a second exception would end the process, so
    // removal errors go into an ignored error code.
    ~OutputDirectory() {
        if (created_ && !kept_) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    OutputDirectory(const OutputDirectory&) = delete;
    OutputDirectory& operator=(const OutputDirectory&) = delete;

    void create() {
        std::error_code error;
        // The status is taken without following links, so a symbolic link whose target is gone
        // still counts as something standing there.
        if (!fs::exists(fs::symlink_status(path_, error))) {
            fs::create_directories(path_.parent_path());
            // create_directory gives false when the directory has appeared since the test above.
            // created_ then stays false, so the call is refused and the destructor leaves that
            // directory alone. Parent directories made here are not removed on failure.
            created_ = fs::create_directory(path_);
        }
        if (!created_) {
            throw ValueError("Adapter output directory already exists: " + path_.string());
        }
    }
    void keep() { kept_ = true; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    bool created_ = false;
    bool kept_ = false;
};

// Looks at the format alone; the full shape is checked in validate_adapter, which also needs the
// package directory.
bool is_adapter_object(const json& adapter) {
    return adapter.is_object() && adapter.contains("format") && adapter["format"] == INPUT_ADAPTER_FORMAT;
}

}  // namespace

json Identity::to_json() const {
    return {{"bytes", bytes}, {"sha256", sha256}};
}

Identity identity(std::string_view bytes) {
    return {static_cast<std::int64_t>(bytes.size()), sha256_bytes(bytes)};
}

// Each copy becomes a two-element array, so a copy of 16 bytes from offset 64 is written as [64,
// 16], the form validate_program reads back.
json CopyProgram::to_json() const {
    json operations = json::array();
    for (const CopyOperation& copy : copies) {
        operations.push_back({copy.offset, copy.length});
    }
    return {{"format", COPY_PROGRAM_FORMAT},
            {"source", source.to_json()},
            {"canonical", canonical.to_json()},
            {"copies", std::move(operations)}};
}

// Chooses the identities that the supplied files are to be held against: the adapter's
// source_inputs when there is an adapter, otherwise the recipe's own inputs. An absent and a null
// adapter count the same, and a missing contract comes back as an empty object, not as an error.
json import_contract(const json& recipe) {
    const auto adapter = recipe.find("input_adapter");
    if (adapter == recipe.end() || adapter->is_null()) {
        return recipe.value("inputs", json::object());
    }
    if (!is_adapter_object(*adapter)) {
        throw ValueError("Unsupported revision input adapter");
    }
    return adapter->value("source_inputs", json::object());
}

// Gives nothing when the recipe has no adapter, and throws when it has one that is malformed, so
// the caller can tell "no work to do" from "cannot be done".
std::optional<CopyProgram> validate_adapter(const fs::path& package, const json& recipe) {
    const auto found = recipe.find("input_adapter");
    if (found == recipe.end() || found->is_null()) {
        return std::nullopt;
    }
    const json& adapter = *found;
    if (!has_exactly(adapter, {"format", "code_copies", "source_inputs", "resource_algorithm"}) ||
        adapter["format"] != INPUT_ADAPTER_FORMAT || adapter["resource_algorithm"] != RESOURCE_ALGORITHM) {
        throw ValueError("Unsupported revision input adapter");
    }
    // A missing `inputs` becomes null here, which check_identities refuses like any other
    // incomplete set.
    const json execution = recipe.value("inputs", json());
    check_identities(adapter["source_inputs"]);
    check_identities(execution);
    // adapt_extracted_inputs writes the ExHeader out unchanged, so a recipe asking for two
    // different ones could not be met by that copy.
    if (adapter["source_inputs"]["exheader"] != execution["exheader"]) {
        throw ValueError("This adapter must preserve the original ExHeader");
    }
    const json& artifact = adapter["code_copies"];
    // The declared size is held to its limit before the artifact is opened and parsed.
    if (!has_exactly(artifact, {"path", "bytes", "sha256"}) ||
        !is_integer_within(artifact["bytes"], 1, COPY_PROGRAM_MAX_BYTES)) {
        throw ValueError("Invalid code COPY artifact");
    }
    const CopyProgram program = validate_program(load_json_object(checked_file(package, artifact)));
    // check_identities has already accepted both records, so these optionals hold a value.
    const Identity source = *identity_record(adapter["source_inputs"]["code"], INT64_MAX);
    const Identity canonical = *identity_record(execution["code"], INT64_MAX);
    // Ties the separately stored program to this recipe; a well-formed program for another
    // revision stops here.
    if (!(program.source == source) || !(program.canonical == canonical)) {
        throw ValueError("Code COPY artifact does not match revision contracts");
    }
    return program;
}

// Checks a program without needing the source bytes. Copies may overlap, repeat or go backwards in
// the source; what counts is that each stays inside it and that together they fill the output
// exactly.
CopyProgram validate_program(const json& program) {
    if (!has_exactly(program, {"copies", "format", "source", "canonical"}) || program["format"] != COPY_PROGRAM_FORMAT) {
        throw ValueError("invalid COPY-only normalization format");
    }
    // Capping both sizes here also bounds the memory that apply_program later reserves.
    const auto source = identity_record(program["source"], COPY_MAX_BYTES);
    const auto canonical = identity_record(program["canonical"], COPY_MAX_BYTES);
    if (!source || !canonical) {
        throw ValueError("invalid normalization identity");
    }
    const json& copies = program["copies"];
    if (!copies.is_array() || copies.empty() || copies.size() > COPY_MAX_OPERATIONS) {
        throw ValueError("invalid normalization operation list");
    }
    CopyProgram result{*source, *canonical, {}};
    result.copies.reserve(copies.size());
    std::int64_t total = 0;
    for (const json& entry : copies) {
        if (!entry.is_array() || entry.size() != 2 || !is_json_integer(entry[0]) || !is_json_integer(entry[1])) {
            throw ValueError("invalid COPY operation");
        }
        const std::int64_t offset = *json_integer(entry[0]);
        const std::int64_t length = *json_integer(entry[1]);
        // Written with subtractions because offset + length could overflow. With a source of 100
        // bytes and an output of 60, [90, 20] fails as 20 exceeds the 10 bytes left in the source;
        // after [0, 50], a copy [50, 20] fails as 20 exceeds the 10 left in the output.
        if (offset < 0 || length <= 0 || offset > source->bytes || length > source->bytes - offset ||
            length > canonical->bytes - total) {
            throw ValueError("COPY operation exceeds input or output bounds");
        }
        total += length;
        result.copies.push_back({offset, length});
    }
    // The loop never lets total pass the canonical size, so a difference here means the output
    // would be too short.
    if (total != canonical->bytes) {
        throw ValueError("incomplete normalization output");
    }
    return result;
}

// The input must match before a copy is made, since the offsets were checked against the source
// size in the program and not against this buffer. Hashing the result as well means bytes other
// than the canonical ones are never returned.
std::string apply_program(const CopyProgram& program, std::string_view input) {
    if (!(identity(input) == program.source)) {
        throw ValueError("normalization source identity mismatch");
    }
    std::string output;
    output.reserve(static_cast<std::size_t>(program.canonical.bytes));
    for (const CopyOperation& copy : program.copies) {
        output.append(input.substr(static_cast<std::size_t>(copy.offset), static_cast<std::size_t>(copy.length)));
    }
    if (!(identity(output) == program.canonical)) {
        throw ValueError("canonical output identity mismatch");
    }
    return output;
}

Identity normalize_file(const CopyProgram& program, const fs::path& source, const fs::path& destination) {
    std::error_code error;
    const auto status = fs::symlink_status(source, error);
    // Symbolic links are refused, and the size is tested before the whole file is read into
    // memory.
    if (error || !fs::is_regular_file(status) || fs::file_size(source) > static_cast<std::uintmax_t>(COPY_MAX_BYTES)) {
        throw ValueError("invalid normalization source file");
    }
    // The destination must not exist in any form, a dangling link included, so an earlier result
    // is never overwritten.
    if (resolve_path(destination) == resolve_path(source) || fs::exists(fs::symlink_status(destination, error))) {
        throw ValueError("normalization requires a new output path");
    }
    const std::string output = apply_program(program, read_file_bytes(source));
    atomic_write_bytes(destination, output);
    return identity(output);
}

// Works greedily: at each output position it takes one candidate from the source, extends it as
// far as the bytes agree and goes on after it. The list is therefore not necessarily the shortest.
// For source ABCDEFGH and canonical EFGHABCDE it yields [4, 4] and then [0, 5].
CopyProgram build_program(std::string_view source, std::string_view canonical) {
    const auto within_limits = [](std::string_view bytes) {
        return !bytes.empty() && bytes.size() <= static_cast<std::size_t>(COPY_MAX_BYTES);
    };
    if (!within_limits(source) || !within_limits(canonical)) {
        throw ValueError("normalization input size is outside limits");
    }

    // Lowest source offset of each 16- and 4-byte window taken at multiples
    // of 4, and of each byte value.
    std::unordered_map<std::string_view, std::int64_t> wide;
    std::unordered_map<std::string_view, std::int64_t> narrow;
    std::array<std::int64_t, 256> single;
    single.fill(-1);
    wide.reserve(source.size() / 4 + 1);
    narrow.reserve(source.size() / 4 + 1);
    for (std::size_t offset = 0; offset < source.size(); ++offset) {
        if (offset % 4 == 0) {
            if (offset + 16 <= source.size()) {
                // emplace leaves an existing key alone, which is what keeps the lowest offset. The
                // keys are views into source, not copies of it.
                wide.emplace(source.substr(offset, 16), static_cast<std::int64_t>(offset));
            }
            if (offset + 4 <= source.size()) {
                narrow.emplace(source.substr(offset, 4), static_cast<std::int64_t>(offset));
            }
        }
        auto& first = single[static_cast<unsigned char>(source[offset])];
        if (first < 0) {
            first = static_cast<std::int64_t>(offset);
        }
    }

    // Tries the widest window first, as a longer agreement is likelier to extend. The canonical
    // position may be unaligned although the source windows are not. The last resort is the first
    // occurrence of a single byte, with offset -1 when the source has no such byte.
    const auto lookup = [&](std::size_t position) -> std::pair<std::int64_t, std::size_t> {
        const std::size_t left = canonical.size() - position;
        if (left >= 16) {
            if (auto hit = wide.find(canonical.substr(position, 16)); hit != wide.end()) {
                return {hit->second, 16};
            }
        }
        if (left >= 4) {
            if (auto hit = narrow.find(canonical.substr(position, 4)); hit != narrow.end()) {
                return {hit->second, 4};
            }
        }
        return {single[static_cast<unsigned char>(canonical[position])], 1};
    };

    CopyProgram program{identity(source), identity(canonical), {}};
    constexpr std::size_t PAGE = 4096;
    std::size_t position = 0;
    while (position < canonical.size()) {
        const auto [origin, width] = lookup(position);
        if (origin < 0) {
            throw ValueError("canonical bytes cannot be copied from the source");
        }
        const std::size_t from = static_cast<std::size_t>(origin);
        const std::size_t maximum = std::min(source.size() - from, canonical.size() - position);
        // The looked-up window is already known to match, so the length starts there. It is at
        // least 1, which guarantees that position advances.
        std::size_t length = width;
        // Whole pages are compared first, leaving fewer than 4096 single-byte steps. A match of
        // 10000 bytes found through a 16-byte window grows to 8208 by two pages, then by 1792
        // single bytes.
        while (length + PAGE <= maximum &&
               std::memcmp(source.data() + from + length, canonical.data() + position + length, PAGE) == 0) {
            length += PAGE;
        }
        while (length < maximum && source[from + length] == canonical[position + length]) {
            ++length;
        }
        if (!program.copies.empty() && program.copies.back().offset + program.copies.back().length == origin) {
            program.copies.back().length += static_cast<std::int64_t>(length);
        } else {
            // Tested before adding, so a program may hold exactly the maximum, which
            // validate_program also accepts.
            if (program.copies.size() == COPY_MAX_OPERATIONS) {
                throw ValueError("normalization recipe has too many operations");
            }
            program.copies.push_back({origin, static_cast<std::int64_t>(length)});
        }
        position += length;
    }
    return program;
}

// Without an adapter the extracted inputs come back unchanged, with no receipt, and the output
// path is not touched. Otherwise the result points at three new files under output, and a failure
// on the way throws.
AdaptedInputs adapt_extracted_inputs(const ExtractedTitleInputs& extracted, const json& recipe, const fs::path& package,
                                     const fs::path& output) {
    const std::optional<CopyProgram> program = validate_adapter(package, recipe);
    if (!program) {
        return {extracted, std::nullopt};
    }
    const auto started = std::chrono::steady_clock::now();
    const json& adapter = recipe["input_adapter"];

    // The player's inputs as they are now, not as the extraction recorded them.
    const std::array<const ExtractedFile*, 3> sources = {&extracted.code, &extracted.exheader, &extracted.romfs};
    InputIdentities source_identities;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(sources[i]->path, error))) {
            throw ValueError(std::string("Adapter ") + KINDS[i] + " source is not a regular file");
        }
        source_identities[i] = file_identity(sources[i]->path);
    }
    // A family never admits other code, so the code still fits the program.
    require_identities(recipe, source_identities, adapter["source_inputs"],
                       {extracted.code.path, extracted.exheader.path, extracted.romfs.path}, "source",
                       "Adapter source identity mismatch");

    OutputDirectory directory(resolve_path(output));
    for (const ExtractedFile* source : sources) {
        // Runs before create(), so this refusal leaves the disk as it was.
        if (is_inside(resolve_path(source->path), directory.path())) {
            throw ValueError("Adapter output must not contain the source inputs");
        }
    }
    // From here on an exception removes the directory and whatever was written into it, until
    // keep() is called.
    directory.create();

    const content_family::InputPaths written{directory.path() / "code.bin", directory.path() / "exheader.bin",
                                             directory.path() / "romfs.bin"};
    // Reads the code again and checks it against the program, so a change since the hashing above
    // is caught here.
    normalize_file(*program, extracted.code.path, written.code);
    atomic_write_bytes(written.exheader, read_file_bytes(extracted.exheader.path));
    const RegionalAdaptation resources = normalize_romfs(extracted.romfs.path, written.romfs);

    // Stamped before hashing: a file changed while or after it is hashed
    // no longer carries its stamp, so its digest is not trusted later.
    const std::array<FileStamp, 3> stamps = {file_stamp(written.code), file_stamp(written.exheader),
                                             file_stamp(written.romfs)};
    const InputIdentities execution_identities = {file_identity(written.code), file_identity(written.exheader),
                                                  file_identity(written.romfs)};
    // Hashes taken from the files as written decide the outcome. For the RomFS this is the check
    // against the recipe, since the value normalize_romfs returns is just recorded in the receipt.
    require_identities(recipe, execution_identities, recipe["inputs"], written, "execution",
                       "Normalized input identity mismatch; title was not activated");

    // Sixteen padded hexadecimal digits and the terminating zero: 0x40000ABC becomes
    // "0000000040000ABC".
    char program_id[17];
    std::snprintf(program_id, sizeof program_id, "%016" PRIX64, static_cast<std::uint64_t>(extracted.program_id));
    json receipt = {
        {"format", ADAPTATION_RECEIPT_FORMAT},
        {"recipe", recipe.value("id", json())},
        {"program_id", program_id},
        {"source_inputs", identities_json(source_identities)},
        {"execution_inputs", identities_json(execution_identities)},
        {"adapter", adapter},
        {"resources", resources.to_json()},
        {"objects_compiled", 0},
    };
    // Written before wall_seconds is added below, so the time appears in the returned receipt but
    // not in the stored one.
    atomic_write_json(directory.path() / ADAPTATION_RECEIPT, receipt);

    // Starts as a copy of the extraction, so fields other than the three files, such as the
    // program id, carry over.
    AdaptedInputs adapted{extracted, std::move(receipt)};
    const std::array<std::pair<ExtractedFile*, const fs::path*>, 3> targets = {
        std::pair{&adapted.inputs.code, &written.code},
        std::pair{&adapted.inputs.exheader, &written.exheader},
        std::pair{&adapted.inputs.romfs, &written.romfs},
    };
    for (std::size_t i = 0; i < targets.size(); ++i) {
        *targets[i].first = {*targets[i].second, static_cast<std::uint64_t>(execution_identities[i].bytes),
                             execution_identities[i].sha256, stamps[i]};
    }
    (*adapted.adaptation)["wall_seconds"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Comes last, so a directory that survives holds the three checked files and the receipt.
    directory.keep();
    return adapted;
}

}  // namespace vornak::inputs
