// The whole-AOT C++ generator on the demo title: the generated directory's
// manifest and shard placement, and the translated title run natively to the
// same result and debug text as the same C built for the host (which the demo
// title test also checks against Unicorn).
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "support/process_runner.h"
#include "support/synthetic_title.h"
#include "support/temporary_directory.h"
#include "translator/a32_block_fuzzer.h"
#include "whole_aot_cpp.h"
#include "whole_aot_program.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using vornak::json;
using vornak::testing::TemporaryDirectory;

const fs::path DEMO = KELVO_DEMO_OUTPUT_DIR;

// The demo title's structural program, built as the translator's command does.
fs::path demo_program(const fs::path& directory) {
    const fs::path output = directory / "program.json";
    std::ostringstream diagnostics;
    const int status = whole_aot_program::main({"--code", (DEMO / "code.bin").string(), "--inventory",
                                                (DEMO / "codebin_function_inventory.csv").string(), "--boundary-audit",
                                                (DEMO / "codebin_callable_boundary_residue_audit_166.csv").string(),
                                                "--output", output.string()},
                                               diagnostics);
    if (status != 0) throw std::runtime_error(diagnostics.str());
    return output;
}

std::vector<fs::path> units_of(const fs::path& generated) {
    const json manifest = vornak::load_json_object(generated / "whole_aot_cpp_manifest.json");
    std::vector<fs::path> units;
    for (const auto& [name, digest] : manifest.at("files").items())
        if (name.ends_with(".cpp")) units.push_back(generated / name);
    return units;
}

std::map<std::string, fs::file_time_type> modification_times(const fs::path& directory) {
    std::map<std::string, fs::file_time_type> times;
    for (const auto& entry : fs::directory_iterator(directory)) times[entry.path().filename().string()] = entry.last_write_time();
    return times;
}

TEST(WholeAotCpp, WritesTheGeneratedDirectoryAndRewritesOnlyChangedShards) {
    TemporaryDirectory directory;
    const fs::path program = demo_program(directory.path());
    const fs::path generated = directory / "generated";
    const auto first = generate(program, DEMO / "whole_aot_functions.json", DEMO / "code.bin", generated, 8, "affinity");
    ASSERT_EQ(first.at("functions").size(), 47u);

    // The manifest lists the header, eight shards and the dispatch unit with
    // their digests, and the digests of what they were made from.
    const json manifest = vornak::load_json_object(generated / "whole_aot_cpp_manifest.json");
    EXPECT_EQ(manifest.at("format"), "kelvo_whole_aot_cpp_v1");
    EXPECT_EQ(manifest.at("shard_count"), 8);
    EXPECT_EQ(manifest.at("program_sha256"), vornak::sha256_file(program));
    EXPECT_EQ(manifest.at("code_sha256"), vornak::sha256_file(DEMO / "code.bin"));
    EXPECT_EQ(manifest.at("files").size(), 10u);
    EXPECT_EQ(units_of(generated).size(), 9u);
    for (const auto& [name, digest] : manifest.at("files").items()) EXPECT_EQ(vornak::sha256_file(generated / name), digest.get<std::string>()) << name;
    EXPECT_TRUE(manifest.at("files").contains("kelvo_whole_aot_generated.h"));
    EXPECT_TRUE(manifest.at("files").contains("kelvo_whole_aot_dispatch.cpp"));

    // Unchanged inputs write nothing.
    const auto before = modification_times(generated);
    const auto again = generate(program, DEMO / "whole_aot_functions.json", DEMO / "code.bin", generated, 8, "affinity");
    EXPECT_EQ(again.at("files_written"), 0);
    EXPECT_EQ(modification_times(generated), before);

    // Leaving one function out changes its shard, the shards of its direct
    // callers (the call now leaves the closure), the dispatch table and the
    // manifest; every other shard keeps its bytes and its file.
    json selection = vornak::load_json_object(DEMO / "whole_aot_functions.json");
    const json dropped = selection.at("functions").back();
    selection.at("functions").erase(selection.at("functions").size() - 1);
    std::ofstream(directory / "selection.json") << selection.dump(2);
    const auto edited = generate(program, directory / "selection.json", DEMO / "code.bin", generated, 8, "affinity");
    EXPECT_EQ(edited.at("functions").size(), 46u);
    int dropped_shard = -1;
    for (const auto& f : first.at("functions"))
        if (f.at("entry") == dropped.at("entry")) dropped_shard = f.at("shard");
    ASSERT_GE(dropped_shard, 0);
    for (const auto& f : edited.at("functions"))
        for (const auto& g : first.at("functions"))
            if (f.at("entry") == g.at("entry")) EXPECT_EQ(f.at("shard"), g.at("shard"));
    std::set<std::string> changed = {"kelvo_whole_aot_dispatch.cpp", "whole_aot_cpp_manifest.json"};
    auto shard_file = [](int index) {
        char name[64];
        std::snprintf(name, sizeof name, "kelvo_whole_aot_shard_%03d.cpp", index);
        return std::string(name);
    };
    changed.insert(shard_file(dropped_shard));
    const json program_document = vornak::load_json_object(program);
    for (const auto& f : program_document.at("functions"))
        for (const char* kind : {"direct_calls", "tail_calls"})
            for (const auto& call : f.at(kind))
                if (call.at("target") == dropped.at("entry"))
                    for (const auto& g : first.at("functions"))
                        if (g.at("entry") == f.at("entry")) changed.insert(shard_file(g.at("shard")));
    ASSERT_LT(changed.size(), 10u) << "the edit must leave some shard alone";
    const auto after = modification_times(generated);
    for (const auto& [name, time] : after) EXPECT_EQ(time != before.at(name), changed.count(name) == 1) << name;
    EXPECT_EQ(edited.at("files_written"), static_cast<int>(changed.size()));

    // One shard: a single unit holding the dispatch table too.
    const auto single = generate(program, DEMO / "whole_aot_functions.json", DEMO / "code.bin", directory / "one", 1, "affinity");
    EXPECT_EQ(units_of(directory / "one").size(), 1u);
    EXPECT_EQ(single.at("shard_count"), 1);
}

TEST(WholeAotCpp, RefusesInputsThatDoNotBelongTogether) {
    TemporaryDirectory directory;
    const fs::path program = demo_program(directory.path());
    vornak::testing::write_file(directory / "other.bin", std::string(16, '\0'));
    const struct {
        fs::path code;
        int shards;
        const char* strategy;
        const char* message;
    } cases[] = {
        {directory / "other.bin", 4, "affinity", "the structural program was made from another code image than"},
        {DEMO / "code.bin", 0, "affinity", "whole-AOT shard count must be between 1 and 512"},
        {DEMO / "code.bin", 513, "affinity", "whole-AOT shard count must be between 1 and 512"},
        {DEMO / "code.bin", 4, "round_robin", "unsupported whole-AOT shard strategy: round_robin"},
    };
    for (const auto& c : cases) {
        try {
            generate(program, DEMO / "whole_aot_functions.json", c.code, directory / "out", c.shards, c.strategy);
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const WholeAotCppError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}

// A program large enough to be generated on several threads: every file
// holds the bytes its manifest digest names, the functions stay in address
// order, and a shard damaged without changing its size is the one file
// written again, back to the same bytes.
TEST(WholeAotCpp, ALargeProgramIsGeneratedAsItsManifestSays) {
    TemporaryDirectory directory;
    const auto title = vornak::testing::write_synthetic_title(directory / "title", 1200);
    const fs::path generated = directory / "generated";
    const auto first = generate(title.program, title.selection, title.code, generated, 16, "affinity");
    const json manifest = vornak::load_json_object(generated / "whole_aot_cpp_manifest.json");
    ASSERT_EQ(manifest.at("files").size(), 18u);
    for (const auto& [name, digest] : manifest.at("files").items())
        EXPECT_EQ(vornak::sha256_file(generated / name), digest.get<std::string>()) << name;
    ASSERT_EQ(first.at("functions").size(), 1200u);
    for (std::size_t i = 1; i < first.at("functions").size(); ++i)
        EXPECT_LT(first.at("functions")[i - 1].at("entry"), first.at("functions")[i].at("entry"));

    const fs::path shard = generated / "kelvo_whole_aot_shard_003.cpp";
    const std::string bytes = vornak::read_file_bytes(shard);
    std::string damaged = bytes;
    damaged[damaged.size() / 2] ^= 0x20;
    vornak::testing::write_file(shard, damaged);
    const auto again = generate(title.program, title.selection, title.code, generated, 16, "affinity");
    EXPECT_EQ(again.at("files_written"), 1);
    EXPECT_EQ(again.at("files_unchanged"), 18);
    EXPECT_EQ(vornak::read_file_bytes(shard), bytes);
}

// The program as JSON allows it: white space anywhere, keys in any order,
// escapes, values the generator does not read (nested, fractional, large).
TEST(WholeAotCpp, ReadsAnyWellFormedProgramText) {
    TemporaryDirectory directory;
    const std::string code = std::string("\x00\x00\xA0\xE1\x1E\xFF\x2F\xE1", 8);  // mov r0, r0; bx lr
    vornak::testing::write_file(directory / "code.bin", code);
    vornak::testing::write_file(directory / "selection.json",
                                R"({"format": "kelvo_whole_aot_function_selection_v1", "functions": [{"entry": 4096}]})");
    vornak::testing::write_file(directory / "program.json",
                                "\xEF\xBB\xBF{ \"functions\" : [ {\"extra\": {\"deep\": [1.5e3, -2, 18446744073709551615, null, true]},"
                                " \"name\": \"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\" \xC3\xA9\", \"blocks\": [ 0 ], \"entry\": 4096} ],\n"
                                "\t\"base\": 4096, \"format\": \"kelvo_whole_aot_program_v1\", \"blocks\": [{\"successors\": "
                                "[{\"kind\": \"return\", \"site\": 4100}], \"end_pc\": 4104, \"pc\": 4096, \"id\": 0}],\r\n"
                                "\"code_sha256\": \"" + vornak::sha256_bytes(code) + "\"}\n");
    const auto result = generate(directory / "program.json", directory / "selection.json", directory / "code.bin",
                                 directory / "out", 1, "affinity");
    ASSERT_EQ(result.at("functions").size(), 1u);
    EXPECT_EQ(result.at("functions")[0].at("name"), "caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\" \xC3\xA9");
    EXPECT_EQ(result.at("functions")[0].at("instructions"), 2);
}

// Programs that break the document's shape are refused with what is wrong;
// the selection names the one function (entry 0x1000: one block of two
// instructions).
TEST(WholeAotCpp, RefusesMalformedPrograms) {
    TemporaryDirectory directory;
    const std::string code(8, '\0');
    vornak::testing::write_file(directory / "code.bin", code);
    vornak::testing::write_file(directory / "selection.json",
                                R"({"format": "kelvo_whole_aot_function_selection_v1", "functions": [{"entry": 4096}]})");
    const std::string head = R"({"format": "kelvo_whole_aot_program_v1", "code_sha256": ")" + vornak::sha256_bytes(code) +
                             R"(", "base": 4096, )";
    const struct {
        std::string rest;
        const char* message;
    } cases[] = {
        {R"("blocks": [{"id": 0, "pc": 4096, "end_pc": 4104, "successors": [)"
         R"({"kind": "jump_table"}]}], "functions": [{"entry": 4096, "blocks": [0]}]})",
         "the structural program is malformed: a jump table successor has no site"},
        {R"("blocks": [{"id": 0, "end_pc": 4104, "successors": []}], "functions": []})",
         "the structural program is malformed: block 0's pc is missing"},
        {R"("blocks": [{"id": 0, "pc": "4096", "end_pc": 4104, "successors": []}], "functions": []})",
         "the structural program is malformed: a block pc is not an integer"},
        {R"("blocks": {}, "functions": []})", "the structural program is malformed: blocks is not a list"},
        {R"("blocks": [{"id": 0, "pc": 4096, "end_pc": 4112, "successors": []}], "functions": []})",
         "program block 0 lies outside the code image"},
        {R"("blocks": [{"id": 0, "pc": 4096, "end_pc": 4104, "successors": []}], "functions": [{"entry": 4096}]})",
         "the structural program is malformed: function 00001000's block list is missing"},
        {R"("blocks": [], "functions": [)", "the structural program is not valid JSON: "},
        {R"("blocks": [], "functions": []} x)", "the structural program is not valid JSON: unexpected bytes after the document"},
        {R"("blocks": [], "functions": [], "note": "\q"})", "the structural program is not valid JSON: invalid escape"},
        {R"("blocks": [], "functions": [], "note": "\ud800"})", "the structural program is not valid JSON: invalid escape"},
        {"\"blocks\": [], \"functions\": [], \"note\": \"\xC3\"}", "the structural program is not valid JSON: invalid UTF-8"},
        {R"("blocks": [], "functions": [], "note": 01})", "the structural program is not valid JSON: expected ',' or '}'"},
        {R"("blocks": [], "functions": [], "note": )" + std::string(300, '[') + std::string(300, ']') + "}",
         "the structural program is not valid JSON: nesting too deep"},
    };
    for (const auto& c : cases) {
        vornak::testing::write_file(directory / "program.json", head + c.rest);
        try {
            generate(directory / "program.json", directory / "selection.json", directory / "code.bin", directory / "out", 2,
                     "affinity");
            ADD_FAILURE() << "accepted " << c.rest;
        } catch (const WholeAotCppError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}

struct NativeRun {
    std::string output;
    std::uint32_t result = 0;
    bool exited = false;
    std::string failure;
};

void on_svc(KelvoA32State* s, std::uint32_t number) {
    auto* run = static_cast<NativeRun*>(s->user);
    if (number == 0x3D && s->r[1] <= 4096) {
        run->output.append(reinterpret_cast<const char*>(s->memory + s->r[0]), s->r[1]);
    } else if (number == 0x03) {
        run->exited = true;
        run->result = s->r[0];
        s->exit_kind = KELVO_EXIT_REQUESTED;
    } else {
        run->failure = "unexpected supervisor call " + std::to_string(number);
        s->exit_kind = KELVO_EXIT_REQUESTED;
    }
}

struct Inputs {
    std::uint32_t app_memory, memory_mode, running_hw;
};

// Lays out the demo title's memory as the loader does (segments, BSS zeroed,
// stack, configuration memory and shared page) and runs it from its entry.
KelvoA32State run_demo(const testing::GeneratedLibrary& library, testing::NativeGuestMemory& memory, const Inputs& inputs,
                       NativeRun& run) {
    const json demo = vornak::load_json_object(DEMO / "demo_title.json");
    const std::string code = vornak::read_file_bytes(DEMO / "code.bin");
    std::size_t file_offset = 0;
    for (const char* name : {"text", "rodata", "data"}) {
        const json& segment = demo.at("segments").at(name);
        const std::uint32_t address = segment.at("address");
        const std::uint32_t size = segment.at("file_size");
        const std::uint32_t bss = std::string(name) == "data" ? demo.at("bss_size").get<std::uint32_t>() : 0;
        memory.map(address, size + bss);
        std::memcpy(memory.base() + address, code.data() + file_offset, size);
        std::memset(memory.base() + address + size, 0, (bss + 0xFFF) & ~0xFFFu);
        file_offset += size;
    }
    const std::uint32_t stack_size = demo.at("stack_size");
    memory.map(0x10000000 - stack_size, stack_size);
    memory.map(0x1FF80000, 0x2000);
    std::memcpy(memory.base() + 0x1FF80040, &inputs.app_memory, 4);
    std::memcpy(memory.base() + 0x1FF80030, &inputs.memory_mode, 4);
    memory.base()[0x1FF81004] = static_cast<std::uint8_t>(inputs.running_hw);

    static KelvoA32Callbacks callbacks{};
    callbacks.svc = on_svc;
    KelvoA32State state{};
    state.r[13] = 0x10000000;
    state.r[15] = demo.at("entrypoint");
    state.fpscr = 0x03C00010;  // round towards zero, flush-to-zero, default NaN
    state.fpexc = 0x40000000;
    state.memory = memory.base();
    state.callbacks = &callbacks;
    state.user = &run;
    reinterpret_cast<void (*)(KelvoA32State*)>(library.symbol("kelvo_whole_aot_run"))(&state);
    return state;
}

TEST(WholeAotCpp, DemoTitleRunsNativelyToTheResultOfTheHostBuild) {
    TemporaryDirectory directory;
    const fs::path generated = directory / "generated";
    const auto document = generate(demo_program(directory.path()), DEMO / "whole_aot_functions.json", DEMO / "code.bin",
                                   generated, 4, "affinity");
    EXPECT_EQ(document.at("functions").size(), 47u);
    const testing::GeneratedLibrary library(directory.path(), units_of(generated), {generated, KELVO_TRANSLATOR_HEADERS}, "-O2");
    testing::NativeGuestMemory memory;
    const Inputs cases[] = {{0x04000000, 0, 1}, {0x07C00000, 6, 2}};
    for (const auto& inputs : cases) {
        NativeRun run;
        const KelvoA32State state = run_demo(library, memory, inputs, run);
        ASSERT_EQ(state.exit_kind, KELVO_EXIT_REQUESTED) << "stopped at " << state.exit_address;
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        ASSERT_TRUE(run.exited);

        auto host = vornak::testing::run_process(KELVO_DEMO_HOST, {std::to_string(inputs.app_memory),
                                                                   std::to_string(inputs.memory_mode), std::to_string(inputs.running_hw)});
        ASSERT_EQ(host.exit_status, 0) << host.err;
        char expected[9];
        std::snprintf(expected, sizeof expected, "%08x", run.result);
        EXPECT_EQ(host.out.substr(0, 9), std::string(expected) + "\n");
        EXPECT_EQ(host.out.substr(9), run.output);
    }
}

// A function left out of the selection ends the run with a kind that says
// how it was reached: a direct call leaves the closure, a call through a
// function pointer misses the dispatch table.
TEST(WholeAotCpp, ATargetOutsideTheTranslatedFunctionsEndsTheRunWithItsKind) {
    const auto entry_of = [](const std::string& name) {
        for (const auto& seed : whole_aot_program::read_inventory(DEMO / "codebin_function_inventory.csv"))
            if (seed.name == name) return seed.entry;
        throw std::runtime_error("the demo title has no function " + name);
    };
    const struct {
        std::uint32_t left_out;
        std::uint32_t kind;
    } cases[] = {{entry_of("crc32_update"), KELVO_EXIT_OUTSIDE_CLOSURE},  // called directly
                 {entry_of("op_rotl"), KELVO_EXIT_DISPATCH_MISS}};        // called through a table of pointers
    for (const auto& c : cases) {
        TemporaryDirectory directory;
        json selection = vornak::load_json_object(DEMO / "whole_aot_functions.json");
        json kept = json::array();
        for (const auto& f : selection.at("functions"))
            if (f.at("entry") != c.left_out) kept.push_back(f);
        ASSERT_EQ(kept.size() + 1, selection.at("functions").size());
        selection["functions"] = kept;
        std::ofstream(directory / "selection.json") << selection.dump(2);
        const fs::path generated = directory / "generated";
        generate(demo_program(directory.path()), directory / "selection.json", DEMO / "code.bin", generated, 1, "affinity");
        const testing::GeneratedLibrary library(directory.path(), units_of(generated), {generated, KELVO_TRANSLATOR_HEADERS}, "-O0");
        testing::NativeGuestMemory memory;
        NativeRun run;
        const KelvoA32State state = run_demo(library, memory, {0x04000000, 0, 1}, run);
        EXPECT_EQ(state.exit_kind, c.kind);
        EXPECT_EQ(state.exit_address, c.left_out);
        EXPECT_EQ(state.r[15], c.left_out);
        EXPECT_FALSE(run.exited);
    }
}

// Generates and runs a small program at 0x00100000 whose functions are
// `entries`, from `state` (stack and memory set here) until it stops.
KelvoA32State run_small_program(const std::vector<std::uint32_t>& words, const std::vector<whole_aot_program::EntrySeed>& entries,
                                KelvoA32State state) {
    TemporaryDirectory directory;
    const std::string code(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    vornak::testing::write_file(directory / "code.bin", code);
    whole_aot_program::ProgramInputs inputs;
    inputs.code = std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size());
    inputs.entries = entries;
    vornak::testing::write_file(directory / "program.json", whole_aot_program::extract_program(inputs).dump());
    json selection = {{"format", "kelvo_whole_aot_function_selection_v1"}, {"external_functions", json::array()}};
    for (const auto& entry : entries) selection["functions"].push_back({{"entry", entry.entry}});
    vornak::testing::write_file(directory / "selection.json", selection.dump());
    const fs::path generated = directory / "generated";
    generate(directory / "program.json", directory / "selection.json", directory / "code.bin", generated, 1, "affinity");
    const testing::GeneratedLibrary library(directory.path(), units_of(generated), {generated, KELVO_TRANSLATOR_HEADERS}, "-O1");
    testing::NativeGuestMemory memory;
    memory.map(0x00100000, static_cast<std::uint32_t>(code.size()));
    std::memcpy(memory.base() + 0x00100000, code.data(), code.size());
    memory.map(0x0FFFF000, 0x1000);
    state.r[13] = 0x10000000;
    state.memory = memory.base();
    reinterpret_cast<void (*)(KelvoA32State*)>(library.symbol("kelvo_whole_aot_run"))(&state);
    return state;
}

// A callee that ends in a tail call through a register: the caller runs the
// target and continues after its call when the target returns.
TEST(WholeAotCpp, AnIndirectTailCallReturnsToTheOriginalCaller) {
    KelvoA32State state{};
    state.r[14] = 0x00200000;  // returning there ends the run
    state.r[15] = 0x00100000;
    state = run_small_program(
        {
            0xE92D4010,  // 00100000 f: push {r4, lr}
            0xEB000001,  // 00100004    bl g
            0xE2800001,  // 00100008    add r0, r0, #1
            0xE8BD8010,  // 0010000C    pop {r4, pc}
            0xE59F3000,  // 00100010 g: ldr r3, [pc]   (the word below)
            0xE12FFF13,  // 00100014    bx r3
            0x0010001C,  // 00100018    .word h
            0xE3A00029,  // 0010001C h: mov r0, #41
            0xE12FFF1E,  // 00100020    bx lr
        },
        {{0x00100000, "f"}, {0x00100010, "g"}, {0x0010001C, "h"}}, state);
    EXPECT_EQ(state.exit_kind, KELVO_EXIT_DISPATCH_MISS);
    EXPECT_EQ(state.exit_address, 0x00200000u);
    EXPECT_EQ(state.r[0], 42u);
}

// A call of a function that runs only its own code moves only the registers
// that function names between the caller's locals and the state: what it
// writes comes back, what it leaves alone keeps the caller's value, and when
// it stops the run the state holds the caller's registers too. An indirect
// call does the same for a callee that keeps to the scratch registers, and
// moves all of them for one that does not (here: it writes r5).
TEST(WholeAotCpp, ACallKeepsTheRegistersTheCalleeLeavesAlone) {
    constexpr std::uint32_t BL_G = 0xEB000002, BLX_R6 = 0xE12FFF36;
    constexpr std::uint32_t MOV_R0_30 = 0xE3A0001E, MOV_R5_2 = 0xE3A05002, BX_LR = 0xE12FFF1E;
    // The undefined word is no part of the program: running into it leaves the closure.
    constexpr std::uint32_t UDF = 0xE7F000F0;
    const struct {
        const char* name;
        std::uint32_t call, callee_first, callee_second;
        std::uint32_t exit_kind, exit_address, r0, r4, r5;
    } cases[] = {
        {"returns", BL_G, MOV_R0_30, BX_LR, KELVO_EXIT_DISPATCH_MISS, 0x00200000, 30 + 7 + 9, 0x44, 9},
        {"stops the run", BL_G, MOV_R0_30, UDF, KELVO_EXIT_OUTSIDE_CLOSURE, 0x00100020, 30, 7, 9},
        {"returns, called through a register", BLX_R6, MOV_R0_30, BX_LR, KELVO_EXIT_DISPATCH_MISS, 0x00200000, 30 + 7 + 9, 0x44, 9},
        {"stops the run, called through a register", BLX_R6, MOV_R0_30, UDF, KELVO_EXIT_OUTSIDE_CLOSURE, 0x00100020, 30, 7, 9},
        {"writes r5, called through a register", BLX_R6, MOV_R5_2, BX_LR, KELVO_EXIT_DISPATCH_MISS, 0x00200000, 0x11 + 7 + 2, 0x44, 2},
        {"writes r5 and stops, called through a register", BLX_R6, MOV_R5_2, UDF, KELVO_EXIT_OUTSIDE_CLOSURE, 0x00100020, 0x11, 7, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KelvoA32State state{};
        state.r[0] = 0x11;
        state.r[4] = 0x44;
        state.r[6] = 0x0010001C;
        state.r[14] = 0x00200000;
        state.r[15] = 0x00100000;
        state.s[2] = 0x3F800000;  // 1.0
        state = run_small_program(
            {
                0xE92D4010,  // 00100000 f: push {r4, lr}
                0xE3A04007,  // 00100004    mov r4, #7
                0xE3A05009,  // 00100008    mov r5, #9
                c.call,      // 0010000C    bl g / blx r6
                0xE0800004,  // 00100010    add r0, r0, r4
                0xE0800005,  // 00100014    add r0, r0, r5
                0xE8BD8010,  // 00100018    pop {r4, pc}
                c.callee_first,   // 0010001C g:
                c.callee_second,  // 00100020
            },
            {{0x00100000, "f"}, {0x0010001C, "g"}}, state);
        EXPECT_EQ(state.exit_kind, c.exit_kind);
        EXPECT_EQ(state.exit_address, c.exit_address);
        EXPECT_EQ(state.r[0], c.r0);
        EXPECT_EQ(state.r[4], c.r4);
        EXPECT_EQ(state.r[5], c.r5);
        EXPECT_EQ(state.r[14], 0x00100010u);
        EXPECT_EQ(state.s[2], 0x3F800000u);
    }
}

// A function that computes with s0 and s1 as singles in a loop and with d0,
// which holds them, as a double before and after it, calling a function
// that writes s0 in the loop: each view sees the other's writes, and the
// state is exact when the callee stops the run in the middle.
TEST(WholeAotCpp, SinglesAndTheirDoubleSeeEachOthersWrites) {
    constexpr std::uint32_t BX_LR = 0xE12FFF1E, UDF = 0xE7F000F0;
    const struct {
        const char* name;
        std::uint32_t callee_second;
        std::uint32_t exit_kind, exit_address, s0, s1, r4;
    } cases[] = {
        // d0 1.5 (s1 1.9375f), three rounds of s0 + 1 + 1 and s1 * 2, then d0 + 0.5.
        {"returns", BX_LR, KELVO_EXIT_DISPATCH_MISS, 0x00200000, 0x48C00000, 0x41780000, 0x44},
        {"stops the run in the first round", UDF, KELVO_EXIT_OUTSIDE_CLOSURE, 0x0010002C, 0x40000000, 0x40780000, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KelvoA32State state{};
        state.r[4] = 0x44;
        state.r[14] = 0x00200000;
        state.r[15] = 0x00100000;
        state.s[1] = 0x3FF00000;                   // d0 1.0
        state.s[5] = 0x3FE00000;                   // d2 0.5
        state.s[6] = 0x3F800000;                   // 1.0f
        state.s[7] = 0x40000000;                   // 2.0f
        state = run_small_program(
            {
                0xE92D4010,  // 00100000 f: push {r4, lr}
                0xEE300B02,  // 00100004    vadd.f64 d0, d0, d2
                0xE3A04003,  // 00100008    mov r4, #3
                0xEE300A03,  // 0010000C l: vadd.f32 s0, s0, s6
                0xEE600AA3,  // 00100010    vmul.f32 s1, s1, s7
                0xEB000003,  // 00100014    bl g
                0xE2544001,  // 00100018    subs r4, r4, #1
                0x1AFFFFFA,  // 0010001C    bne l
                0xEE300B02,  // 00100020    vadd.f64 d0, d0, d2
                0xE8BD8010,  // 00100024    pop {r4, pc}
                0xEE300A03,  // 00100028 g: vadd.f32 s0, s0, s6
                c.callee_second,  // 0010002C
            },
            {{0x00100000, "f"}, {0x00100028, "g"}}, state);
        EXPECT_EQ(state.exit_kind, c.exit_kind);
        EXPECT_EQ(state.exit_address, c.exit_address);
        EXPECT_EQ(state.s[0], c.s0);
        EXPECT_EQ(state.s[1], c.s1);
        EXPECT_EQ(state.r[4], c.r4);
        EXPECT_EQ(state.s[4], 0u);
        EXPECT_EQ(state.s[5], 0x3FE00000u);
    }
}

}  // namespace
}  // namespace kelvo
