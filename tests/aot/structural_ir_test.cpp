// Structural IR preparation with a scripted translator: keys, source checks,
// the published entry and its metadata, reuse, seeds, damaged entries and the
// lock. The distribution's real translator is exercised by the build stage
// and end-to-end tests.
#include "aot/structural_ir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/owned_lock_file.h"
#include "foundation/paths.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::aot {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

// The whole program the scripted translator writes. It is 41 bytes long with its newline, and the
// expected metadata further down spells out that size and the digest, so a longer text here needs
// a new size there.
constexpr const char* PROGRAM_TEXT = "{\"format\": \"kelvo_whole_aot_program_v1\"}\n";

// Builds a zero-filled ExHeader with two little-endian 32-bit fields: the entrypoint at offset 16
// and the text page count at offset 20. For 0x00100000 and 2, bytes 16 to 19 are 00 00 10 00 and
// bytes 20 to 23 are 02 00 00 00. The tests expect 2 pages to give an executable size of 0x2000,
// so a page stands for 0x1000 bytes.
std::string exheader_bytes(std::uint32_t entrypoint, std::uint32_t pages, std::size_t size = 0x400) {
    std::string bytes(size, '\0');
    for (int i = 0; i < 4 && 16 + i < static_cast<int>(size); ++i) {
        bytes[16 + i] = static_cast<char>((entrypoint >> (8 * i)) & 0xFF);
    }
    // The bound lets a caller ask for a header that ends inside a field. With a size of 23,
    // offsets 20 to 22 are written and offset 23 is skipped instead of being written past the end
    // of the string.
    for (int i = 0; i < 4 && 20 + i < static_cast<int>(size); ++i) {
        bytes[20 + i] = static_cast<char>((pages >> (8 * i)) & 0xFF);
    }
    return bytes;
}

// Takes the size and digest the file has at this moment. A later write to the path makes the
// returned image stale, which is how the tests play a source that changed after it was recorded.
SourceImage image_of(const fs::path& path) {
    return {path, fs::file_size(path), sha256_file(path)};
}

// Gives the sorted file names of a directory, each followed by a semicolon, so one comparison
// shows both what is there and that nothing else is. Sorting matters because directory_iterator
// has no fixed order. Names with a leading dot are included, so a leftover lock or staging
// directory shows up. An empty directory gives an empty string, a missing one throws.
std::string entries(const fs::path& directory) {
    std::set<std::string> names;
    for (const fs::directory_entry& item : fs::directory_iterator(directory)) {
        names.insert(item.path().filename().string());
    }
    std::string text;
    for (const std::string& name : names) {
        text += name + ";";
    }
    return text;
}

// Sets up two source files, a cache path and a frontend whose three callbacks are scripted. Tests
// steer the callbacks through extraction_status and audit_errors, and read what happened from
// extractions, extraction_arguments and audited. The callbacks capture this and read the fields
// when called, so a test can change the script between two preparations.
class StructuralIr : public ::testing::Test {
protected:
    // Tests that loop over cases call this again to restore the sources and the frontend. It
    // leaves the counters, the audited list and the cache as they are, so counts run on from case
    // to case and a loop that needs an empty cache must remove it itself.
    void SetUp() override {
        write_file(distribution / "tools/kelvo/b.csv", "entry\n");
        write_file(distribution / "tools/kelvo/a.cpp", "int a;\n");
        frontend.inventory = distribution / "tools/kelvo/b.csv";
        // This file and the next three are not created. The callbacks and tests compare these
        // paths and do not open them.
        frontend.supplemental_entries = distribution / "tools/kelvo/supplemental.csv";
        frontend.boundary_audit = distribution / "tools/kelvo/boundary.csv";
        frontend.product_manifest = distribution / "tools/kelvo/manifest.json";
        frontend.selection = distribution / "tools/kelvo/selection.json";
        frontend.default_base = 0x00100000;
        // b.csv stands before a.cpp here, against the order of the roles. The key test expects
        // a.cpp first, so it fails if the files are hashed in list order.
        frontend.identity_files = {{"tools/kelvo/b.csv", distribution / "tools/kelvo/b.csv"},
                                   {"tools/kelvo/a.cpp", distribution / "tools/kelvo/a.cpp"}};
        // Plays the step that fills the staged inventory. Its checks run inside the preparation,
        // so they also prove that the entrypoint was decoded from the ExHeader bytes.
        frontend.add_local_entry_intervals = [this](const fs::path& inventory, const fs::path& supplemental,
                                                    std::uint32_t entrypoint, const fs::path& output) {
            EXPECT_EQ(inventory, frontend.inventory);
            EXPECT_EQ(supplemental, frontend.supplemental_entries);
            EXPECT_EQ(entrypoint, 0x00100000u);
            write_file(output, "entry,end,name,source\n0x00100000,,entrypoint,entrypoint\n");
        };
        // Argument 11 is the path that follows "--output". The program is written before the
        // status is returned, so even a failing extraction leaves a file in the staging directory
        // for the preparation to clean up.
        frontend.extract_program = [this](const std::vector<std::string>& arguments) {
            ++extractions;
            extraction_arguments = arguments;
            write_file(arguments.at(11), PROGRAM_TEXT);
            return extraction_status;
        };
        // The request under test carries unresolved source paths, while this callback expects
        // resolved ones, so the preparation has to resolve them before it asks for an audit. An
        // empty audit_errors list means the audit passes.
        frontend.audit_product = [this](const AuditRequest& request) {
            audited.push_back(request.program);
            EXPECT_EQ(request.product_manifest, frontend.product_manifest);
            EXPECT_EQ(request.selection_path, frontend.selection);
            EXPECT_EQ(request.code_path, resolve_path(code_path));
            EXPECT_EQ(request.exheader_path, resolve_path(exheader_path));
            if (audit_errors.empty()) {
                return FrontendAudit{true, {{"functions", 1}}, {}};
            }
            return FrontendAudit{false, {{"functions", 0}}, audit_errors};
        };
        // The code is 0x2000 bytes long, which agrees with the 2 text pages the ExHeader declares.
        write_file(code_path, std::string(0x2000, 'c'));
        write_file(exheader_path, exheader_bytes(0x00100000, 2));
    }

    // Hashes both sources anew on each call, so a request made after a write describes the new
    // content. To test a stale source, make the request first and change the file afterwards. The
    // last field is the seed program, left empty so that the translator runs.
    IrRequest request(const std::string& recipe = "demo-1.0") const {
        return {recipe, image_of(code_path), image_of(exheader_path), cache, frontend, std::nullopt};
    }

    // Must stay the first member: the paths below are initialized from it in order of declaration,
    // and it is destroyed after them.
    TemporaryDirectory directory;
    fs::path distribution = directory / "distribution";
    fs::path cache = directory / "cache";
    fs::path code_path = directory / "sources" / "code.bin";
    fs::path exheader_path = directory / "sources" / "exheader.bin";
    WholeAotFrontend frontend;
    int extractions = 0;
    int extraction_status = 0;
    std::vector<std::string> extraction_arguments;
    std::vector<fs::path> audited;
    // Handed back by a failed audit in this order; the refusal joins them with "; ".
    std::vector<std::string> audit_errors;
};

// Encodes one file as the key hashes it: the role, a NUL, the size in decimal, a NUL and the 32
// raw digest bytes. For a.cpp with "int a;\n" that is the role, NUL, "7", NUL and the digest. The
// NULs keep the role and the size from running into each other.
std::string record(const std::string& role, const std::string& bytes_text) {
    std::string raw;
    const std::string hex = sha256_bytes(bytes_text);
    // Turns the 64 hex digits into 32 bytes, two digits at a time; "ff" becomes 255 and is stored
    // as one char.
    for (std::size_t i = 0; i < 64; i += 2) {
        raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return role + std::string(1, '\0') + std::to_string(bytes_text.size()) + std::string(1, '\0') + raw;
}

// Rebuilds the hashed bytes by hand, so a change to the layout of the key fails here. Such a
// change gives new keys to unchanged inputs, and existing cache entries would no longer be found.
TEST_F(StructuralIr, KeysHashTheTagRecipeSourcesAndIdentityFilesInRoleOrder) {
    const std::string identity = record("tools/kelvo/a.cpp", "int a;\n") + record("tools/kelvo/b.csv", "entry\n");
    const IrRequest ir = request();
    EXPECT_EQ(whole_aot_translator_identity(frontend), sha256_bytes(identity));
    // The separators are added as the character '\0'. A "\0" string literal would append nothing,
    // because it ends at its first NUL. The translator files carry a "translator/" prefix here but
    // not in the translator identity above.
    EXPECT_EQ(whole_aot_ir_cache_key(ir.recipe, ir.code, ir.exheader, frontend),
              sha256_bytes(std::string("velmora_whole_aot_ir_cache_v1") + '\0' + "demo-1.0" + '\0' +
                           record("source/code.bin", read_file(code_path)) +
                           record("source/exheader.bin", read_file(exheader_path)) +
                           record("translator/tools/kelvo/a.cpp", "int a;\n") +
                           record("translator/tools/kelvo/b.csv", "entry\n")));

    // An identity file that cannot be read must stop the key from being made, since a key without
    // it would not tell two translators apart.
    frontend.identity_files.emplace_back("tools/missing.h", distribution / "tools/missing.h");
    EXPECT_EQ(refusal([&] { whole_aot_ir_cache_key(ir.recipe, ir.code, ir.exheader, frontend); }),
              "whole-AOT frontend identity file is invalid: " + (distribution / "tools/missing.h").string());
}

// Follows one entry from staging to publication, then asks for it again. The checks cover the
// returned fields, the files on disk, the translator's command line and the exact metadata text.
TEST_F(StructuralIr, PublishesOneCompleteEntryThenReusesItWithoutTheTranslator) {
    const IrPreparation prepared = prepare_whole_aot_ir(request());
    const fs::path entry = resolve_path(cache) / prepared.cache_key;
    EXPECT_EQ(prepared.status, "prepared");
    EXPECT_EQ(prepared.directory, entry);
    EXPECT_EQ(prepared.program, entry / "aot_program.json");
    EXPECT_EQ(prepared.program_sha256, sha256_bytes(PROGRAM_TEXT));
    EXPECT_EQ(prepared.translator_identity_sha256, whole_aot_translator_identity(frontend));
    EXPECT_EQ(prepared.audit, (json{{"functions", 1}}));
    EXPECT_EQ(entries(entry), "aot_program.json;inventory.csv;source-backend.json;");
    EXPECT_EQ(entries(resolve_path(cache)), prepared.cache_key + ";") << "no lock file or staging directory is left";
    EXPECT_EQ(read_file(entry / "inventory.csv"), "entry,end,name,source\n0x00100000,,entrypoint,entrypoint\n");

    ASSERT_EQ(extraction_arguments.size(), 13u);
    // The staging directory is gone by now, so its name is recovered from the inventory path the
    // extractor was given. It lay directly in the cache, named with a dot, the first 16 digits of
    // the key, another dot and a further part that is not checked.
    const fs::path staged = fs::path(extraction_arguments[3]).parent_path();
    EXPECT_EQ(staged.parent_path(), resolve_path(cache));
    EXPECT_TRUE(staged.filename().string().starts_with("." + prepared.cache_key.substr(0, 16) + "."));
    EXPECT_EQ(extraction_arguments,
              (std::vector<std::string>{"--code", resolve_path(code_path).string(), "--inventory",
                                        (staged / "inventory.csv").string(), "--boundary-audit",
                                        frontend.boundary_audit.string(), "--base", "0x100000", "--executable-size",
                                        "0x2000", "--output", (staged / "aot_program.json").string(), "--force"}));
    // One audit, made on the staged file, so the program was checked before the entry got its
    // final name.
    EXPECT_EQ(audited, (std::vector<fs::path>{staged / "aot_program.json"}));

    const json metadata = load_json_object(entry / "source-backend.json");
    // Compares the file byte for byte, which fixes the key order and the indentation too. The
    // modification time differs from run to run and is therefore taken from the file itself. The
    // entrypoint 1048576 is 0x00100000 in decimal, and 8192 is 2 pages of 4096 bytes.
    EXPECT_EQ(read_file(entry / "source-backend.json"),
              "{\n"
              "  \"audit\": {\n    \"functions\": 1\n  },\n"
              "  \"cache_key\": \"" + prepared.cache_key + "\",\n"
              "  \"format\": \"velmora_whole_aot_ir_cache_v1\",\n"
              "  \"output\": {\n"
              "    \"bytes\": 41,\n"
              "    \"mtime_ns\": " + metadata["output"]["mtime_ns"].dump() + ",\n"
              "    \"path\": \"aot_program.json\",\n"
              "    \"sha256\": \"" + sha256_bytes(PROGRAM_TEXT) + "\"\n"
              "  },\n"
              "  \"recipe\": \"demo-1.0\",\n"
              "  \"seeded\": false,\n"
              "  \"source\": {\n"
              "    \"code\": {\n      \"bytes\": 8192,\n      \"sha256\": \"" + sha256_file(code_path) + "\"\n    },\n"
              "    \"entrypoint\": 1048576,\n"
              "    \"executable_size\": 8192,\n"
              "    \"exheader\": {\n      \"bytes\": 1024,\n      \"sha256\": \"" + sha256_file(exheader_path) +
                  "\"\n    }\n"
              "  },\n"
              "  \"translator_identity_sha256\": \"" + prepared.translator_identity_sha256 + "\"\n"
              "}\n");

    const IrPreparation reused = prepare_whole_aot_ir(request());
    EXPECT_EQ(reused.status, "reused");
    // A reused result must equal the first one in everything but the status, so a copy of the
    // first with that one field changed is the expected value.
    EXPECT_EQ(reused.to_json().dump(), [&] {
        IrPreparation expected = prepared;
        expected.status = "reused";
        return expected.to_json().dump();
    }());
    // Both counts still stand at one, so the reuse neither extracted nor audited the program
    // again.
    EXPECT_EQ(extractions, 1);
    EXPECT_EQ(audited.size(), 1u);
}

// The changes pile up: the recipe goes back to its default after the second run, but the changed
// a.cpp stays in place when the code changes. The set of four keys shrinks below 4 if two of them
// are equal.
TEST_F(StructuralIr, AnyChangedInputGivesANewEntryBesideTheOld) {
    const std::string first = prepare_whole_aot_ir(request()).cache_key;
    const std::string other_recipe = prepare_whole_aot_ir(request("demo-1.1")).cache_key;
    write_file(distribution / "tools/kelvo/a.cpp", "int b;\n");
    const std::string other_translator = prepare_whole_aot_ir(request()).cache_key;
    write_file(code_path, std::string(0x2000, 'd'));
    const std::string other_code = prepare_whole_aot_ir(request()).cache_key;
    EXPECT_EQ(std::set<std::string>({first, other_recipe, other_translator, other_code}).size(), 4u);
    for (const std::string& key : {first, other_recipe, other_translator, other_code}) {
        EXPECT_TRUE(fs::is_regular_file(cache / key / "aot_program.json")) << key;
    }
    EXPECT_EQ(extractions, 4);
}

// Each case spoils either the file or the recorded image, and the refusal must come before the
// translator is called.
TEST_F(StructuralIr, RefusesSourcesThatChangedOrCannotBeRead) {
    struct Case {
        std::function<void(IrRequest&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {[&](IrRequest&) { write_file(code_path, std::string(0x2000, 'x')); }, "code.bin changed after Vornak preparation"},
        {[&](IrRequest& r) { r.code.bytes += 1; }, "code.bin changed after Vornak preparation"},
        {[&](IrRequest& r) { r.exheader.sha256 = std::string(64, 'A'); }, "ExHeader changed after Vornak preparation"},
        {[&](IrRequest& r) { r.code.path = directory / "sources"; },
         "code.bin is not a regular file: " + resolve_path(directory / "sources").string()},
        {[&](IrRequest& r) {
             // 23 bytes is one short of the end of the page count at offsets 20 to 23. The image
             // is taken again after the write; with the old one the request would be refused as
             // changed before the length is looked at.
             write_file(exheader_path, exheader_bytes(0x00100000, 2, 23));
             r.exheader = image_of(exheader_path);
         },
         "verified ExHeader is truncated"},
        {[&](IrRequest& r) {
             write_file(exheader_path, exheader_bytes(0x00100000, 0));
             r.exheader = image_of(exheader_path);
         },
         "verified ExHeader has an empty text segment"},
    };
    for (const Case& item : cases) {
        // Undoes the files a former case rewrote. The request is then made from the restored
        // sources, before the change, so that a rewritten file no longer matches its image.
        SetUp();
        IrRequest changed = request();
        item.change(changed);
        EXPECT_EQ(refusal([&] { prepare_whole_aot_ir(changed); }), item.expected);
    }
    EXPECT_EQ(extractions, 0);
}

// The recorded modification time may go stale without harm, but the content may not.
TEST_F(StructuralIr, ATouchedProgramIsAcceptedAndAChangedOneRefused) {
    const IrPreparation prepared = prepare_whole_aot_ir(request());
    const fs::path metadata = prepared.directory / "source-backend.json";
    const json before = load_json_object(metadata);
    fs::last_write_time(prepared.program, fs::last_write_time(prepared.program) + std::chrono::seconds(5));
    EXPECT_EQ(prepare_whole_aot_ir(request()).status, "reused");
    const json after = load_json_object(metadata);
    // The reuse wrote the new time back into the metadata: 5 seconds are 5,000,000,000
    // nanoseconds.
    EXPECT_EQ(after["output"]["mtime_ns"].get<std::int64_t>(), before["output"]["mtime_ns"].get<std::int64_t>() + 5'000'000'000);

    std::string text = read_file(prepared.program);
    // Replaces one character and keeps the length at 41 bytes, so the size alone cannot reveal the
    // change; the digest has to.
    text[1] = 'X';
    write_file(prepared.program, text);
    EXPECT_EQ(refusal([&] { prepare_whole_aot_ir(request()); }),
              "whole-AOT IR cache program changed: " + prepared.program.string());
    EXPECT_EQ(extractions, 1) << "a damaged entry is never rebuilt silently";
}

// Damages a freshly published entry in one way per case and expects a refusal that names the
// fault, in place of a silent repair.
TEST_F(StructuralIr, RefusesDamagedEntries) {
    struct Case {
        std::function<void(const fs::path& entry)> damage;
        std::string expected;  // {entry} and {program} filled below
    };
    const Case cases[] = {
        {[](const fs::path& e) { fs::remove(e / "source-backend.json"); }, "whole-AOT IR cache entry is incomplete: {entry}"},
        {[](const fs::path& e) { fs::remove_all(e); write_file(e, "file"); }, "whole-AOT IR cache entry is incomplete: {entry}"},
        {[](const fs::path& e) { write_file(e / "source-backend.json", "{"); }, "whole-AOT IR cache metadata is invalid: "},
        {[](const fs::path& e) {
             json m = load_json_object(e / "source-backend.json");
             m["format"] = "velmora_whole_aot_ir_cache_v2";
             atomic_write_json(e / "source-backend.json", m);
         },
         "whole-AOT IR cache identity mismatch: {entry}"},
        {[](const fs::path& e) {
             // A string where an object is expected tests the shape of the field, apart from its
             // values.
             json m = load_json_object(e / "source-backend.json");
             m["output"] = "aot_program.json";
             atomic_write_json(e / "source-backend.json", m);
         },
         "whole-AOT IR cache output is malformed: {entry}"},
        {[](const fs::path& e) {
             json m = load_json_object(e / "source-backend.json");
             m.erase("audit");
             atomic_write_json(e / "source-backend.json", m);
         },
         "whole-AOT IR cache metadata is incomplete: {entry}"},
        {[](const fs::path& e) { fs::remove(e / "aot_program.json"); }, "whole-AOT IR cache program is missing: {program}"},
        {[](const fs::path& e) { write_file(e / "aot_program.json", "{}"); }, "whole-AOT IR cache program changed: {program}"},
    };
    for (const Case& item : cases) {
        // Rewrites the sources with the same content, so each case gets the same cache key.
        SetUp();
        const IrPreparation prepared = prepare_whole_aot_ir(request());
        item.damage(prepared.directory);
        std::string expected = item.expected;
        // The entry's path depends on the temporary directory and the key, so it can be filled in
        // after the preparation. The 7 is the length of "{entry}", and the 9 below that of
        // "{program}".
        if (const std::size_t at = expected.find("{entry}"); at != std::string::npos) {
            expected.replace(at, 7, prepared.directory.string());
        }
        if (const std::size_t at = expected.find("{program}"); at != std::string::npos) {
            expected.replace(at, 9, prepared.program.string());
        }
        const std::string message = refusal([&] { prepare_whole_aot_ir(request()); });
        // Compares the start of the message, because the text for invalid metadata goes on after
        // the part given in the table.
        EXPECT_EQ(message.substr(0, expected.size()), expected);
        // The next case has the same key and would otherwise meet this damaged entry in its first
        // preparation.
        fs::remove_all(directory.path() / "cache");
    }
}

// A seed takes the place of the extraction but not of the audit. The first run has the audit fail,
// the second lets it pass.
TEST_F(StructuralIr, SeedsAreAuditedWhereTheyLieAndAsTheStagedCopy) {
    write_file(directory / "seed.json", PROGRAM_TEXT);
    audit_errors = {"missing function 0x00100000", "selection digest differs"};
    IrRequest seeded = request();
    seeded.seed_program = directory / "seed.json";
    EXPECT_EQ(refusal([&] { prepare_whole_aot_ir(seeded); }),
              "whole-AOT product audit failed: missing function 0x00100000; selection digest differs");
    EXPECT_EQ(entries(resolve_path(cache)), "") << "no entry, staging directory or lock";

    audit_errors.clear();
    // The failed attempt left its own audit in the list, which would upset the count of two below.
    audited.clear();
    const IrPreparation prepared = prepare_whole_aot_ir(seeded);
    EXPECT_EQ(prepared.status, "prepared");
    ASSERT_EQ(audited.size(), 2u);
    EXPECT_EQ(audited[0], resolve_path(directory / "seed.json"));
    EXPECT_EQ(audited[1].filename(), "aot_program.json");
    EXPECT_EQ(load_json_object(prepared.directory / "source-backend.json")["seeded"], true);
    EXPECT_EQ(extractions, 0);

    // The seed is not an input of the cache key. The new recipe gives a new key, so the entry
    // published above cannot answer the request and the missing seed has to be looked at.
    seeded.seed_program = directory / "missing.json";
    seeded.recipe = "other";
    EXPECT_EQ(refusal([&] { prepare_whole_aot_ir(seeded); }),
              "whole-AOT seed program is invalid: " + resolve_path(directory / "missing.json").string());
}

// The scripted extractor has already written its program when it reports status 1, so the empty
// cache shows that a filled staging directory is removed as well as the lock.
TEST_F(StructuralIr, AFailedExtractionLeavesNothing) {
    extraction_status = 1;
    EXPECT_EQ(refusal([&] { prepare_whole_aot_ir(request()); }), "whole-AOT structural extraction failed with status 1");
    EXPECT_EQ(entries(resolve_path(cache)), "");
}

// What excludes a second preparation is the lock a live holder keeps, not the presence of the
// file.
TEST_F(StructuralIr, ALivingLockHolderExcludesAndADeadOnesFileIsTakenOver) {
    const IrRequest ir = request();
    const std::string key = whole_aot_ir_cache_key(ir.recipe, ir.code, ir.exheader, frontend);
    const fs::path lock_path = resolve_path(cache) / ("." + key + ".lock");
    // No preparation has run yet to create the cache, and the lock file lies directly in it.
    fs::create_directories(cache);
    {
        // Holds the lock until the end of this block, so the preparation inside it must be
        // refused.
        std::optional<OwnedLockFile> held = try_take_lock_file(lock_path, "pid=1\n");
        ASSERT_TRUE(held);
        EXPECT_EQ(refusal([&] { prepare_whole_aot_ir(ir); }),
                  "whole-AOT IR preparation is already active: " + lock_path.string());
    }
    // A holder killed with its lock leaves the file alone behind.
    write_file(lock_path, "pid=4194303\n");
    // The leftover file is taken over without an error, and it is gone once the preparation ends.
    EXPECT_EQ(prepare_whole_aot_ir(ir).status, "prepared");
    EXPECT_FALSE(fs::exists(lock_path));
}

// Loads the frontend of the real distribution and pins the list of files that enter the translator
// identity. A file added to or dropped from that list changes the cache keys, so the expected
// roles must be changed with it.
TEST(StructuralIrFrontend, HashesTheTranslatorsFilesAndThisStagesIdentity) {
    const fs::path distribution = fs::path(VORNAK_PACKAGE_DIR) / "distribution";
    const WholeAotFrontend frontend = load_default_frontend(distribution);
    std::set<std::string> roles;
    for (const auto& [role, path] : frontend.identity_files) {
        roles.insert(role);
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
    }
    const std::string runtime = "tools/kelvo/native_a32_runtime/";
    EXPECT_EQ(roles, (std::set<std::string>{
                         runtime + "audit_whole_aot_product.cpp", runtime + "audit_whole_aot_product.h",
                         runtime + "generate_aot.cpp", runtime + "generate_aot.h",
                         runtime + "runtime_discovered_entries.csv",
                         runtime + "upstream/analysis/codebin_callable_boundary_residue_audit_166.csv",
                         runtime + "upstream/analysis/codebin_function_inventory.csv",
                         runtime + "upstream/src/kelvo_pack/arm_decode.cpp",
                         runtime + "upstream/src/kelvo_pack/arm_decode.h",
                         runtime + "upstream/src/kelvo_pack/arm_decode_operands.cpp",
                         runtime + "upstream/src/kelvo_pack/arm_ir.cpp", runtime + "upstream/src/kelvo_pack/arm_ir.h",
                         runtime + "upstream/src/kelvo_pack/arm_operands.h",
                         runtime + "upstream/src/kelvo_pack/support_digest.cpp",
                         runtime + "upstream/src/kelvo_pack/support_digest.h",
                         runtime + "upstream/src/kelvo_pack/support_files.cpp",
                         runtime + "upstream/src/kelvo_pack/support_files.h",
                         runtime + "upstream/src/kelvo_pack/support_json.cpp",
                         runtime + "upstream/src/kelvo_pack/support_json.h",
                         runtime + "upstream/src/kelvo_pack/support_json_scanner.cpp",
                         runtime + "upstream/src/kelvo_pack/support_json_scanner.h",
                         runtime + "whole_aot_functions.json", runtime + "whole_aot_product_manifest.json",
                         runtime + "whole_aot_program.cpp", runtime + "whole_aot_program.h",
                         "tools/velmora_release/structural_ir_stage.sha256"}));
    // Built on the resolved distribution root, so a distribution reached through a symbolic link
    // still gives equal paths.
    EXPECT_EQ(frontend.selection, resolve_path(distribution) / (runtime + "whole_aot_functions.json"));
    EXPECT_EQ(frontend.default_base, 0x00100000u);
}

// The identity files of the structural IR stage and of both backends name
// the digests of their current sources (scripts/update-aot-identities).
TEST(AotStageIdentity, NamesTheDigestsOfTheCurrentSources) {
    const fs::path source = VORNAK_SOURCE_DIR;
    for (const auto& [file, sources] :
         std::vector<std::pair<const char*, std::vector<const char*>>>{
             {"structural_ir_stage.sha256", {"aot/structural_ir.h", "aot/structural_ir.cpp"}},
             {"direct_aot_backend.sha256", {"aot/direct_backend.h", "aot/direct_backend.cpp"}},
             {"whole_aot_plugin_backend", {"aot/whole_aot_plugin.h", "aot/whole_aot_plugin.cpp"}}}) {
        const std::string identity = read_file(source / "distribution/tools/velmora_release" / file);
        for (const char* name : sources) {
            // Looks for a whole line of the digest, two spaces, the name relative to src and a
            // newline. The digest covers the complete source, so editing even a comment in one of
            // the six files makes this fail until the script is run.
            EXPECT_NE(identity.find(sha256_file(source / "src" / name) + "  " + name + "\n"), std::string::npos)
                << file << " is stale for " << name << ": run scripts/update-aot-identities";
        }
    }
}

}  // namespace
}  // namespace vornak::aot
