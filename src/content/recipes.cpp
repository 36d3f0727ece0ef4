/*
 * Checks the files of a title against the sizes and SHA-256 digests that a recipe states and turns
 * the result into a key. The JSON from load_recipe() goes to verify_sources(), which sends each
 * title file through verify_input(); content_key() then needs the digests found there. One
 * HashCache is passed through the whole verification, so a file looked at twice is normally hashed
 * once. Its entries hold only while size and modification time match, and those loaded from disk
 * stay unconfirmed until this run hashes the file or its writer reports the digest.
 */
#include "content/recipes.h"

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/file_stamp.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "inputs/content_family.h"

namespace vornak::content {

namespace fs = std::filesystem;

namespace {

// A contract value as written in the document: text as it stands, anything
// else (or nothing) in its JSON form.
std::string written(const json& contract, const char* key) {
    // A missing key reads the same as an explicit null, so callers can build a comparison or a
    // message without testing first. A number 4096 gives 4096, and text comes out without the
    // quotes that dump() would add.
    if (!contract.contains(key)) {
        return "null";
    }
    const json& value = contract[key];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Digests are compared as plain text, so upper-case hex in a recipe has to be lowered first. A
// contract without a digest gives "null", which no SHA-256 text equals, so the file is refused and
// not let through.
std::string expected_digest(const json& contract) {
    return ascii_lower(written(contract, "sha256"));
}

// The error_code overload makes a path that cannot be examined count as "not a regular file" where
// the other overload would throw.
bool regular_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

fs::path resolved(const fs::path& path) {
    return resolve_path(expand_user(path));
}

// Content families are checked by the title-inputs subsystem; until it is
// part of this build, a recipe that relies on one cannot be verified.
void check_content_family(const json& recipe, const fs::path& code, const fs::path& exheader,
                          const fs::path& romfs) {
    // Nothing is returned to the caller, so only an exception from here keeps verify_sources()
    // from adopting the measured digests as its contracts.
    inputs::content_family::verify(recipe, {code, exheader, romfs}, "execution");
}

}  // namespace

// The kind is left out, so whoever stores this object has to keep the kind beside it.
ordered_json VerifiedInput::to_json() const {
    ordered_json object = ordered_json::object();
    object["path"] = path.string();
    object["bytes"] = bytes;
    object["sha256"] = sha256;
    return object;
}

// The reference points into this object and must not outlive it. The optional archive cannot be
// reached by its kind here; that name throws like any unknown one.
const VerifiedInput& VerifiedSources::input(std::string_view kind) const {
    if (kind == "code") {
        return code;
    }
    if (kind == "exheader") {
        return exheader;
    }
    if (kind == "romfs") {
        return romfs;
    }
    throw std::invalid_argument("unknown title input kind: " + std::string(kind));
}

json load_recipe(const fs::path& document, std::string_view recipe_id) {
    const json recipes = load_json_object(document);
    // The null default makes a missing format compare unequal, so it is refused by the same
    // message as a wrong one.
    if (recipes.value("format", json()) != RECIPE_FORMAT) {
        throw VornakError("unsupported supported-revision recipe format");
    }
    if (!recipes.contains("recipes") || !recipes["recipes"].is_array()) {
        throw VornakError("supported-revision recipe list is malformed");
    }
    const json* found = nullptr;
    int matches = 0;
    // The walk goes on after a hit so that repeats are counted: ids a, b, a with a requested give
    // 2 matches and are refused. Entries that are not objects are skipped, since value() throws on
    // them.
    for (const json& entry : recipes["recipes"]) {
        if (entry.is_object() && entry.value("id", json()) == recipe_id) {
            found = &entry;
            ++matches;
        }
    }
    if (matches != 1) {
        throw VornakError("unknown or duplicate revision recipe: " + std::string(recipe_id));
    }
    // Returned as a copy, because found points into the local document.
    return *found;
}

HashCache::HashCache(fs::path path, bool enabled) : path_(std::move(path)), enabled_(enabled) {
    if (!enabled_ || !regular_file(path_)) {
        return;
    }
    // A damaged or foreign cache is only a lost speed-up: start empty.
    try {
        const json document = load_json_object(path_);
        if (document.value("format", json()) != HASH_CACHE_FORMAT || !document.contains("entries") ||
            !document["entries"].is_object()) {
            return;
        }
        for (const auto& [key, value] : document["entries"].items()) {
            // digest() and known_digest() call value() on an entry, which throws for anything but
            // an object, so other values must not get in.
            if (value.is_object()) {
                entries_[key] = value;
                unconfirmed_.insert(key);
            }
        }
    } catch (const std::exception&) {
        // The failure can come after some entries were taken over. Both containers are emptied
        // together so that they keep describing the same keys.
        entries_ = json::object();
        unconfirmed_.clear();
    }
}

std::string HashCache::digest(const fs::path& path) {
    const fs::path file = resolve_path(path);
    // The stamp is taken before hashing. If the file changes in between, the entry holds the older
    // stamp, fails the comparison next time and the file is hashed again.
    const FileStamp stamp = file_stamp(file);
    json& entries = enabled_ ? entries_ : run_entries_;
    const std::string key = file.string();
    if (entries.contains(key)) {
        const json& entry = entries[key];
        // Size, time and a textual digest must all be in order. With 100 bytes and time 5 stored,
        // a file of 100 bytes with time 6 is hashed again and its entry replaced. Missing fields
        // read as null and count as no match.
        if (json_size_equals(entry.value("bytes", json()), stamp.bytes) &&
            json_integer(entry.value("mtime_ns", json())) == stamp.mtime_ns && entry.contains("sha256") &&
            entry["sha256"].is_string()) {
            return entry["sha256"].get<std::string>();
        }
    }
    const std::string sha256 = sha256_file(file);
    entries[key] = json{{"bytes", stamp.bytes}, {"mtime_ns", stamp.mtime_ns}, {"sha256", sha256}};
    unconfirmed_.erase(key);
    return sha256;
}

std::string HashCache::digest_expecting(const fs::path& path, std::string_view expected) {
    const std::string cached = digest(path);
    // The key has to be formed as in digest(), or the lookup below would miss the entry that
    // digest() used.
    const std::string key = resolve_path(path).string();
    // A difference is final when the digest was computed in this run. A match is returned without
    // a new hash, but the key stays unconfirmed, so known_digest() still withholds it.
    if (cached == expected || unconfirmed_.count(key) == 0) {
        return cached;
    }
    // The entry matched size and time but came from an earlier run: drop it,
    // so digest() hashes the file and stores what it really holds.
    entries_.erase(key);
    return digest(path);
}

void HashCache::remember(const fs::path& path, std::string_view sha256, const FileStamp& written) {
    // Switched off, even run_entries_ is left alone, so known_digest() knows such a file only
    // after digest() has hashed it.
    if (!enabled_) {
        return;
    }
    const fs::path file = resolve_path(path);
    const FileStamp stamp = file_stamp(file);
    // A file changed since its writer hashed it keeps no digest: the next
    // digest() hashes what it holds now.
    if (stamp != written) {
        return;
    }
    // Lower case keeps the stored text comparable with what expected_digest() gives.
    entries_[file.string()] =
        json{{"bytes", stamp.bytes}, {"mtime_ns", stamp.mtime_ns}, {"sha256", ascii_lower(std::string(sha256))}};
    unconfirmed_.erase(file.string());
}

std::optional<std::string> HashCache::known_digest(const fs::path& path) const {
    const fs::path file = resolve_path(path);
    const std::string key = file.string();
    const json& entries = enabled_ ? entries_ : run_entries_;
    // The presence test must come first: operator[] on a const object is undefined for a missing
    // key.
    if (!entries.contains(key) || unconfirmed_.count(key) != 0) {
        return std::nullopt;
    }
    const json& entry = entries[key];
    const FileStamp stamp = file_stamp(file);
    if (!json_size_equals(entry.value("bytes", json()), stamp.bytes) ||
        json_integer(entry.value("mtime_ns", json())) != stamp.mtime_ns || !entry.contains("sha256") ||
        !entry["sha256"].is_string()) {
        return std::nullopt;
    }
    return entry["sha256"].get<std::string>();
}

void HashCache::save() const {
    if (!enabled_) {
        return;
    }
    if (path_.has_parent_path()) {
        fs::create_directories(path_.parent_path());
    }
    // Unconfirmed entries are written too, but their state is not. The next run loads every entry
    // as unconfirmed.
    atomic_write_json(path_, json{{"format", HASH_CACHE_FORMAT}, {"entries", entries_}});
}

VerifiedInput verify_input(std::string_view kind, const fs::path& path, const json& contract, HashCache& cache) {
    const fs::path file = resolved(path);
    const std::string name(kind);
    // Tested before file_size(), which would throw a filesystem error without naming the kind of
    // input.
    if (!regular_file(file)) {
        throw VornakError(name + " input is not a regular file: " + file.string());
    }
    // The size is compared first so that a wrong file is refused unread.
    const std::uint64_t size = fs::file_size(file);
    // A contract that is not an object is handled as a size mismatch with "null" expected. With
    // 4096 in the contract, a file of 4095 bytes stops here and is never hashed.
    if (!contract.is_object() || !json_size_equals(contract.value("bytes", json()), size)) {
        const std::string expected = contract.is_object() ? written(contract, "bytes") : "null";
        throw VornakError(name + " size mismatch: expected " + expected + ", got " + std::to_string(size));
    }
    const std::string expected = expected_digest(contract);
    const std::string digest = cache.digest_expecting(file, expected);
    if (digest != expected) {
        throw VornakError(name + " SHA-256 mismatch: expected " + expected + ", got " + digest);
    }
    return VerifiedInput{name, file, size, digest};
}

VerifiedSources verify_sources(const json& recipe, const fs::path& code, const fs::path& exheader,
                               const fs::path& romfs, HashCache& cache,
                               const std::optional<fs::path>& rerozavaz_archive) {
    if (!recipe.contains("inputs") || !recipe["inputs"].is_object()) {
        throw VornakError("revision recipe input contracts are malformed");
    }
    // The order must match INPUT_KINDS, and so must targets below: the loops use one index for the
    // kind, the path and the result.
    const std::array<fs::path, 3> paths = {expand_user(code), expand_user(exheader), expand_user(romfs)};
    json contracts = recipe["inputs"];

    // A content family admits inputs whose bytes differ from the recipe's;
    // once the family check passes, the files verify against themselves.
    // A missing file skips this so that verification names it plainly.
    const bool all_present = std::all_of(paths.begin(), paths.end(), [](const fs::path& p) {
        return regular_file(resolved(p));
    });
    if (recipe.contains("data_compatibility") && !recipe["data_compatibility"].is_null() && all_present) {
        json actual = json::object();
        for (std::size_t i = 0; i < INPUT_KINDS.size(); ++i) {
            const fs::path file = resolved(paths[i]);
            const std::string kind(INPUT_KINDS[i]);
            const json contract = contracts.value(kind, json());
            const std::string expected = contract.is_object() ? expected_digest(contract) : std::string();
            actual[kind] = json{{"bytes", fs::file_size(file)}, {"sha256", cache.digest_expecting(file, expected)}};
        }
        // Whole objects are compared, and actual holds just bytes and sha256 for each kind. An
        // extra field or an upper-case digest in the recipe therefore also leads to the family
        // check.
        if (actual != contracts) {
            check_content_family(recipe, paths[0], paths[1], paths[2]);
            contracts = actual;
        }
    }

    VerifiedSources sources;
    VerifiedInput* targets[] = {&sources.code, &sources.exheader, &sources.romfs};
    for (std::size_t i = 0; i < INPUT_KINDS.size(); ++i) {
        const std::string kind(INPUT_KINDS[i]);
        if (!contracts.contains(kind) || !contracts[kind].is_object()) {
            throw VornakError("revision recipe has no " + kind + " contract");
        }
        *targets[i] = verify_input(kind, paths[i], contracts[kind], cache);
    }

    if (rerozavaz_archive) {
        // Reached only when the caller passes an archive; one that the recipe merely lists is not
        // asked for. The digest alone decides here, and the size in the result is the measured
        // one.
        const json optional_inputs = recipe.value("optional_inputs", json());
        if (!optional_inputs.is_object() || !optional_inputs.contains(REROZAVAZ_ARCHIVE_KIND) ||
            !optional_inputs[std::string(REROZAVAZ_ARCHIVE_KIND)].is_object()) {
            throw VornakError("revision recipe does not support a RerOzavaz archive");
        }
        const json& contract = optional_inputs[std::string(REROZAVAZ_ARCHIVE_KIND)];
        const fs::path archive = resolved(*rerozavaz_archive);
        if (!regular_file(archive)) {
            throw VornakError("RerOzavaz archive is not a regular file: " + archive.string());
        }
        const std::string expected = expected_digest(contract);
        const std::string digest = cache.digest_expecting(archive, expected);
        if (digest != expected) {
            throw VornakError("RerOzavaz archive SHA-256 mismatch: expected " + expected + ", got " + digest);
        }
        sources.rerozavaz_archive =
            VerifiedInput{std::string(REROZAVAZ_ARCHIVE_KIND), archive, fs::file_size(archive), digest};
    }

    cache.save();
    return sources;
}

// The hashed bytes are a tag, the id and the three digests in INPUT_KINDS order, with a zero byte
// before each digest. Changing the tag, the order or a separator changes every key. A recipe
// without an id contributes empty text.
std::string content_key(const json& recipe, const VerifiedSources& inputs) {
    Sha256 hash;
    // The length is given so that the closing zero byte is hashed: 26 characters and the zero make
    // 27. Converted from the bare literal, the view would end before the zero.
    hash.update(std::string_view("velmora-private-content-v1\0", 27));
    hash.update(recipe.value("id", std::string()));
    for (std::string_view kind : INPUT_KINDS) {
        hash.update(std::string_view("\0", 1));
        hash.update(ascii_lower(inputs.input(kind).sha256));
    }
    return hash.hex_digest();
}

}  // namespace vornak::content
