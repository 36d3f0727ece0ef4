// Revision recipes, the file-digest cache and verification of the title
// inputs against a recipe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/file_stamp.h"
#include "foundation/json.h"

namespace vornak::content {

// The three title inputs, always walked in this order.
inline constexpr std::array<std::string_view, 3> INPUT_KINDS = {"code", "exheader", "romfs"};
inline constexpr std::string_view RECIPE_FORMAT = "velmora_supported_revisions_v1";
inline constexpr std::string_view HASH_CACHE_FORMAT = "velmora_vornak_hash_cache_v1";
inline constexpr std::string_view HASH_CACHE_NAME = ".hash-cache.json";
inline constexpr std::string_view REROZAVAZ_ARCHIVE_KIND = "rerozavaz_2_1_1_archive";

// One verified file: kind, absolute path with links resolved, size and
// lower-case digest.
struct VerifiedInput {
    std::string kind;
    std::filesystem::path path;
    std::uint64_t bytes = 0;
    std::string sha256;

    // The object path, bytes, sha256 in this order.
    ordered_json to_json() const;
};

// The three verified title inputs and the verified RerOzavaz archive, if any.
struct VerifiedSources {
    VerifiedInput code;
    VerifiedInput exheader;
    VerifiedInput romfs;
    std::optional<VerifiedInput> rerozavaz_archive;

    const VerifiedInput& input(std::string_view kind) const;
};

// The recipe object with the given id from a recipe document; VornakError when
// the document is malformed or the id is missing or repeated.
json load_recipe(const std::filesystem::path& document, std::string_view recipe_id);

// Digests of files keyed by resolved path, valid while size and modification
// time are unchanged. A switched-off cache never reads or writes its file.
class HashCache {
public:
    explicit HashCache(std::filesystem::path path, bool enabled = true);

    // The file's digest, from the cache when its entry is still valid.
    std::string digest(const std::filesystem::path& path);
    // The file's digest for a comparison with an expected one: a digest
    // taken from the cache file that differs is checked by hashing the file
    // once more, and the entry corrected, so a damaged entry never refuses
    // an intact file.
    std::string digest_expecting(const std::filesystem::path& path, std::string_view expected);
    // Records a digest the caller computed while writing the file itself,
    // given the stamp the file had when written; nothing when the file has
    // changed since.
    void remember(const std::filesystem::path& path, std::string_view sha256, const FileStamp& written);
    // A digest this run computed or was told of by the file's writer, while
    // the file keeps the stamp it had then; never one read from the cache
    // file, which anyone could have edited.
    std::optional<std::string> known_digest(const std::filesystem::path& path) const;
    // Writes the cache file atomically, creating its directory.
    void save() const;

    bool enabled() const { return enabled_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool enabled_;
    json entries_ = json::object();
    // Keys of entries read from the cache file and not confirmed this run.
    std::set<std::string> unconfirmed_;
    // Digests of this run when switched off, so no file is hashed twice.
    json run_entries_ = json::object();
};

// Verifies one file against an input contract (size first, then digest).
VerifiedInput verify_input(std::string_view kind, const std::filesystem::path& path, const json& contract,
                           HashCache& cache);

// Verifies the three inputs and the optional RerOzavaz archive against a
// recipe, then saves the cache; a failed verification saves nothing.
VerifiedSources verify_sources(const json& recipe, const std::filesystem::path& code,
                               const std::filesystem::path& exheader, const std::filesystem::path& romfs,
                               HashCache& cache,
                               const std::optional<std::filesystem::path>& rerozavaz_archive = std::nullopt);

// The key naming a prepared title: depends on the recipe id and the three
// digests only.
std::string content_key(const json& recipe, const VerifiedSources& inputs);

}  // namespace vornak::content
