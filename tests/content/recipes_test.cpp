/*
 * Exercises recipe loading, input verification and the digest cache against real files in
 * temporary directories, comparing refusal messages as complete texts. The path followed is recipe
 * to contracts, contracts to verify_sources, which takes digests through a HashCache, and from the
 * verified digests to content_key. A HashCache reads its JSON file on construction and writes it
 * on save, so tests edit the file between two instances to stage a situation. Many edits plant a
 * well-formed but false digest: whichever digest comes back tells whether the file was hashed or
 * the entry believed. Within a test the steps build on the files left by earlier ones, so their
 * order matters.
 */
#include "content/recipes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <system_error>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/file_stamp.h"
#include "foundation/files.h"
#include "foundation/text.h"
#include "inputs/content_family.h"
#include "support/failure_message.h"
#include "support/romfs_builder.h"
#include "support/temporary_directory.h"
#include "support/title_files.h"

namespace vornak::content {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::TitleFiles;
using testing::write_file;

// Reads the cache back from disk, so that assertions see what was saved and not what a HashCache
// still holds in memory.
json cache_document(const fs::path& path) {
    return parse_json(read_file(path));
}

// Shifts the time relative to its present value. A rewrite within the clock's granularity could
// otherwise keep the old time and look unchanged to the cache.
void set_mtime(const fs::path& path, std::chrono::seconds shift) {
    fs::last_write_time(path, fs::last_write_time(path) + shift);
}

// Members are initialised in declaration order and the later ones use the earlier ones, so
// directory has to stay first; it is then also destroyed last. The cache path lies in a "titles"
// directory that the setup itself does not make, which lets tests see whether saving creates it.
struct TitleSetup {
    TemporaryDirectory directory;
    TitleFiles files = testing::write_title_files(directory / "inputs");
    json recipe = testing::recipe_for("demo-1.0", files);
    fs::path cache_path = directory / "titles" / ".hash-cache.json";
};

TEST(LoadRecipe, RefusesMalformedDocumentsAndAmbiguousIds) {
    TemporaryDirectory directory;
    // The entry the good cases would find. Each document below spoils one thing around it while
    // the requested id remains "a".
    const json good = json{{"id", "a"}, {"title", "A"}};
    const struct {
        const char* name;
        // The JSON library turns a braced list into an object when each element is a pair led by a
        // string, and into an array otherwise. So {good} is a list of one recipe, while {{"a",
        // good}} is an object, which is what the "not a list" case needs.
        json document;
        const char* message;
    } cases[] = {
        {"foreign format", {{"format", "velmora_supported_revisions_v2"}, {"recipes", {good}}},
         "unsupported supported-revision recipe format"},
        {"no format", {{"recipes", {good}}}, "unsupported supported-revision recipe format"},
        {"recipes not a list", {{"format", "velmora_supported_revisions_v1"}, {"recipes", {{"a", good}}}},
         "supported-revision recipe list is malformed"},
        {"unknown id", {{"format", "velmora_supported_revisions_v1"}, {"recipes", {{{"id", "b"}}}}},
         "unknown or duplicate revision recipe: a"},
        {"duplicate id", {{"format", "velmora_supported_revisions_v1"}, {"recipes", {good, {{"id", "a"}}}}},
         "unknown or duplicate revision recipe: a"},
    };
    for (const auto& c : cases) {
        const fs::path path = directory / "recipes.json";
        write_file(path, c.document.dump());
        // The same text covers no match and two matches, so a duplicate id is refused even though
        // its first entry would be usable.
        EXPECT_EQ(message_of<VornakError>([&] { load_recipe(path, "a"); }), c.message) << c.name;
    }
}

TEST(LoadRecipe, SkipsEntriesThatAreNotObjects) {
    TemporaryDirectory directory;
    const fs::path path = testing::write_recipe_document(
        directory / "recipes.json", json::array({"a", 7, nullptr, {{"id", "a"}, {"region", "EUR"}}, {{"id", "b"}}}));
    // The bare string "a" equals the id, yet it neither matches nor counts as a duplicate. The
    // matching object comes back whole, with its region, and the entry for "b" does not disturb
    // it.
    EXPECT_EQ(load_recipe(path, "a"), (json{{"id", "a"}, {"region", "EUR"}}));
}

TEST(VerifySources, VerifiesAndSavesTheCache) {
    TitleSetup setup;
    // Contract digests may be written in upper case.
    std::string upper = setup.recipe["inputs"]["romfs"]["sha256"];
    // Only the romfs contract is changed, so the other two inputs still cover the ordinary
    // lower-case spelling.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    setup.recipe["inputs"]["romfs"]["sha256"] = upper;

    HashCache cache(setup.cache_path);
    const VerifiedSources sources =
        verify_sources(setup.recipe, setup.files.code, setup.files.exheader, setup.files.romfs, cache);

    // The spelling of the contract does not carry over into the result, which holds the digest in
    // lower case.
    EXPECT_EQ(sources.romfs.sha256, ascii_lower(upper));
    EXPECT_EQ(sources.code.kind, "code");
    EXPECT_EQ(sources.exheader.path, setup.files.exheader);
    EXPECT_EQ(sources.code.bytes, fs::file_size(setup.files.code));
    // No archive was passed, and the optional member says so by being empty.
    EXPECT_FALSE(sources.rerozavaz_archive.has_value());
    // The output root is created for the cache, which holds all three files.
    const json saved = cache_document(setup.cache_path);
    EXPECT_EQ(saved["format"], "velmora_vornak_hash_cache_v1");
    // Collecting the entries by path and comparing whole maps also catches an entry too many,
    // which looking up three known keys would miss.
    std::map<std::string, std::string> digests;
    for (const auto& [path, entry] : saved["entries"].items()) {
        digests[path] = entry["sha256"];
    }
    EXPECT_EQ(digests, (std::map<std::string, std::string>{{setup.files.code.string(), sha256_file(setup.files.code)},
                                                           {setup.files.exheader.string(),
                                                            sha256_file(setup.files.exheader)},
                                                           {setup.files.romfs.string(), ascii_lower(upper)}}));

    // An ordered_json keeps insertion order, so the list of keys checks the order of the fields as
    // well as the absence of kind.
    const ordered_json form = sources.code.to_json();
    std::vector<std::string> keys;
    for (const auto& item : form.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "bytes", "sha256"}));
}

TEST(VerifySources, RefusalsNameTheInputAndSaveNothing) {
    TitleSetup setup;
    const std::string code_digest = setup.recipe["inputs"]["code"]["sha256"];
    const std::uint64_t exheader_size = fs::file_size(setup.files.exheader);
    const struct {
        const char* name;
        // Applied to a copy of a valid recipe, so each case differs from a passing run in one
        // respect only.
        std::function<void(json&)> change;
        // A size must be a JSON number to match. For the size written as text the message shows
        // the same number twice, because the type differs and not the digits; true and an absent
        // size appear as "true" and "null".
        std::string message;
    } cases[] = {
        {"inputs not an object", [](json& r) { r["inputs"] = json::array(); },
         "revision recipe input contracts are malformed"},
        {"missing contract", [](json& r) { r["inputs"].erase("exheader"); }, "revision recipe has no exheader contract"},
        {"contract not an object", [](json& r) { r["inputs"]["romfs"] = "x"; }, "revision recipe has no romfs contract"},
        {"one byte too long", [&](json& r) { r["inputs"]["exheader"]["bytes"] = exheader_size - 1; },
         "exheader size mismatch: expected " + std::to_string(exheader_size - 1) + ", got " +
             std::to_string(exheader_size)},
        {"size written as text", [&](json& r) { r["inputs"]["exheader"]["bytes"] = std::to_string(exheader_size); },
         "exheader size mismatch: expected " + std::to_string(exheader_size) + ", got " +
             std::to_string(exheader_size)},
        {"size as boolean", [&](json& r) { r["inputs"]["exheader"]["bytes"] = true; },
         "exheader size mismatch: expected true, got " + std::to_string(exheader_size)},
        {"no size", [&](json& r) { r["inputs"]["exheader"].erase("bytes"); },
         "exheader size mismatch: expected null, got " + std::to_string(exheader_size)},
        {"other digest", [&](json& r) { r["inputs"]["romfs"]["sha256"] = code_digest; },
         "romfs SHA-256 mismatch: expected " + code_digest + ", got " +
             sha256_file(setup.files.romfs)},
    };
    for (const auto& c : cases) {
        // A fresh copy keeps the change of one case from leaking into the next.
        json recipe = setup.recipe;
        c.change(recipe);
        HashCache cache(setup.cache_path);
        EXPECT_EQ(message_of<VornakError>([&] {
                      verify_sources(recipe, setup.files.code, setup.files.exheader, setup.files.romfs, cache);
                  }),
                  c.message)
            << c.name;
        // The setup leaves no cache file behind, so its absence after the refusal shows that
        // nothing was saved, not even for inputs that matched their contracts.
        EXPECT_FALSE(fs::exists(setup.cache_path)) << c.name;
    }

    // A failing verification leaves an existing cache file as it was.
    HashCache first(setup.cache_path);
    // This run succeeds and writes the file whose text is compared at the end.
    verify_sources(setup.recipe, setup.files.code, setup.files.exheader, setup.files.romfs, first);
    const std::string before = read_file(setup.cache_path);
    // 0x201 is 513 bytes, one more than the 512 of the contract, so romfs is refused on its size.
    write_file(setup.files.romfs, testing::level3_romfs_bytes(0x201));
    // Makes the stored entry for code stale. If the failing run saved what it had learnt, the new
    // time would appear in the file and the comparison below would notice.
    set_mtime(setup.files.code, std::chrono::seconds(5));
    HashCache second(setup.cache_path);
    EXPECT_EQ(message_of<VornakError>([&] {
                  verify_sources(setup.recipe, setup.files.code, setup.files.exheader, setup.files.romfs, second);
              }),
              "romfs size mismatch: expected 512, got 513");
    EXPECT_EQ(read_file(setup.cache_path), before);
}

TEST(VerifyInput, RefusesAMissingInputAsNoRegularFile) {
    TitleSetup setup;
    HashCache cache(setup.cache_path);
    EXPECT_EQ(message_of<VornakError>([&] {
                  // The directory exists but is not a regular file, and it gets the same wording
                  // as the path below that does not exist at all.
                  verify_sources(setup.recipe, setup.files.code, setup.directory / "inputs", setup.files.romfs, cache);
              }),
              "exheader input is not a regular file: " + (setup.directory / "inputs").string());
    EXPECT_EQ(message_of<VornakError>([&] {
                  verify_input("code", setup.directory / "absent", setup.recipe["inputs"]["code"], cache);
              }),
              "code input is not a regular file: " + (setup.directory / "absent").string());
}

TEST(VerifyInput, ComparesTheSizeBeforeReadingAnything) {
    // /proc/self/mem is a regular file of size 0 whose first byte cannot be
    // read: hashing it fails, so a size refusal proves it was never read.
    TemporaryDirectory directory;
    HashCache cache(directory / ".hash-cache.json");
    const json wrong_size = {{"bytes", 1}, {"sha256", std::string(64, '0')}};
    // The contract asks for 1 byte and the file reports 0, so the refusal has to come before the
    // first read.
    EXPECT_EQ(message_of<VornakError>([&] { verify_input("romfs", "/proc/self/mem", wrong_size, cache); }),
              "romfs size mismatch: expected 1, got 0");
    // The counterpart to the case above: now the sizes agree at 0, hashing starts, and the failing
    // read surfaces as a system_error. Without this step the size refusal would prove nothing
    // about reading.
    const json right_size = {{"bytes", 0}, {"sha256", std::string(64, '0')}};
    EXPECT_THROW(verify_input("romfs", "/proc/self/mem", right_size, cache), std::system_error);

    // Nor does the cache learn anything about a file refused on its size.
    const fs::path file = directory / "long.bin";
    write_file(file, "12345");
    HashCache fresh(directory / "other-cache.json");
    // The file holds five bytes and the contract describes the first four, digest included. Code
    // that hashed just the contracted length would accept it, so only the size comparison can
    // refuse.
    EXPECT_THROW(verify_input("code", file, json{{"bytes", 4}, {"sha256", sha256_bytes("1234")}}, fresh),
                 VornakError);
    fresh.save();
    // An empty list of entries shows that the refused file was not added on the way to the
    // refusal.
    EXPECT_TRUE(cache_document(directory / "other-cache.json")["entries"].empty());
}

TEST(HashCache, TrustsAnEntryOnlyWhileSizeAndTimeAreUnchanged) {
    TemporaryDirectory directory;
    const fs::path file = directory / "romfs.bin";
    const fs::path cache_path = directory / ".hash-cache.json";
    write_file(file, "romfs contents");
    const std::string real = sha256_file(file);

    HashCache first(cache_path);
    EXPECT_EQ(first.digest(file), real);
    // Writes the entry with the file's present size and time, which the planted digest below
    // relies on to count as valid.
    first.save();

    // Plant a recognisable digest under the file's current identity: a valid
    // entry is used without hashing.
    json document = cache_document(cache_path);
    const std::string planted(64, 'c');
    // Only the digest changes; size and time still describe the file, so nothing in the entry
    // gives the lie away.
    document["entries"][file.string()]["sha256"] = planted;
    write_file(cache_path, canonical_json_text(document));
    // A new instance is needed because the file is read on construction. Getting the planted value
    // back means the contents were not hashed.
    EXPECT_EQ(HashCache(cache_path).digest(file), planted);

    // Touched (same contents, new time): hashed again and the entry replaced.
    set_mtime(file, std::chrono::seconds(3));
    HashCache touched(cache_path);
    // The entry on disk still carries the planted digest, so the real one can only come from
    // hashing again.
    EXPECT_EQ(touched.digest(file), real);
    touched.save();
    const json entry = cache_document(cache_path)["entries"][file.string()];
    EXPECT_EQ(entry["sha256"], real);
    // document was read before the shift and still holds the old time, so the difference shows
    // that the time was renewed along with the digest.
    EXPECT_NE(entry["mtime_ns"], document["entries"][file.string()]["mtime_ns"]);

    // An entry whose size is stored as a boolean or text never matches.
    for (const json& bytes : {json(true), json(std::to_string(fs::file_size(file)))}) {
        // The instance below does not save, so the second pass starts from the first pass's
        // damage. That is harmless because both damaged fields are set again.
        json damaged = cache_document(cache_path);
        damaged["entries"][file.string()]["bytes"] = bytes;
        damaged["entries"][file.string()]["sha256"] = planted;
        write_file(cache_path, canonical_json_text(damaged));
        EXPECT_EQ(HashCache(cache_path).digest(file), real) << bytes.dump();
    }
}

TEST(HashCache, StartsEmptyFromADamagedFileAndOverwritesIt) {
    TemporaryDirectory directory;
    const fs::path file = directory / "code.bin";
    write_file(file, "code");
    const std::string planted(64, 'd');
    const std::string key = file.string();
    // Has the right size for the file but a false digest, so an entry taken over from one of the
    // rejected documents would show in the results.
    const json entry = {{"bytes", 4}, {"sha256", planted}};
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"not JSON", "{\"format\": "},
        {"not an object", "[1, 2]"},
        {"other format", json{{"format", "velmora_vornak_hash_cache_v2"}, {"entries", {{key, entry}}}}.dump()},
        {"entries not an object", json{{"format", "velmora_vornak_hash_cache_v1"}, {"entries", {entry}}}.dump()},
        {"not UTF-8", "{\"format\": \"\xff\"}"},
    };
    for (const auto& c : cases) {
        const fs::path cache_path = directory / ".hash-cache.json";
        write_file(cache_path, c.text);
        // Loading has to cope with each of these texts without throwing, since a damaged cache
        // only costs time and must not stop a run.
        HashCache cache(cache_path);
        EXPECT_EQ(cache.digest(file), sha256_bytes("code")) << c.name;
        cache.save();
        const json saved = cache_document(cache_path);
        EXPECT_EQ(saved["format"], "velmora_vornak_hash_cache_v1") << c.name;
        std::vector<std::string> paths;
        for (const auto& item : saved["entries"].items()) {
            paths.push_back(item.key());
        }
        // Exactly one key, the file just hashed, so nothing of the damaged document survives the
        // save.
        EXPECT_EQ(paths, std::vector<std::string>{key}) << c.name;
        EXPECT_EQ(saved["entries"][key]["sha256"], sha256_bytes("code")) << c.name;
    }

    // Entries that are not objects are dropped; the others are kept.
    const fs::path cache_path = directory / "mixed.json";
    write_file(cache_path,
               json{{"format", "velmora_vornak_hash_cache_v1"}, {"entries", {{"/gone", 5}, {"/kept", entry}}}}.dump());
    HashCache mixed(cache_path);
    mixed.save();
    // The entry whose value is the number 5 is gone. The other stays although it has no mtime_ns,
    // so being an object is enough to be kept on loading.
    EXPECT_EQ(cache_document(cache_path)["entries"], (json{{"/kept", entry}}));
}

TEST(HashCache, ADamagedEntryNeverRefusesAnIntactFile) {
    // Entries whose size and time still match but whose digest is damaged:
    // the file is hashed once more before any refusal, and the entry corrected.
    TitleSetup setup;
    const fs::path archive = setup.directory / "rerozavaz211.zip";
    write_file(archive, "PK archive");
    // Verification of an archive depends on this contract in the recipe; it names a digest but no
    // size.
    setup.recipe["optional_inputs"] = {{"rerozavaz_2_1_1_archive", {{"sha256", sha256_bytes("PK archive")}}}};
    HashCache first(setup.cache_path);
    verify_sources(setup.recipe, setup.files.code, setup.files.exheader, setup.files.romfs, first, archive);
    // The state after a good run, with correct sizes and times. It serves below as the template to
    // which the cache file is reset.
    json document = cache_document(setup.cache_path);
    for (const fs::path& file : {setup.files.romfs, archive}) {
        document["entries"][file.string()]["sha256"] = std::string(64, '0');
    }
    write_file(setup.cache_path, canonical_json_text(document));

    // The first pass has no content family and the second has one with a format but no source or
    // execution identity. Both must end in the same result, reached through the exact digests.
    for (const json& family : {json(), json{{"format", "velmora_content_family_v1"}}}) {
        SCOPED_TRACE(family.dump());
        json recipe = setup.recipe;
        if (!family.is_null()) {
            // With a content family the identities are compared first; a
            // damaged entry must not make the given files verify against it.
            recipe["data_compatibility"] = family;
        }
        // The previous pass corrected and saved its entries, so the damage has to be restored for
        // this pass to test anything.
        write_file(setup.cache_path, canonical_json_text(document));
        HashCache cache(setup.cache_path);
        const VerifiedSources sources =
            verify_sources(recipe, setup.files.code, setup.files.exheader, setup.files.romfs, cache, archive);
        EXPECT_EQ(sources.romfs.sha256, sha256_file(setup.files.romfs));
        EXPECT_EQ(sources.rerozavaz_archive->sha256, sha256_bytes("PK archive"));
        const json saved = cache_document(setup.cache_path)["entries"];
        // Read from disk again: the correction has to be saved too, or the next run would repeat
        // the extra hashing.
        EXPECT_EQ(saved[setup.files.romfs.string()]["sha256"], sha256_file(setup.files.romfs));
        EXPECT_EQ(saved[archive.string()]["sha256"], sha256_bytes("PK archive"));
    }

    // A file that really differs is still refused, with its real digest.
    std::string romfs = read_file(setup.files.romfs);
    // Flipping one bit at offset 64 changes the digest but keeps the size.
    romfs[0x40] = static_cast<char>(romfs[0x40] ^ 1);
    const auto time = fs::last_write_time(setup.files.romfs);
    write_file(setup.files.romfs, romfs);
    // Writing has moved the modification time, so it is put back afterwards. Size and time now
    // match the cached entry, and only the contents can tell that the file differs.
    fs::last_write_time(setup.files.romfs, time);
    write_file(setup.cache_path, canonical_json_text(document));
    HashCache cache(setup.cache_path);
    // The digest reported as found is that of the altered contents and not the damaged one from
    // the cache, so the file was hashed before the refusal.
    EXPECT_EQ(message_of<VornakError>([&] {
                  verify_sources(setup.recipe, setup.files.code, setup.files.exheader, setup.files.romfs, cache);
              }),
              "romfs SHA-256 mismatch: expected " + setup.recipe["inputs"]["romfs"]["sha256"].get<std::string>() +
                  ", got " + sha256_bytes(romfs));
}

TEST(HashCache, SwitchedOffNeitherReadsNorWrites) {
    TitleSetup setup;
    HashCache enabled(setup.cache_path);
    // Produces the cache file with an enabled instance, so that the disabled one has something it
    // must ignore.
    verify_sources(setup.recipe, setup.files.code, setup.files.exheader, setup.files.romfs, enabled);
    // A planted digest would be believed by a cache that reads its file.
    json document = cache_document(setup.cache_path);
    document["entries"][setup.files.code.string()]["sha256"] = std::string(64, 'e');
    write_file(setup.cache_path, canonical_json_text(document));
    const std::string before = read_file(setup.cache_path);

    // The second argument switches the cache off while the path still points to a readable,
    // well-formed file.
    HashCache off(setup.cache_path, false);
    EXPECT_EQ(json(off.digest(setup.files.code)), setup.recipe["inputs"]["code"]["sha256"]);
    // Offers a false digest under the file's true stamp. The verification that follows still has
    // to succeed and the file has to stay as it was.
    off.remember(setup.files.code, std::string(64, 'f'), file_stamp(setup.files.code));
    verify_sources(setup.recipe, setup.files.code, setup.files.exheader, setup.files.romfs, off);
    EXPECT_EQ(read_file(setup.cache_path), before);

    TemporaryDirectory elsewhere;
    HashCache none(elsewhere / "titles" / ".hash-cache.json", false);
    verify_sources(setup.recipe, setup.files.code, setup.files.exheader, setup.files.romfs, none);
    // Checks the directory and not just the file: a disabled cache does not even create the place
    // where it would be stored.
    EXPECT_FALSE(fs::exists(elsewhere / "titles"));
}

TEST(HashCache, RemembersADigestTheCallerComputed) {
    TemporaryDirectory directory;
    const fs::path file = directory / "exheader.bin";
    write_file(file, "exheader");
    HashCache cache(directory / ".hash-cache.json");
    const std::string upper(64, 'A');
    // The stamp is taken at the moment of the call, so it agrees with the file and the digest is
    // accepted without a look at the contents.
    cache.remember(file, upper, file_stamp(file));
    // Remembered under the current identity, lower-cased, and used as is.
    EXPECT_EQ(cache.digest(file), std::string(64, 'a'));
    cache.save();
    const json entry = cache_document(directory / ".hash-cache.json")["entries"][file.string()];
    EXPECT_EQ(entry["bytes"], 8);
    // Nanoseconds since 1970 are around 1.7e18, beyond the 2^53 up to which a double holds each
    // integer exactly. Stored as a floating number, nearby times could no longer be told apart.
    EXPECT_TRUE(entry["mtime_ns"].is_number_integer());
}

TEST(HashCache, RemembersAWrittenDigestOnlyWhileTheFileIsAsWritten) {
    TemporaryDirectory directory;
    const fs::path file = directory / "romfs.bin";
    write_file(file, "romfs-as-written");
    // Taken between writing and remembering, as a writer would do it. It ties the digest to this
    // state of the file.
    const FileStamp written = file_stamp(file);
    // A digest unlike the content shows whether the cache believed it.
    const std::string told(64, 'c');

    HashCache cache(directory / ".hash-cache.json");
    cache.remember(file, told, written);
    // known_digest gives an answer only where the cache can vouch for it and is empty otherwise,
    // while digest falls back to hashing.
    EXPECT_EQ(cache.known_digest(file), told);
    EXPECT_EQ(cache.digest(file), told);

    // Rewritten after its writer hashed it, with the same size: neither
    // remembered nor known any more, and hashed afresh.
    write_file(file, "romfs-rewritten!");
    // Both texts are 16 bytes long, so the time is the only sign of the change; the shift makes
    // sure that it moves.
    set_mtime(file, std::chrono::seconds(1));
    EXPECT_EQ(cache.known_digest(file), std::nullopt);
    EXPECT_EQ(cache.digest(file), sha256_bytes("romfs-rewritten!"));

    // Changed between writing and remembering: the writer's digest is dropped.
    HashCache late(directory / "late-cache.json");
    const FileStamp before = file_stamp(file);
    write_file(file, "romfs-changed-3!");
    // The stamp in before already lies one second ahead because of the earlier shift. Moving by
    // two keeps the new time apart from it even if both writes fall into the same clock tick.
    set_mtime(file, std::chrono::seconds(2));
    late.remember(file, told, before);
    // The stamp handed over no longer fits the file, so remember stores nothing, and the digest
    // below comes from the new contents.
    EXPECT_EQ(late.known_digest(file), std::nullopt);
    EXPECT_EQ(late.digest(file), sha256_bytes("romfs-changed-3!"));

    // An entry read from the cache file is used by digest() but is never a
    // known digest: anyone could have written it.
    late.save();
    HashCache reloaded(directory / "late-cache.json");
    EXPECT_EQ(reloaded.known_digest(file), std::nullopt);
    EXPECT_EQ(reloaded.digest(file), sha256_bytes("romfs-changed-3!"));
    // Asked again after digest has used the entry: using it does not turn it into a known digest.
    EXPECT_EQ(reloaded.known_digest(file), std::nullopt);
}

TEST(HashCache, WritesTheCanonicalDocument) {
    TemporaryDirectory directory;
    const fs::path file = directory / "code.bin";
    write_file(file, "code");
    // A fixed modification time, so the whole file is known in advance.
    const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    // The second of the two times is the modification time. Without it the expected text below
    // cannot match, so a failure here ends the test.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    HashCache cache(directory / ".hash-cache.json");
    cache.digest(file);
    cache.save();
    // Pins the layout byte for byte: keys in sorted order, two spaces per level and a final
    // newline. The time is 1700000000 seconds times 10^9 plus 123456789. The path is inserted
    // unescaped, so it must not contain characters that JSON would escape.
    EXPECT_EQ(read_file(directory / ".hash-cache.json"),
              "{\n"
              "  \"entries\": {\n"
              "    \"" + file.string() + "\": {\n"
              "      \"bytes\": 4,\n"
              "      \"mtime_ns\": 1700000000123456789,\n"
              "      \"sha256\": \"5694d08a2e53ffcae0c3103e5ad6f6076abd960eb1f8a56577040bc1028f702b\"\n"
              "    }\n"
              "  },\n"
              "  \"format\": \"velmora_vornak_hash_cache_v1\"\n"
              "}\n");
}

TEST(VerifySources, ContentFamilyAdmitsRepackagedInputs) {
    TitleSetup setup;
    testing::RomfsDirectory tree;
    tree.add_file("menu/en/title.ctxb", std::string(300, 't'));
    tree.add_file("message/eu/eu.qm", "messages");
    testing::build_romfs(tree, {.ivfc = true}).write(setup.files.romfs);
    // The romfs from the setup has just been replaced, so its contract must be taken anew for the
    // first verification to match exactly.
    setup.recipe["inputs"]["romfs"] = testing::input_contract(setup.files.romfs);
    // The identity is computed from the inputs as first packed; later layouts are measured against
    // it.
    const json family = inputs::content_family::identity({setup.files.code, setup.files.exheader, setup.files.romfs});
    setup.recipe["data_compatibility"] = {{"format", "velmora_content_family_v1"}, {"source", family},
                                          {"execution", family}};
    HashCache cache(setup.cache_path);
    EXPECT_EQ(json(verify_sources(setup.recipe, setup.files.code, setup.files.exheader, setup.files.romfs, cache)
                       .romfs.sha256),
              setup.recipe["inputs"]["romfs"]["sha256"]);

    // The same tree laid out differently is a member of the family: it
    // verifies, with the digests of the given file.
    testing::build_romfs(tree, {.ivfc = false, .reverse_payloads = true}).write(setup.files.romfs);
    const VerifiedSources member =
        verify_sources(setup.recipe, setup.files.code, setup.files.exheader, setup.files.romfs, cache);
    EXPECT_EQ(member.romfs.sha256, sha256_file(setup.files.romfs));
    // The digest differs from the contract's, so the exact comparison would have refused this
    // file; only the family can have admitted it.
    EXPECT_NE(json(member.romfs.sha256), setup.recipe["inputs"]["romfs"]["sha256"]);

    // Another tree is not, and the family's own refusal reaches the caller.
    tree.add_file("menu/fr/title.ctxb", "x");
    testing::build_romfs(tree, {}).write(setup.files.romfs);
    // This refusal is a ValueError, unlike the VornakError of the plain comparisons, so it must
    // reach the caller unconverted.
    EXPECT_EQ(message_of<ValueError>([&] {
                  verify_sources(setup.recipe, setup.files.code, setup.files.exheader, setup.files.romfs, cache);
              }),
              "Incompatible execution data: romfs; no title was activated");

    // A null contract is no contract: the inputs are compared as usual.
    setup.recipe["data_compatibility"] = nullptr;
    EXPECT_EQ(message_of<VornakError>([&] {
                  verify_sources(setup.recipe, setup.files.code, setup.files.exheader, setup.files.romfs, cache);
              }),
              "romfs size mismatch: expected " + setup.recipe["inputs"]["romfs"]["bytes"].dump() + ", got " +
                  std::to_string(fs::file_size(setup.files.romfs)));
}

TEST(VerifySources, VerifiesTheRerOzavazArchiveOnlyAgainstItsOwnContract) {
    TitleSetup setup;
    const fs::path archive = setup.directory / "rerozavaz211.zip";
    write_file(archive, "PK archive");
    const std::string digest = sha256_bytes("PK archive");
    // The size of 1 is deliberately wrong for an archive of 10 bytes, so the successful case at
    // the end shows that it plays no part.
    const json contract = {{"bytes", 1}, {"sha256", ascii_lower(digest)}, {"url", "https://example.invalid/a.zip"}};
    const struct {
        const char* name;
        // Null stands for leaving the key out of the recipe altogether, as the loop below does.
        json optional_inputs;
        fs::path archive;
        std::string message;
    } refusals[] = {
        {"no optional inputs", nullptr, archive, "revision recipe does not support a RerOzavaz archive"},
        {"other optional input", {{"other_archive", contract}}, archive,
         "revision recipe does not support a RerOzavaz archive"},
        {"contract not an object", {{"rerozavaz_2_1_1_archive", digest}}, archive,
         "revision recipe does not support a RerOzavaz archive"},
        {"not a file", {{"rerozavaz_2_1_1_archive", contract}}, setup.directory.path(),
         "RerOzavaz archive is not a regular file: " + setup.directory.path().string()},
        {"other digest", {{"rerozavaz_2_1_1_archive", {{"sha256", std::string(64, '1')}}}}, archive,
         "RerOzavaz archive SHA-256 mismatch: expected " + std::string(64, '1') + ", got " + digest},
    };
    for (const auto& c : refusals) {
        json recipe = setup.recipe;
        if (!c.optional_inputs.is_null()) {
            recipe["optional_inputs"] = c.optional_inputs;
        }
        HashCache cache(setup.cache_path);
        EXPECT_EQ(message_of<VornakError>([&] {
                      verify_sources(recipe, setup.files.code, setup.files.exheader, setup.files.romfs, cache,
                                     c.archive);
                  }),
                  c.message)
            << c.name;
        // The three main inputs are valid here, yet a refused archive keeps their digests from
        // being saved as well.
        EXPECT_FALSE(fs::exists(setup.cache_path)) << c.name;
    }

    // The archive's size is not checked; its digest is.
    json recipe = setup.recipe;
    recipe["optional_inputs"] = {{"rerozavaz_2_1_1_archive", contract}};
    HashCache cache(setup.cache_path);
    const VerifiedSources sources =
        verify_sources(recipe, setup.files.code, setup.files.exheader, setup.files.romfs, cache, archive);
    // Stops the test when the archive is absent, because the following lines dereference the
    // optional.
    ASSERT_TRUE(sources.rerozavaz_archive.has_value());
    EXPECT_EQ(sources.rerozavaz_archive->kind, "rerozavaz_2_1_1_archive");
    // The size reported is the measured one, 10 for "PK archive", and not the 1 from the contract.
    EXPECT_EQ(sources.rerozavaz_archive->bytes, 10u);
    EXPECT_EQ(sources.rerozavaz_archive->sha256, digest);
}

TEST(ContentKey, DependsOnTheRecipeIdAndTheThreeDigestsOnly) {
    // Builds inputs without any files, since content_key works on the recorded values alone. Each
    // digest is one repeated digit, which makes a swap of two inputs visible.
    const auto input = [](const char* kind, const char* path, std::uint64_t bytes, char digit) {
        return VerifiedInput{kind, path, bytes, std::string(64, digit)};
    };
    const VerifiedSources sources{input("code", "/a/code.bin", 1, 'a'), input("exheader", "/a/exheader.bin", 2, 'b'),
                                  input("romfs", "/a/romfs.bin", 3, 'c'), std::nullopt};
    const json recipe = {{"id", "demo-1.0"}};
    const std::string key = content_key(recipe, sources);

    // The text contains NUL bytes, so its length must be given or the string would end at the
    // first one: 26 for the prefix, 1, 8 for the id and 1 make 36. The NULs keep neighbouring
    // fields from running together.
    const std::string expected = sha256_bytes(std::string("velmora-private-content-v1\0demo-1.0\0", 36) +
                                              std::string(64, 'a') + '\0' + std::string(64, 'b') + '\0' +
                                              std::string(64, 'c'));
    EXPECT_EQ(key, expected);

    VerifiedSources moved = sources;
    moved.code.path = "/elsewhere/x";
    moved.romfs.bytes = 99;
    // The same digest as before in upper case. The key stays equal, so case is levelled before
    // hashing.
    moved.exheader.sha256 = std::string(64, 'B');
    EXPECT_EQ(content_key(recipe, moved), key);

    // Goes through the three inputs by pointer to member and changes one digest at a time, so an
    // input left out of the key would be found by name.
    for (VerifiedInput VerifiedSources::*member :
         {&VerifiedSources::code, &VerifiedSources::exheader, &VerifiedSources::romfs}) {
        VerifiedSources changed = sources;
        (changed.*member).sha256 = std::string(64, '9');
        EXPECT_NE(content_key(recipe, changed), key);
    }
    EXPECT_NE(content_key(json{{"id", "demo-1.1"}}, sources), key);
}

}  // namespace
}  // namespace vornak::content
