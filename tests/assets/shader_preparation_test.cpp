/*
 * Exercises shader preparation end to end: a record goes in, real child processes run in a
 * temporary package directory, and the seed pack, receipts, messages and refusals that come out
 * are compared with exact expected values. The fixture writes files into the package and builds
 * catalog records with matching sizes and digests, so a contract is valid until a test alters it.
 * Tests steer the tools through a shared "behaviour" file and read back what ran from a call log
 * beside them. Behaviour and contract must therefore be in place before a prepare call, and the
 * log keeps growing within a test.
 */
#include "assets/shader_preparation.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::assets {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

// Packs a value least significant byte first, whatever the byte order of the host: 257 becomes 01
// 01 00 00. The braces build a string of exactly four characters, so zero bytes are kept.
std::string u32_bytes(std::uint32_t value) {
    return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
            static_cast<char>(value >> 24)};
}

// The defaults give a well-formed pack, so a test spells out only the field it wants wrong. The
// magic carries an explicit length because it ends in a zero byte, which a plain string literal
// conversion would drop, shifting the later fields by one.
std::string pack_bytes(std::uint32_t schema, std::uint32_t modules, std::uint32_t reserved = 0,
                       std::size_t body = std::string::npos, std::string_view magic = {"KVPSAOT\0", 8},
                       std::uint32_t version = 1) {
    // The header is 8 magic bytes plus four 4-byte numbers, 24 in total, followed by 56 bytes per
    // module. With two modules the body is 112 bytes and the pack 136. The npos marker means "size
    // not given", which leaves a body of 0 free to be asked for.
    return std::string(magic) + u32_bytes(version) + u32_bytes(schema) + u32_bytes(modules) + u32_bytes(reserved) +
           std::string(body == std::string::npos ? 56 * modules : body, 'p');
}

// A package whose catalogued tools are copies of the shader tool, all reading
// the same "behaviour" file, and a data root.
class ShaderPreparation : public ::testing::Test {
protected:
    // Writes the file and describes the bytes just written, so the record passes the integrity
    // check. Calling it again for the same path replaces the file and makes an earlier record of
    // different content stale.
    json file_record(const std::string& relative, std::string_view bytes) {
        write_file(package / relative, bytes);
        return {{"path", relative}, {"bytes", bytes.size()}, {"sha256", sha256_bytes(bytes)}};
    }

    // The digest is taken from the copy in the package, the file that will be run. Copies under
    // different names share one digest, because they come from the same executable.
    json tool_record(const std::string& name) {
        const fs::path tool = package / "tools" / name;
        fs::create_directories(tool.parent_path());
        // Overwriting lets the same tool name be catalogued again within one test; without the
        // option a second copy would throw.
        fs::copy_file(SHADER_TOOL, tool, fs::copy_options::overwrite_existing);
        return {{"path", "tools/" + name}, {"bytes", fs::file_size(tool)}, {"sha256", sha256_file(tool)}};
    }

    // Replaces the whole file, so settings from an earlier call do not carry over to the next run.
    void behave(std::string_view behaviour) { write_file(package / "tools" / "behaviour", behaviour); }

    // Returns one line per tool run, in order, since the start of the test. No log means that no
    // tool has run yet, and that reads as an empty list.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream log(fs::exists(package / "tools" / "calls.log") ? read_file(package / "tools" / "calls.log")
                                                                            : "");
        for (std::string line; std::getline(log, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Searches the whole data root, because stages are created deep inside it, in the directory of
    // the seed being prepared. An empty result after a call shows that its working directory was
    // removed.
    std::vector<fs::path> stage_directories() const {
        std::vector<fs::path> found;
        // The directory iterator throws on a missing root, so that case is answered with an empty
        // list.
        if (fs::exists(data.path())) {
            for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
                if (entry.path().filename().string().starts_with(".preparing-")) {
                    found.push_back(entry.path());
                }
            }
        }
        return found;
    }

    // Building the contract also writes the caches, tools, inventory and library it names. Tests
    // that need a bad contract change the returned value and leave these files as they are.
    json transferable_contract() {
        return {{"format", "velmora_shader_preparation_v1"},
                {"descriptor_schema_version", 3},
                {"mode", "citra_transferable"},
                {"dialect", "azahar-v1"},
                {"caches", {file_record("caches/a.bin", "cache a"), file_record("caches/b.bin", "cache b")}},
                {"importer", tool_record("importer")},
                {"compiler", tool_record("compiler")},
                {"inventories", {file_record("inventories/one.json", "{}")}},
                {"dependencies", {file_record("tools/libshader.so", "library")}}};
    }

    // Gives nullopt when the record has no contract. Tests that expect a pack call value() on the
    // result, which throws on nullopt and so fails the test at that point.
    std::optional<fs::path> prepare_seed(const json& record) {
        return prepare_shader_seed(package.path(), data.path(), record, reporter);
    }

    std::optional<json> prepare_renderer(const json& record) {
        return prepare_renderer_shader_cache(package.path(), data.path(), record, cache.path(), reporter);
    }

    // Three separate roots keep inputs, published seeds and the renderer cache apart, so a search
    // of the data root never meets package files.
    TemporaryDirectory package;
    TemporaryDirectory data;
    TemporaryDirectory cache;
    std::vector<std::string> messages;
    // Keeps the messages in order for comparison and checks the stage name on every report, so a
    // wrong stage fails whichever test triggered it.
    StageReporter reporter = [this](std::string_view stage, std::string_view message) {
        EXPECT_EQ(stage, "shaders");
        messages.emplace_back(message);
    };
};

// Missing contracts are a normal case and not an error: both calls return nullopt, report nothing
// and do not even create the seed directory.
TEST_F(ShaderPreparation, ARecordWithoutContractsPreparesNothing) {
    const json record = {{"recipe", "eur-1.0"}};
    EXPECT_EQ(prepare_seed(record), std::nullopt);
    EXPECT_EQ(prepare_renderer(record), std::nullopt);
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(fs::exists(data / "shader-seeds"));
}

TEST_F(ShaderPreparation, SeedKeyIsTheDigestOfSortedSpacedAsciiJson) {
    const json identity = {{"b", {1, "\xC3\xA9"}}, {"a", {{"z", true}, {"y", nullptr}}}};
    EXPECT_EQ(shader_seed_key(identity), sha256_bytes(R"({"a": {"y": null, "z": true}, "b": [1, "\u00e9"]})"));
}

TEST_F(ShaderPreparation, AReadyPackIsPublishedThenReusedUntilItChanges) {
    const std::string bytes = pack_bytes(7, 2);
    json record = {{"recipe", "eur-1.0"},
                   {"shader_preparation",
                    {{"format", "velmora_shader_preparation_v1"},
                     {"descriptor_schema_version", 7},
                     {"mode", "portable_pack"},
                     {"pack", file_record("shaders/title.kvps", bytes)}}}};
    const fs::path first = prepare_seed(record).value();
    EXPECT_EQ(first.filename(), "portable.kvps");
    EXPECT_EQ(read_file(first), bytes);
    const json receipt = load_json_object(first.parent_path() / "preparation.json");
    // The identity combines the contract, the recipe and the artifact digests. A change in one of
    // them gives another key, and with it another directory.
    const json identity = {{"contract", record["shader_preparation"]},
                           {"recipe", "eur-1.0"},
                           {"artifact_hashes", {sha256_bytes(bytes)}}};
    // Comparing the whole object also catches a field that is added, not just one that is wrong or
    // missing.
    EXPECT_EQ(receipt, (json{{"format", "velmora_shader_preparation_v1"},
                             {"identity", identity},
                             {"pack_sha256", sha256_bytes(bytes)},
                             {"modules", 2},
                             {"device_pipeline_prewarm", "not_performed"},
                             {"game_coverage_proven", false}}));
    EXPECT_EQ(first.parent_path(), data / "shader-seeds" / shader_seed_key(identity));
    EXPECT_EQ(messages, (std::vector<std::string>{"Preparing portable shaders (no game recompilation)...",
                                                  "Prepared 2 portable shader modules."}));
    // A ready pack names no compiler, so there is no renderer cache to fill.
    EXPECT_EQ(prepare_renderer(record), std::nullopt);

    messages.clear();
    // Returning the same path is not enough to show reuse, since a second preparation would give
    // it too. The single "Reusing" message tells the two apart.
    EXPECT_EQ(prepare_seed(record), first);
    EXPECT_EQ(messages, std::vector<std::string>{"Reusing prepared portable shaders..."});

    // A damaged seed is not trusted: it is prepared again in place.
    write_file(first, pack_bytes(7, 1));
    // The replacement is itself a well-formed pack for schema 7: one module, 24 + 56 = 80 bytes. A
    // header check alone would accept it, so reuse has to notice that it no longer matches what
    // was published.
    messages.clear();
    EXPECT_EQ(prepare_seed(record), first);
    EXPECT_EQ(messages.back(), "Prepared 2 portable shader modules.");
    EXPECT_EQ(read_file(first), bytes);

    // New pack content with its catalog record makes a new seed; the old stays.
    record["shader_preparation"]["pack"] = file_record("shaders/title.kvps", pack_bytes(7, 3));
    // The package file now holds three modules, but the first seed is a separate copy in the data
    // root under its own key, so it survives.
    const fs::path second = prepare_seed(record).value();
    EXPECT_NE(second, first);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_EQ(load_json_object(second.parent_path() / "preparation.json")["modules"], 3);
    EXPECT_TRUE(stage_directories().empty());
}

TEST_F(ShaderPreparation, ATransferableCacheIsImportedCompiledAndReused) {
    behave("modules=3");
    json record = {{"recipe", "eur-1.0"}, {"shader_preparation", transferable_contract()}};
    const fs::path pack = prepare_seed(record).value();
    // The argument 3 is the schema version from the contract, while the result 3 is the module
    // count set through the behaviour file. They only happen to be equal.
    EXPECT_EQ(checked_pack_header(pack, 3), 3u);

    // Both tools ran in the package directory with their arguments in order;
    // the import is the compiler's first inventory.
    const std::vector<std::string> log = calls();
    ASSERT_EQ(log.size(), 2u);
    // A logged line starts with the tool's working directory. The expected paths are resolved
    // first, because a temporary directory may be reached through a symbolic link and the text
    // would then differ.
    const std::string root = fs::weakly_canonical(package.path()).string();
    // The stage name has a suffix the test cannot know, so the command lines are matched by their
    // beginning, their end and a piece in between.
    const std::string stage = fs::weakly_canonical(pack.parent_path()).string() + "/.preparing-";
    EXPECT_TRUE(log[0].starts_with(root + " --dialect azahar-v1 --output " + stage)) << log[0];
    EXPECT_TRUE(log[0].ends_with("/transferable.json --input " + root + "/caches/a.bin --input " + root +
                                 "/caches/b.bin"))
        << log[0];
    EXPECT_TRUE(log[1].starts_with(root + " --pack " + stage)) << log[1];
    EXPECT_NE(log[1].find("/compiled.kvps --manifest " + stage), std::string::npos) << log[1];
    EXPECT_TRUE(log[1].ends_with("/transferable.json --inventory " + root + "/inventories/one.json")) << log[1];

    // The artifacts in identity order: caches, importer, compiler, inventories,
    // dependencies.
    const json& contract = record["shader_preparation"];
    const json receipt = load_json_object(pack.parent_path() / "preparation.json");
    // The order matters as much as the values: the hashes are a JSON array inside the identity, so
    // reordering them would change the key and orphan seeds already prepared.
    EXPECT_EQ(receipt["identity"]["artifact_hashes"],
              (json{contract["caches"][0]["sha256"], contract["caches"][1]["sha256"], contract["importer"]["sha256"],
                    contract["compiler"]["sha256"], contract["inventories"][0]["sha256"],
                    contract["dependencies"][0]["sha256"]}));
    EXPECT_EQ(receipt["pack_sha256"], sha256_file(pack));

    messages.clear();
    EXPECT_EQ(prepare_seed(record), pack);
    // Still two calls, so reuse ran neither the importer nor the compiler.
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_EQ(messages, std::vector<std::string>{"Reusing prepared portable shaders..."});

    // The library is never passed on a command line, but its digest is part of the identity. New
    // content therefore gives a new key, and both tools run again: 2 + 2 = 4 calls.
    record["shader_preparation"]["dependencies"][0] = file_record("tools/libshader.so", "library 2");
    EXPECT_NE(prepare_seed(record), pack);
    EXPECT_EQ(calls().size(), 4u);
    EXPECT_TRUE(stage_directories().empty());
}

TEST_F(ShaderPreparation, PackHeadersAreCheckedForTheSchema) {
    const std::string size = "Invalid portable shader pack size";
    const std::string header = "Portable shader pack has incompatible header/schema";
    // Each row breaks one thing: a reserved field that is not zero, no modules, schema 4 where 3
    // is wanted, a body of 111 bytes where two modules need 112, a wrong magic, and version 2. The
    // last row is 23 bytes, one short of the header, and gets the size message because there is no
    // complete header to judge.
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {pack_bytes(3, 1, 1), header},
        {pack_bytes(3, 0), header},
        {pack_bytes(4, 1), header},
        {pack_bytes(3, 2, 0, 111), header},
        {pack_bytes(3, 1, 0, std::string::npos, {"KVPSAOX\0", 8}), header},
        {pack_bytes(3, 1, 0, std::string::npos, {"KVPSAOT\0", 8}, 2), header},
        {pack_bytes(3, 1).substr(0, 23), size},
    };
    for (const auto& each : cases) {
        write_file(package / "pack.kvps", each.bytes);
        EXPECT_EQ(refusal([&] { checked_pack_header(package / "pack.kvps", 3); }), each.message);
    }
    // The counterpart of the 111-byte row: 2 * 56 = 112 is accepted, which pins the body size to
    // the exact byte.
    write_file(package / "pack.kvps", pack_bytes(3, 2, 0, 112));
    EXPECT_EQ(checked_pack_header(package / "pack.kvps", 3), 2u);

    // A compiled pack is held to the same rule, and nothing is published.
    behave("reserved=1");
    const json record = {{"shader_preparation", transferable_contract()}};
    EXPECT_EQ(refusal([&] { prepare_seed(record); }), header);
    // Both tools had run by then, so the refusal comes from checking the finished pack and not
    // from an earlier step.
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_TRUE(stage_directories().empty());
    // Empty directories may stay behind. What must not exist is a file that a later run could take
    // for a finished seed.
    for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
}

TEST_F(ShaderPreparation, RefusesContractsItCannotHonour) {
    const json base = transferable_contract();
    // Copies the valid contract and changes one key, so the message can only come from that key.
    const auto with = [&](const char* key, const json& value) {
        json contract = base;
        contract[key] = value;
        return contract;
    };
    // A missing list and an empty one must give the same message, so both forms are tried.
    json no_caches = base;
    no_caches.erase("caches");
    // This mode takes its input from the inventories, so the caches still present in the contract
    // do not make up for an empty list.
    json source = with("mode", "source_inventories");
    source["inventories"] = json::array();
    // The first row is a string where an object is expected. For the schema version, true, 0 and
    // 2.5 are all refused: a boolean or a fraction must not be converted quietly to an integer.
    // The last row names a real file with the wrong size and digest, and its message gives the
    // path relative to the package.
    const struct {
        json contract;
        std::string message;
    } cases[] = {
        {"a contract", "Unsupported shader preparation contract"},
        {with("format", "velmora_shader_preparation_v2"), "Unsupported shader preparation contract"},
        {with("descriptor_schema_version", true), "Shader preparation requires a descriptor schema"},
        {with("descriptor_schema_version", 0), "Shader preparation requires a descriptor schema"},
        {with("descriptor_schema_version", 2.5), "Shader preparation requires a descriptor schema"},
        {with("dialect", "citra"), "Shader cache requires an explicit Citra/Azahar dialect"},
        {with("caches", json::array()), "Shader preparation has no transferable inputs"},
        {no_caches, "Shader preparation has no transferable inputs"},
        {source, "Shader preparation has no source inventories"},
        {with("mode", "download"), "Unsupported shader preparation mode"},
        {with("compiler", {{"path", "tools/compiler"}, {"bytes", 1}, {"sha256", "00"}}),
         "Precompiled artifact failed integrity validation: tools/compiler"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(refusal([&] { prepare_seed({{"shader_preparation", each.contract}}); }), each.message)
            << each.contract.dump();
    }
    // Contracts and digests are checked before a tool starts, so none of these rows leaves a line
    // in the log.
    EXPECT_TRUE(calls().empty());
}

TEST_F(ShaderPreparation, AFailedImportOrCompileStopsAndLeavesNoStage) {
    const json record = {{"shader_preparation", transferable_contract()}};
    behave("complete_import=false");
    EXPECT_EQ(refusal([&] { prepare_seed(record); }), "Transferable shader import was incomplete");
    EXPECT_EQ(calls().size(), 1u);  // the compiler never ran
    behave("exit=1");
    EXPECT_EQ(refusal([&] { prepare_seed(record); }), "Shader preparation failed: the tool broke");
    EXPECT_TRUE(stage_directories().empty());
    // The key directory remains after a failure, but without a receipt. Both attempts used the
    // same record and so the same key, which makes the first entry the only one.
    EXPECT_FALSE(fs::exists((*fs::directory_iterator(data / "shader-seeds")).path() / "preparation.json"));
}

TEST_F(ShaderPreparation, TheRendererReceiptRecordsACompleteCache) {
    const json record = {{"shader_preparation", transferable_contract()},
                         {"renderer_shader_preparation",
                          {{"format", "velmora_renderer_shader_compiler_v1"},
                           {"compiler", tool_record("renderer")},
                           {"dependencies", {file_record("tools/librenderer.so", "renderer library")}}}}};
    // No behaviour file is written here, so the tool runs on its defaults, which give the four
    // modules expected below.
    const json receipt = prepare_renderer(record).value();
    EXPECT_EQ(receipt["renderer_shader_preparation"], "complete");
    EXPECT_EQ(receipt["modules"], 4);
    EXPECT_EQ(receipt["compiler_sha256"], sha256_file(package / "tools" / "renderer"));
    // The renderer tool and the seed's compiler are copies with equal digests. The dependency
    // digest is what shows that the renderer contract was used and not the seed's.
    EXPECT_EQ(receipt["dependency_sha256"], json{sha256_bytes("renderer library")});
    EXPECT_EQ(load_json_object(data / "shader-seeds" / "renderer-preparation" / "latest.json"), receipt);
    EXPECT_EQ(messages, (std::vector<std::string>{"Preparing renderer pass shaders (no game boot)...",
                                                  "Renderer shader preparation: complete"}));
    // One call in total: filling the renderer cache does not run the importer or compile a seed
    // first.
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_NE(calls()[0].find(" --prepare-renderer-cache " + fs::weakly_canonical(cache.path()).string() +
                              " --manifest "),
              std::string::npos);
    EXPECT_TRUE(stage_directories().empty());
}

TEST_F(ShaderPreparation, RendererFailuresAreRecordedAndTheInstallationGoesOn) {
    // Without a dedicated renderer contract the seed's compiler fills the cache.
    const json record = {{"shader_preparation", transferable_contract()}};
    const std::string not_persisted = "Renderer shader preparation did not persist the requested cache";
    // The first three rows have a tool whose report does not fit the request: 254 hits for 257
    // modules, 2 hits for the default 4, or another cache directory. In the last two the tool
    // exits with an error, and the text after the shared prefix differs with quiet=yes.
    const struct {
        const char* behaviour;
        std::string error;
    } cases[] = {
        {"modules=257\nhits=254", not_persisted},
        {"hits=2", not_persisted},
        {"cache_directory=/elsewhere", not_persisted},
        {"exit=1", "Shader preparation failed: the tool broke"},
        {"exit=1\nquiet=yes", "Shader preparation failed: standard output"},
    };
    for (const auto& each : cases) {
        behave(each.behaviour);
        messages.clear();
        // The call returns a receipt even though the tool failed. A throw here would stop an
        // installation over a cache that is optional to it.
        const json receipt = prepare_renderer(record).value();
        // A failed receipt has no module count but still names the compiler and its dependencies,
        // taken here from the seed contract.
        EXPECT_EQ(receipt, (json{{"format", "velmora_renderer_shader_preparation_v1"},
                                 {"renderer_shader_preparation", "failed"},
                                 {"error", each.error},
                                 {"compiler_sha256", record["shader_preparation"]["compiler"]["sha256"]},
                                 {"dependency_sha256", {sha256_bytes("library")}}}))
            << each.behaviour;
        EXPECT_EQ(load_json_object(data / "shader-seeds" / "renderer-preparation" / "latest.json"), receipt);
        EXPECT_EQ(messages.back(), "Renderer shader preparation: failed");
        EXPECT_TRUE(stage_directories().empty());
    }

    // A report with a byte that is not UTF-8 is refused by the reader, whose
    // message quotes the byte; the receipt holds it replaced.
    behave("cache_directory=\xFF");
    const json garbled = prepare_renderer(record).value();
    EXPECT_EQ(garbled["renderer_shader_preparation"], "failed");
    const std::string error = garbled["error"].get<std::string>();
    EXPECT_NE(error.find("ill-formed UTF-8 byte"), std::string::npos) << error;
    // EF BF BD is U+FFFD, the replacement character. A raw FF byte would make the receipt invalid
    // JSON text, and the file could not be loaded again as it is below.
    EXPECT_NE(error.find("\"\xEF\xBF\xBD"), std::string::npos) << error;
    EXPECT_EQ(load_json_object(data / "shader-seeds" / "renderer-preparation" / "latest.json"), garbled);

    // The same compiler behaving replaces the failed receipt.
    behave("");
    // A recorded failure is not final: the record and its digests are unchanged, yet the tool is
    // run again and its result overwrites latest.json.
    EXPECT_EQ(prepare_renderer(record).value()["renderer_shader_preparation"], "complete");

    // A catalogued file that fails its check stops the installation.
    json tampered = record;
    // The line between the two outcomes: a tool that fails is recorded in a receipt, while a
    // catalogued file that does not match its digest throws.
    tampered["shader_preparation"]["dependencies"][0]["sha256"] = sha256_bytes("other");
    EXPECT_EQ(refusal([&] { prepare_renderer(tampered); }),
              "Precompiled artifact failed integrity validation: tools/libshader.so");
    json wrong = record;
    // A renderer contract that is present but has the wrong format is refused. It does not fall
    // back to the seed's compiler, as a missing one does.
    wrong["renderer_shader_preparation"] = {{"format", "velmora_shader_preparation_v1"}};
    EXPECT_EQ(refusal([&] { prepare_renderer(wrong); }), "Unsupported shader preparation contract");
}

TEST_F(ShaderPreparation, ARelativeDataRootReachesTheToolsAbsolute) {
    // The tools run in the package directory, not in ours.
    behave("");
    const fs::path data_root = fs::relative(data.path());
    ASSERT_TRUE(data_root.is_relative());
    const json record = {{"recipe", "eur-1.0"}, {"shader_preparation", transferable_contract()}};
    const fs::path pack = prepare_shader_seed(package.path(), data_root, record, reporter).value();
    // The pack sits in the key directory inside "shader-seeds", so two steps up is that directory.
    // The returned path is already absolute although the root was given as relative.
    EXPECT_EQ(pack.parent_path().parent_path(), resolve_path(data.path()) / "shader-seeds");
    EXPECT_EQ(checked_pack_header(pack, 3), 2u);

    // The cache path is relative as well. Passed on unchanged, the tool would resolve it against
    // the package directory and fill the wrong place.
    const json receipt =
        prepare_renderer_shader_cache(package.path(), data_root, record, fs::relative(cache.path()), reporter).value();
    EXPECT_EQ(receipt["renderer_shader_preparation"], "complete") << receipt.dump();
    EXPECT_EQ(load_json_object(data / "shader-seeds" / "renderer-preparation" / "latest.json"), receipt);
    EXPECT_TRUE(stage_directories().empty());
}

TEST_F(ShaderPreparation, TheStandAloneCommandPrintsProgressThenTheResult) {
    behave("modules=1");
    write_file(package / "record.json", json{{"shader_preparation", transferable_contract()}}.dump());
    // Progress goes to the error stream; standard output holds only the result.
    const auto run = [&] {
        // Both streams get their own pipe, so the test can tell progress from the result.
        ProcessOptions options;
        options.output = StreamTarget::pipe();
        options.error = StreamTarget::pipe();
        Process command = start_process({PREPARE_SHADER_SEED, "--root", package.path().string(), "--data-root",
                                         data.path().string(), "--title-record", (package / "record.json").string()},
                                        options);
        // Output is collected before waiting for the exit, since a child that fills a pipe nobody
        // reads would never finish.
        ProcessOutput output = command.communicate();
        // EXPECT is used because ASSERT returns without a value, which a lambda returning the
        // output does not allow.
        EXPECT_EQ(command.wait(), 0) << output.out << output.err;
        return output;
    };
    const ProcessOutput first = run();
    EXPECT_EQ(first.err, "Preparing portable shaders (no game recompilation)...\n"
                         "Prepared 1 portable shader modules.\n");
    // Parsing the whole of standard output as JSON would fail if a progress line had strayed into
    // it.
    const json result = parse_json(first.out);
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(checked_pack_header(result["pack"].get<std::string>(), 3), 1u);
    // The second run is a new process, so reuse can rest only on what the first one left in the
    // data root.
    EXPECT_EQ(run().err, "Reusing prepared portable shaders...\n");
}

}  // namespace
}  // namespace vornak::assets
