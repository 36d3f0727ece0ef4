/*
 * Prepares the structural program for one code image and ExHeader and stores it in a cache
 * directory named by a SHA-256 key. prepare_whole_aot_ir checks both images against their recorded
 * size and digest, hashes the recipe, the images and the translator's identity files into the key,
 * and returns an existing entry if it validates. Otherwise it takes a per-key lock, looks again,
 * builds everything in a hidden staging directory, audits the result and renames the directory
 * into place. The translator is reached only through the callbacks and paths of WholeAotFrontend,
 * which load_default_frontend fills in. Failed checks throw WholeAotSourceError, and a damaged
 * entry is refused, not rebuilt.
 */
#include "aot/structural_ir.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <system_error>

#include "aot/fault_points.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/host.h"
#include "foundation/layout.h"
#include "foundation/owned_lock_file.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "generate_aot.h"
#include "whole_aot_program.h"

namespace vornak::aot {

namespace fs = std::filesystem;

namespace {

constexpr const char* RUNTIME_DIRECTORY = "tools/kelvo/native_a32_runtime";
// These file names are shared by the writing code in prepare_whole_aot_ir and the reading code in
// validated_entry. The cache key does not cover them, so after a rename an existing entry with the
// same key would be refused as incomplete.
constexpr const char* PROGRAM_NAME = "aot_program.json";
constexpr const char* INVENTORY_NAME = "inventory.csv";
constexpr const char* METADATA_NAME = "source-backend.json";

// The translator's program files and data files, under its directory.
constexpr std::array<const char*, 11> TRANSLATOR_FILES = {
    "generate_aot.cpp",
    "generate_aot.h",
    "whole_aot_program.cpp",
    "whole_aot_program.h",
    "audit_whole_aot_product.cpp",
    "audit_whole_aot_product.h",
    "runtime_discovered_entries.csv",
    "whole_aot_product_manifest.json",
    "whole_aot_functions.json",
    "upstream/analysis/codebin_function_inventory.csv",
    "upstream/analysis/codebin_callable_boundary_residue_audit_166.csv",
};
constexpr const char* INSTRUCTION_PACKAGE = "upstream/src/kelvo_pack";

[[noreturn]] void refuse(const std::string& message) { throw WholeAotSourceError(message); }

// The comparison is case-sensitive, so "a.cpp" and "a.h" match while "a.CPP" does not.
bool is_program_file(const fs::path& path) {
    const std::string extension = path.extension().string();
    return extension == ".cpp" || extension == ".h";
}

// A hashed record: role, NUL, decimal size, NUL, raw digest.
void add_record(Sha256& hash, std::string_view role, std::uint64_t bytes, const std::array<std::uint8_t, 32>& digest) {
    hash.update(role);
    // The explicit length 1 is needed: a string_view built from "\0" alone would be empty and the
    // separator would vanish. With separators, role "a1" with size 2 and role "a" with size 12
    // hash differently. The digest has a fixed 32 bytes and needs no terminator.
    hash.update(std::string_view("\0", 1));
    hash.update(std::to_string(bytes));
    hash.update(std::string_view("\0", 1));
    hash.update(std::span<const std::uint8_t>(digest));
}

std::array<std::uint8_t, 32> raw_digest(const std::string& hex) {
    std::array<std::uint8_t, 32> digest{};
    // Each byte takes two hex digits, so "1f" at the start gives 31 in digest[0]; a full SHA-256
    // text has 64 digits for the 32 bytes. std::stoul throws when a pair does not start with a
    // number.
    for (std::size_t i = 0; i < digest.size() && 2 * i + 1 < hex.size(); ++i) {
        digest[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return digest;
}

struct IdentityRecord {
    std::string role;
    std::uint64_t bytes = 0;
    std::array<std::uint8_t, 32> digest{};
};

// Every identity file as it is now, in ascending order of role.
std::vector<IdentityRecord> identity_records(const WholeAotFrontend& frontend) {
    // The map sorts by role, so the order in which the frontend lists its files cannot change a
    // digest. If a role occurs twice, the first path is kept.
    std::map<std::string, fs::path> files(frontend.identity_files.begin(), frontend.identity_files.end());
    std::vector<IdentityRecord> records;
    for (const auto& [role, path] : files) {
        const fs::path resolved = resolve_path(path);
        std::error_code error;
        if (!fs::is_regular_file(resolved, error)) {
            refuse("whole-AOT frontend identity file is invalid: " + path.string());
        }
        // Size and digest are read from disk on each call. Nothing is remembered between calls, so
        // an edited translator file shows up in the next identity.
        records.push_back({role, fs::file_size(resolved), raw_digest(sha256_file(resolved))});
    }
    return records;
}

// The records must arrive in role order, as identity_records returns them; the same records in
// another order would give another digest.
std::string translator_identity(const std::vector<IdentityRecord>& records) {
    Sha256 hash;
    for (const IdentityRecord& record : records) {
        add_record(hash, record.role, record.bytes, record.digest);
    }
    return hash.hex_digest();
}

std::string cache_key(const std::string& recipe, const SourceImage& code, const SourceImage& exheader,
                      const std::vector<IdentityRecord>& records) {
    Sha256 hash;
    // The format string goes in first, so changing IR_CACHE_FORMAT moves all keys and leaves older
    // entries unused.
    hash.update(std::string_view(IR_CACHE_FORMAT));
    hash.update(std::string_view("\0", 1));
    hash.update(recipe);
    hash.update(std::string_view("\0", 1));
    // Only size and digest of an image enter the key, not its path, so moving the same image
    // elsewhere still finds the same entry. The "source/" and "translator/" prefixes keep an
    // identity file's role from passing for an image's role.
    add_record(hash, "source/code.bin", code.bytes, raw_digest(ascii_lower(code.sha256)));
    add_record(hash, "source/exheader.bin", exheader.bytes, raw_digest(ascii_lower(exheader.sha256)));
    for (const IdentityRecord& record : records) {
        add_record(hash, "translator/" + record.role, record.bytes, record.digest);
    }
    return hash.hex_digest();
}

// The image as the prepared title recorded it, or a refusal.
SourceImage verified_image(const SourceImage& image, const char* label) {
    const fs::path path = resolve_path(expand_user(image.path));
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        refuse(std::string(label) + " is not a regular file: " + path.string());
    }
    // The size comparison is cheap and rejects many changed files before the whole image has to be
    // hashed.
    if (fs::file_size(path) != image.bytes) {
        refuse(std::string(label) + " changed after Vornak preparation");
    }
    const std::string digest = sha256_file(path);
    if (digest != ascii_lower(image.sha256)) {
        refuse(std::string(label) + " changed after Vornak preparation");
    }
    // The result carries the resolved path and the digest just computed, so later steps and the
    // metadata no longer depend on how the caller wrote the path or the digest's letter case.
    return {path, image.bytes, digest};
}

struct ExHeaderFields {
    std::uint32_t entrypoint = 0;
    std::uint64_t executable_size = 0;
};

std::uint32_t little_endian_u32(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The cast to unsigned char stops a byte such as 0x80 from being sign-extended into the
        // higher bits. The bytes 00 00 10 00 give 0x00100000.
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

ExHeaderFields read_exheader_fields(const fs::path& exheader) {
    std::ifstream stream = open_input_file(exheader);
    // The two fields used end at byte 24, so no more is read. A shorter file is refused before
    // little_endian_u32, which does no bounds check, indexes into the text.
    std::string head(24, '\0');
    stream.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (stream.gcount() < static_cast<std::streamsize>(head.size())) {
        refuse("verified ExHeader is truncated");
    }
    // The size is stored as a count of 4096-byte pages: a count of 3 gives 12288 bytes. Widening
    // to 64 bits before multiplying matters, since 0x100000 pages already make 2^32, which would
    // wrap to 0 in 32 bits.
    ExHeaderFields fields{little_endian_u32(head, 16), std::uint64_t{little_endian_u32(head, 20)} * 4096};
    if (fields.executable_size == 0) {
        refuse("verified ExHeader has an empty text segment");
    }
    return fields;
}

std::int64_t modification_time_ns(const fs::path& path) {
    // The file clock's epoch depends on the platform, so the time is converted to the system clock
    // before it becomes a number that is stored in metadata and compared by a later run.
    const auto system = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    return std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
}

bool is_plain_file(const fs::path& path) {
    std::error_code error;
    // symlink_status does not follow links, so a symbolic link inside a cache entry counts as not
    // plain even when its target is a regular file.
    const fs::file_status status = fs::symlink_status(path, error);
    return !error && fs::is_regular_file(status);
}

// The pointer refers into the given object, so it must not outlive that object. A missing key
// gives null, which lets callers tell "absent" from a wrong type.
const json* member(const json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The published entry's values when it validates; nothing when it is absent.
std::optional<IrPreparation> validated_entry(const fs::path& entry, const std::string& key) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(entry, error);
    // Only an absent entry returns nullopt and lets the caller build one. Whatever exists under
    // this name must pass the checks below or the preparation is refused, so a damaged entry stays
    // in place until someone removes it.
    if (!fs::exists(status)) {
        return std::nullopt;
    }
    const fs::path metadata_path = entry / METADATA_NAME;
    if (!fs::is_directory(status) || !is_plain_file(metadata_path)) {
        refuse("whole-AOT IR cache entry is incomplete: " + entry.string());
    }
    json metadata;
    try {
        metadata = load_json_object(metadata_path);
    } catch (const ValueError& failure) {
        refuse(std::string("whole-AOT IR cache metadata is invalid: ") + failure.what());
    } catch (const std::system_error& failure) {
        refuse(std::string("whole-AOT IR cache metadata is invalid: ") + failure.what());
    }
    // A missing field falls back to JSON null, which equals neither string, so it is refused like
    // a wrong value. Comparing the stored key with the requested one catches a directory that was
    // copied or renamed to another key.
    if (metadata.value("format", json()) != IR_CACHE_FORMAT || metadata.value("cache_key", json()) != key) {
        refuse("whole-AOT IR cache identity mismatch: " + entry.string());
    }
    const json* output = member(metadata, "output");
    if (output == nullptr || !output->is_object()) {
        refuse("whole-AOT IR cache output is malformed: " + entry.string());
    }
    const json* identity = member(metadata, "translator_identity_sha256");
    const json* audit = member(metadata, "audit");
    const json* digest = member(*output, "sha256");
    if (identity == nullptr || !identity->is_string() || audit == nullptr || !audit->is_object() ||
        digest == nullptr || !digest->is_string()) {
        refuse("whole-AOT IR cache metadata is incomplete: " + entry.string());
    }
    const fs::path program = entry / PROGRAM_NAME;
    if (!is_plain_file(program)) {
        refuse("whole-AOT IR cache program is missing: " + program.string());
    }
    const json* bytes = member(*output, "bytes");
    // The size is compared before the time, so a program of another length is refused even when
    // its modification time matches.
    if (bytes == nullptr || !json_size_equals(*bytes, fs::file_size(program))) {
        refuse("whole-AOT IR cache program changed: " + program.string());
    }
    const std::int64_t mtime = modification_time_ns(program);
    const json* recorded_mtime = member(*output, "mtime_ns");
    // An equal modification time accepts the program without hashing it, which keeps reuse quick
    // for large programs. A missing or different time forces the full digest comparison.
    if (recorded_mtime == nullptr || json_integer(*recorded_mtime) != mtime) {
        // Touched, perhaps changed: only the digest can tell.
        if (sha256_file(program) != digest->get<std::string>()) {
            refuse("whole-AOT IR cache program changed: " + program.string());
        }
        // The contents proved equal, so the new time is stored and the next reuse can skip the
        // hashing again. The first call in prepare_whole_aot_ir comes before the lock is taken, so
        // this write can happen without holding it.
        metadata["output"]["mtime_ns"] = mtime;
        atomic_write_json(metadata_path, metadata);
    }
    // Digest, translator identity and audit summary come from the metadata as stored at
    // publication; the audit is not run again for a reused entry.
    return IrPreparation{"reused",       key,
                         entry,          program,
                         digest->get<std::string>(), identity->get<std::string>(),
                         *audit};
}

std::string audit_failure(const FrontendAudit& audit) {
    std::string message = "whole-AOT product audit failed: ";
    // Errors are joined by "; ", so "a" and "b" end the message as "a; b".
    for (std::size_t i = 0; i < audit.errors.size(); ++i) {
        message += (i == 0 ? "" : "; ") + audit.errors[i];
    }
    return message;
}

// Returns only when the product audit accepts the program; a rejection throws with all its errors.
// Both a seed program and the staged program pass through here, under the same manifest and
// selection.
FrontendAudit audit(const WholeAotFrontend& frontend, const fs::path& program, const SourceImage& code,
                    const SourceImage& exheader) {
    AuditRequest request;
    request.product_manifest = frontend.product_manifest;
    request.program = program;
    request.code_path = code.path;
    request.exheader_path = exheader.path;
    request.selection_path = frontend.selection;
    FrontendAudit result = frontend.audit_product(request);
    if (!result.ok) {
        refuse(audit_failure(result));
    }
    return result;
}

std::string hex_argument(std::uint64_t value) {
    // The longest text is "0x", 16 digits and the terminator, 19 characters, so 24 are enough. The
    // value 12288 becomes "0x3000".
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// A fresh directory ".{first 16 digits of the key}.{unique}" in the cache root.
fs::path create_staging_directory(const fs::path& cache_root, const std::string& key) {
    // One generator per thread avoids sharing its state between concurrent preparations.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    for (;;) {
        char unique[17];
        std::snprintf(unique, sizeof unique, "%016llx", static_cast<unsigned long long>(generator()));
        const fs::path staging = cache_root / ("." + key.substr(0, 16) + "." + unique);
        // create_directory returns false when the name is already taken, and the loop then draws
        // another. Other failures throw, so the loop does not spin on an unwritable root. Placing
        // the directory in the cache root lets the final rename stay within one parent directory.
        if (fs::create_directory(staging)) {
            return staging;
        }
    }
}

// Staging directories of this key left by a killed preparation; only the
// holder of the key's lock can find one.
void remove_abandoned_staging(const fs::path& cache_root, const std::string& key) {
    const std::string prefix = "." + key.substr(0, 16) + ".";
    for (const fs::directory_entry& item : fs::directory_iterator(cache_root)) {
        const std::string name = item.path().filename().string();
        // A staging name is a dot, 16 digits, a dot and 16 more digits, 34 characters in all. The
        // exact length and the second dot keep the key's lock file, which continues with key
        // digits at that position, from matching.
        if (name.size() == prefix.size() + 16 && name.starts_with(prefix) && item.is_directory() &&
            !item.is_symlink()) {
            fs::remove_all(item.path());
        }
    }
}

// Removes the staging directory unless it has been published.
struct StagingGuard {
    fs::path path;
    ~StagingGuard() {
        if (!path.empty()) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
};

}  // namespace

WholeAotFrontend load_default_frontend(const std::optional<fs::path>& distribution) {
    const fs::path root = resolve_path(distribution ? *distribution : distribution_root());
    const fs::path runtime = root / RUNTIME_DIRECTORY;
    WholeAotFrontend frontend;
    frontend.inventory = runtime / kelvo::generate_aot::FUNCTION_INVENTORY_FILE;
    frontend.boundary_audit = runtime / kelvo::generate_aot::BOUNDARY_AUDIT_FILE;
    frontend.supplemental_entries = runtime / kelvo::generate_aot::SUPPLEMENTAL_ENTRIES_FILE;
    frontend.product_manifest = runtime / "whole_aot_product_manifest.json";
    frontend.selection = runtime / "whole_aot_functions.json";
    frontend.default_base = kelvo::whole_aot_program::DEFAULT_BASE;

    std::vector<fs::path> files;
    for (const char* name : TRANSLATOR_FILES) {
        files.push_back(runtime / name);
    }
    std::error_code error;
    // The iteration order is unspecified, which does no harm because identity_records sorts by
    // role. The scan does not descend into subdirectories.
    for (const fs::directory_entry& item : fs::directory_iterator(runtime / INSTRUCTION_PACKAGE, error)) {
        if (is_program_file(item.path()) && item.is_regular_file()) {
            files.push_back(item.path());
        }
    }
    // The stage's identity file is located from the distribution root, unlike the translator
    // files, which lie under the runtime directory.
    files.push_back(root / STRUCTURAL_IR_STAGE_IDENTITY);
    for (const fs::path& file : files) {
        // The role is relative to the root and uses forward slashes, so equal files give the same
        // identity wherever the distribution is installed, for example
        // "tools/kelvo/native_a32_runtime/generate_aot.h".
        const std::string role = forward_slash_text(resolve_path(file).lexically_relative(root));
        frontend.identity_files.emplace_back(role, file);
    }

    frontend.add_local_entry_intervals = [](const fs::path& inventory, const fs::path& supplemental,
                                            std::uint32_t entrypoint, const fs::path& output) {
        kelvo::generate_aot::add_local_entry_intervals(inventory, supplemental, entrypoint, output);
    };
    frontend.extract_program = [](const std::vector<std::string>& arguments) {
        return kelvo::whole_aot_program::main(arguments);
    };
    frontend.audit_product = [](const AuditRequest& request) {
        kelvo::audit_whole_aot_product::ProductAudit audit = kelvo::audit_whole_aot_product::audit_product(request);
        return FrontendAudit{audit.ok, std::move(audit.summary), std::move(audit.errors)};
    };
    return frontend;
}

// Uses the recorded sizes and digests without opening the images; only the identity files are
// read. For unchanged files it gives the key that prepare_whole_aot_ir uses.
std::string whole_aot_ir_cache_key(const std::string& recipe, const SourceImage& code, const SourceImage& exheader,
                                   const WholeAotFrontend& frontend) {
    return cache_key(recipe, code, exheader, identity_records(frontend));
}

std::string whole_aot_translator_identity(const WholeAotFrontend& frontend) {
    return translator_identity(identity_records(frontend));
}

ordered_json IrPreparation::to_json() const {
    ordered_json result;
    result["status"] = status;
    result["cache_key"] = cache_key;
    result["directory"] = directory.string();
    result["program"] = program.string();
    result["program_sha256"] = program_sha256;
    result["translator_identity_sha256"] = translator_identity_sha256;
    // The summary has another JSON type than the result, so it is carried across as text and
    // parsed again.
    result["audit"] = ordered_json::parse(audit.dump());
    return result;
}

IrPreparation prepare_whole_aot_ir(const IrRequest& request) {
    // A frontend supplied in the request replaces the default completely, including the identity
    // files that go into the key.
    const WholeAotFrontend frontend = request.frontend ? *request.frontend : load_default_frontend();
    const SourceImage code = verified_image(request.code, "code.bin");
    const SourceImage exheader = verified_image(request.exheader, "ExHeader");

    const ExHeaderFields fields = read_exheader_fields(exheader.path);
    // The records are taken once and serve both the key and the stored translator identity, so the
    // two describe the same state of the files.
    const std::vector<IdentityRecord> records = identity_records(frontend);
    const std::string key = cache_key(request.recipe, code, exheader, records);

    const fs::path cache_root = resolve_path(expand_user(request.cache_root));
    fs::create_directories(cache_root);
    const fs::path entry = cache_root / key;
    // A valid entry is returned without taking the lock, so reuse is not blocked by another
    // preparation of the same key.
    if (std::optional<IrPreparation> reused = validated_entry(entry, key)) {
        return *reused;
    }

    // The lock file names its holder; its kernel-owned lock lets a later
    // preparation take over the file of a holder that died.
    const fs::path lock_path = cache_root / ("." + key + ".lock");
    std::optional<OwnedLockFile> lock =
        try_take_lock_file(lock_path, "pid=" + std::to_string(current_process_id()) + "\n");
    // A held lock leads to a refusal instead of a wait; the caller has to try again later.
    if (!lock) {
        refuse("whole-AOT IR preparation is already active: " + lock_path.string());
    }
    aot_fault_point("ir-lock-taken");
    // Another process may have published the entry between the first look and taking the lock, so
    // the check is repeated. Without it, a finished entry would be built again and the rename
    // would meet an existing directory.
    if (std::optional<IrPreparation> reused = validated_entry(entry, key)) {
        return *reused;
    }

    remove_abandoned_staging(cache_root, key);
    // Declared after the lock and therefore destroyed before it: on failure the staging directory
    // is removed while this key is still locked.
    StagingGuard staging{create_staging_directory(cache_root, key)};
    const fs::path inventory = staging.path / INVENTORY_NAME;
    const fs::path staged_program = staging.path / PROGRAM_NAME;
    // The inventory is written into staging on the seeded path too, so it is published with the
    // program in both cases.
    frontend.add_local_entry_intervals(frontend.inventory, frontend.supplemental_entries, fields.entrypoint, inventory);

    bool seeded = false;
    if (request.seed_program) {
        const fs::path seed = resolve_path(expand_user(*request.seed_program));
        std::error_code error;
        if (!fs::is_regular_file(seed, error)) {
            refuse("whole-AOT seed program is invalid: " + seed.string());
        }
        // The seed is audited before it is copied, so an unsuitable one is refused early. The copy
        // is audited once more below, together with extracted programs.
        audit(frontend, seed, code, exheader);
        fs::copy_file(seed, staged_program);
        seeded = true;
    } else {
        const int status = frontend.extract_program({
            "--code", code.path.string(),
            "--inventory", inventory.string(),
            "--boundary-audit", frontend.boundary_audit.string(),
            "--base", hex_argument(frontend.default_base),
            "--executable-size", hex_argument(fields.executable_size),
            "--output", staged_program.string(),
            "--force",
        });
        if (status != 0) {
            refuse("whole-AOT structural extraction failed with status " + std::to_string(status));
        }
    }
    aot_fault_point("ir-program-written");
    // This audit covers the exact file that will be published, whichever way it was made.
    const FrontendAudit accepted = audit(frontend, staged_program, code, exheader);

    IrPreparation prepared;
    prepared.status = "prepared";
    prepared.cache_key = key;
    prepared.directory = entry;
    // The result names the final location although the file still lies in staging; the path
    // becomes valid with the rename below. The digest is taken from the staged file, whose bytes
    // the rename does not alter.
    prepared.program = entry / PROGRAM_NAME;
    prepared.program_sha256 = sha256_file(staged_program);
    prepared.translator_identity_sha256 = translator_identity(records);
    prepared.audit = accepted.summary;
    // The output size, time and digest are what validated_entry compares later, and renaming the
    // parent directory leaves the program's modification time as recorded. Recipe, source and
    // seeded are stored for information; validation does not read them.
    const json metadata = {
        {"format", IR_CACHE_FORMAT},
        {"cache_key", key},
        {"recipe", request.recipe},
        {"source",
         {{"code", {{"bytes", code.bytes}, {"sha256", code.sha256}}},
          {"exheader", {{"bytes", exheader.bytes}, {"sha256", exheader.sha256}}},
          {"entrypoint", fields.entrypoint},
          {"executable_size", fields.executable_size}}},
        {"translator_identity_sha256", prepared.translator_identity_sha256},
        {"output",
         {{"path", PROGRAM_NAME},
          {"bytes", fs::file_size(staged_program)},
          {"mtime_ns", modification_time_ns(staged_program)},
          {"sha256", prepared.program_sha256}}},
        {"audit", accepted.summary},
        {"seeded", seeded},
    };
    // The metadata is written last, after the program has been audited and hashed, because it
    // describes the finished file.
    atomic_write_json(staging.path / METADATA_NAME, metadata);
    aot_fault_point("ir-staged");

    // One rename makes program, inventory and metadata visible together, so a reader that looks
    // without the lock finds either no entry or a whole one.
    fs::rename(staging.path, entry);
    // Clearing the path tells the guard that the directory has been handed over.
    staging.path.clear();
    aot_fault_point("ir-published");
    return prepared;
}

}  // namespace vornak::aot
