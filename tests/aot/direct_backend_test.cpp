// The direct backend: classification into packed operations, the closure
// and its refusals, dispatch ownership, stable sharding, the exact IR texts,
// and builds with the real llc and lld-link (reuse, partial rebuilds,
// failures of either tool).
#include "aot/direct_backend.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "aot/direct_program_fixture.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "support/process_runner.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::aot {
namespace {

namespace fs = std::filesystem;
using testing::DirectProgramFixture;
using testing::PROGRAM_BASE;
using testing::ProgramFiles;
using testing::read_file;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

constexpr std::uint32_t MOV_R0_1 = 0xE3A00001;
constexpr std::uint32_t BX_LR = 0xE12FFF1E;

// The metadata packs several fields, as the cases show: the low byte is the opcode, the next four
// bits the ARM condition, 0x1000 flags, 0x2000 immediate, 0x4000 link and 0x20000 a negative
// offset. So 0x3E02 reads as opcode 2, condition 0xE (always), with flags and immediate set.
struct Classified {
    std::uint32_t raw;
    std::uint32_t metadata;
    const char* text;
};

TEST(DirectProgram, PacksEveryInstructionWithItsOpcodeConditionAndFlags) {
    const Classified cases[] = {
        {0xE3A00001, 0x00002E00, "mov r0, #1: MovImm, always, immediate"},
        {0xE1A00001, 0x00000E01, "mov r0, r1: MovReg"},
        {0xE2900001, 0x00003E02, "adds r0, r0, #1: Add, flags, immediate"},
        {0x10400001, 0x00000103, "subne r0, r0, r1: Sub, condition ne"},
        {0xE3500000, 0x00003E04, "cmp r0, #0: Cmp, flags, immediate"},
        {0xE5910004, 0x00000E05, "ldr r0, [r1, #4]: Ldr32"},
        {0xE5010004, 0x00020E06, "str r0, [r1, #-4]: Str32, negative offset"},
        {0xEB000000, 0x00004E07, "bl: Branch, link"},
        {0x0A000000, 0x00000007, "beq: Branch, condition eq"},
        {0xE12FFF1E, 0x00000E08, "bx lr: BranchReg"},
        {0xE12FFF33, 0x00004E08, "blx r3: BranchReg, link"},
        {0xEF000000, 0x00000E09, "svc 0: Svc"},
        {0xE10F0000, 0x00000E0B, "mrs r0, cpsr: CoreSystem"},
        {0xE0000291, 0x00000E0C, "mul r0, r1, r2: CoreAlu"},
        {0xE0A00001, 0x00000E0C, "adc r0, r0, r1: another data-processing opcode goes to the core"},
        {0xE5D10000, 0x00000E0D, "ldrb r0, [r1]: CoreMemory"},
        {0xE8BD8000, 0x00000E0D, "pop {pc}: a loading pc write is core memory"},
        {0xE1A0F001, 0x00000E0C, "mov pc, r1: a pc write that is no register branch is core alu"},
        {0xEE100A10, 0x00000E0E, "vmov r0, s0: VfpTransport"},
        {0xEE300A01, 0x00000E0F, "vadd.f32 s0, s0, s2: VfpScalar"},
    };
    // The cases become one straight block, so operation i of the result belongs to case i. The
    // loader only packs words and does not split the block at the branches among them.
    DirectProgramFixture fixture;
    for (const Classified& item : cases) {
        fixture.words.push_back(item.raw);
    }
    // The words must be in place first, as the block's end is computed from their number: 20 cases
    // give 0x00100000 + 80 = 0x00100050.
    fixture.function(PROGRAM_BASE, {fixture.block(PROGRAM_BASE, PROGRAM_BASE + 4 * fixture.words.size())});
    TemporaryDirectory directory;
    const ProgramFiles files = fixture.write(directory.path());

    const DirectProgram program = load_direct_program(files.program, files.selection, files.code);
    ASSERT_EQ(program.functions.size(), 1u);
    const std::vector<PackedOperation>& operations = program.functions[0].blocks.at(0).operations;
    ASSERT_EQ(operations.size(), std::size(cases));
    for (std::size_t i = 0; i < operations.size(); ++i) {
        // Operations are compared by index, so without the trace a mismatch would show two numbers
        // and not the instruction they stand for.
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(operations[i].raw, cases[i].raw);
        EXPECT_EQ(operations[i].metadata, cases[i].metadata);
    }
    // This test sets no name; the expected one is built from the entry, padded to eight hex
    // digits.
    EXPECT_EQ(program.functions[0].name, "function_00100000");
}

TEST(DirectProgram, RefusesWordsTheBlockExecutorCannotRun) {
    for (const std::uint32_t raw : {0xFA000000u /* blx into Thumb */, 0xE7F000F0u /* udf */, 0xF1010000u /* setend */}) {
        DirectProgramFixture fixture;
        // The acceptable first word moves the refused one to 0x00100004, which shows that the
        // message names the instruction and not the start of its block.
        fixture.words = {MOV_R0_1, raw};
        fixture.function(PROGRAM_BASE, {fixture.block(PROGRAM_BASE, PROGRAM_BASE + 8)});
        TemporaryDirectory directory;
        const ProgramFiles files = fixture.write(directory.path());
        EXPECT_EQ(refusal([&] { load_direct_program(files.program, files.selection, files.code); }),
                  "instruction 0x00100004 is outside the direct AOT closure")
            << std::hex << raw;
    }
}

// Two functions over eight words: f0 at the base (blocks 0, 1), f1 at +0x10.
DirectProgramFixture two_functions() {
    DirectProgramFixture fixture;
    // By word index: 0 and 1 form the first block, 2 the second, 4 and 5 the third. Word 3 belongs
    // to no block, and 6 and 7 at +0x18 are left for the external function of a later test. The
    // code ends at 0x00100020, which the out-of-range case depends on.
    fixture.words = {MOV_R0_1, MOV_R0_1, BX_LR, BX_LR, MOV_R0_1, BX_LR, MOV_R0_1, BX_LR};
    const int first = fixture.block(PROGRAM_BASE, PROGRAM_BASE + 8);
    const int second = fixture.block(PROGRAM_BASE + 8, PROGRAM_BASE + 12);
    const int third = fixture.block(PROGRAM_BASE + 0x10, PROGRAM_BASE + 0x18);
    // Blocks are referred to by the ids that block() returned, so they have to be created before
    // the function. The returned record can still be edited, which is how the name gets in.
    fixture.function(PROGRAM_BASE, {first, second})["name"] = "first";
    fixture.function(PROGRAM_BASE + 0x10, {third})["name"] = "second";
    return fixture;
}

TEST(DirectProgram, RefusesAnOpenOrBrokenClosure) {
    struct Case {
        const char* expected;
        // Changes the fixture before it is written, so the documents on disk are produced from the
        // damaged state.
        std::function<void(DirectProgramFixture&)> damage;
        // Changes the written documents instead. The format and the code digest are edited here,
        // after write(), so the code file itself stays as it was.
        std::function<void(json& program, json& selection)> edit_documents;
    };
    // One defect per case, so each message has a single cause. The flag closed_static_cfg must be
    // the boolean true: the integer 1 is refused. The three bad intervals are an empty one (end
    // equals start), one of 6 bytes, which is no whole number of instructions, and one that starts
    // before the code. An end of +0x24 is well formed but runs past the eight words, so the first
    // absent instruction, 0x00100020, is named.
    const Case cases[] = {
        {"unsupported structural AOT program", {}, [](json& program, json&) { program["format"] = "other"; }},
        {"unsupported whole-AOT function selection", {}, [](json&, json& selection) { selection.erase("format"); }},
        {"code.bin does not match the structural AOT program", {},
         [](json& program, json&) { program["code_sha256"] = std::string(64, '0'); }},
        {"code.bin does not match the structural AOT program", {},
         [](json& program, json&) { program.erase("code_sha256"); }},
        {"selected function 0x00100010 has no closed structural CFG",
         [](DirectProgramFixture& f) { f.functions[1]["closed_static_cfg"] = 1; }, {}},
        {"selected function 0x00100020 has no closed structural CFG",
         [](DirectProgramFixture& f) { f.selected.push_back({{"entry", PROGRAM_BASE + 0x20}}); }, {}},
        {"call from 0x00100000 escapes the selected closure",
         [](DirectProgramFixture& f) { f.functions[0]["direct_calls"] = {{{"site", PROGRAM_BASE}, {"target", 0x00100040}}}; },
         {}},
        {"function 0x00100010 references a missing block",
         [](DirectProgramFixture& f) { f.functions[1]["blocks"] = {7}; }, {}},
        {"invalid block interval at 0x00100010",
         [](DirectProgramFixture& f) { f.blocks[2]["end_pc"] = PROGRAM_BASE + 0x10; }, {}},
        {"invalid block interval at 0x00100010",
         [](DirectProgramFixture& f) { f.blocks[2]["end_pc"] = PROGRAM_BASE + 0x16; }, {}},
        {"invalid block interval at 0x000FFFFC",
         [](DirectProgramFixture& f) { f.blocks[2]["pc"] = PROGRAM_BASE - 4; }, {}},
        {"instruction 0x00100020 is outside code.bin",
         [](DirectProgramFixture& f) { f.blocks[2]["end_pc"] = PROGRAM_BASE + 0x24; }, {}},
        {"direct AOT closure is empty", [](DirectProgramFixture& f) { f.selected = json::array(); }, {}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.expected);
        DirectProgramFixture fixture = two_functions();
        // An empty std::function throws when called, so the unused hook of a case has to be
        // skipped. The same holds for edit_documents.
        if (item.damage) {
            item.damage(fixture);
        }
        TemporaryDirectory directory;
        const ProgramFiles files = fixture.write(directory.path());
        // Both documents are read and written back even if a case touches one of them; the
        // untouched one keeps its content, so it cannot cause the refusal.
        if (item.edit_documents) {
            json program = load_json_object(files.program);
            json selection = load_json_object(files.selection);
            item.edit_documents(program, selection);
            atomic_write_json(files.program, program);
            atomic_write_json(files.selection, selection);
        }
        EXPECT_EQ(refusal([&] { load_direct_program(files.program, files.selection, files.code); }), item.expected);
    }
}

TEST(DirectProgram, RefusesDocumentsWithoutTheirIntegerMembers) {
    DirectProgramFixture fixture = two_functions();
    // A string that looks like a number is not converted. The message names the missing kind of
    // member rather than an address, as no usable pc exists to report.
    fixture.blocks[0]["pc"] = "0x100000";
    TemporaryDirectory directory;
    const ProgramFiles files = fixture.write(directory.path());
    EXPECT_EQ(refusal([&] { load_direct_program(files.program, files.selection, files.code); }),
              "structural AOT block lacks an integer pc");
}

TEST(DirectProgram, CallsIntoExternalFunctionsStayOutOfTheBuild) {
    DirectProgramFixture fixture = two_functions();
    // The target is a function outside the selection. The same kind of call to 0x00100040 is
    // refused in the closure test; here the entry in the external list is what makes it
    // acceptable.
    fixture.functions[0]["direct_calls"] = {{{"site", PROGRAM_BASE}, {"target", PROGRAM_BASE + 0x18}}};
    fixture.function(PROGRAM_BASE + 0x18, {fixture.block(PROGRAM_BASE + 0x18, PROGRAM_BASE + 0x20)}, false);
    fixture.external.push_back({{"entry", PROGRAM_BASE + 0x18}});
    TemporaryDirectory directory;
    const ProgramFiles files = fixture.write(directory.path());
    const DirectProgram program = load_direct_program(files.program, files.selection, files.code);
    ASSERT_EQ(program.functions.size(), 2u);
    EXPECT_EQ(program.functions[0].name, "first");
    EXPECT_EQ(program.functions[1].entry, PROGRAM_BASE + 0x10);
    // The external entry at +0x18 has no dispatch pc, so the plugin does not claim to handle it
    // and a flow to it goes back to the caller.
    EXPECT_EQ(program.dispatch_pcs, (std::vector<std::uint32_t>{PROGRAM_BASE, PROGRAM_BASE + 8, PROGRAM_BASE + 0x10}));
}

TEST(DirectProgram, ASharedBlockBelongsToTheFirstFunctionUnlessItIsAnotherEntry) {
    DirectProgramFixture fixture;
    fixture.words = {MOV_R0_1, MOV_R0_1, BX_LR, MOV_R0_1, BX_LR};
    // Blocks and functions are created out of address order on purpose of the check: sorted
    // results must come from the loader, not from the order in the documents.
    const int head_low = fixture.block(PROGRAM_BASE + 0x0C, PROGRAM_BASE + 0x10);
    const int shared = fixture.block(PROGRAM_BASE + 0x08, PROGRAM_BASE + 0x0C);
    const int entry_block = fixture.block(PROGRAM_BASE, PROGRAM_BASE + 0x08);
    const int tail = fixture.block(PROGRAM_BASE + 0x10, PROGRAM_BASE + 0x14);
    // Selected in reverse; the later function's blocks include the earlier
    // function's entry and a block both share.
    fixture.function(PROGRAM_BASE + 0x0C, {head_low, shared, tail});
    fixture.function(PROGRAM_BASE, {entry_block, shared});
    TemporaryDirectory directory;
    const ProgramFiles files = fixture.write(directory.path());
    const DirectProgram program = load_direct_program(files.program, files.selection, files.code);
    ASSERT_EQ(program.functions.size(), 2u);
    EXPECT_EQ(program.functions[0].entry, PROGRAM_BASE);
    EXPECT_EQ(program.dispatch_pcs, (std::vector<std::uint32_t>{PROGRAM_BASE, PROGRAM_BASE + 8, PROGRAM_BASE + 0x0C,
                                                                 PROGRAM_BASE + 0x10}));
    // Function 0 starts at the base and function 1 at +0x0C. The base belongs to 0; +0x08 is in
    // both and goes to 0, the first in entry order; +0x0C is the entry of 1; +0x10 is held by 1
    // alone. That gives 0, 0, 1, 1.
    EXPECT_EQ(program.dispatch_owners, (std::vector<std::uint32_t>{0, 0, 1, 1}));
    // The shared block stands in the switch of both functions.
    EXPECT_EQ(program.functions[1].blocks.at(1).pc, PROGRAM_BASE + 8);
}

// One block at the entry with a chosen number of operations. That number is the function's weight
// for sharding. The shared name "f" does no harm, because symbols in the IR are built from the
// entry.
DirectFunction synthetic(std::uint32_t entry, std::size_t operations) {
    DirectFunction function{entry, "f", {{entry, std::vector<PackedOperation>(operations, {MOV_R0_1, 0x2E00})}}};
    return function;
}

// The result holds positions in the input vector, not entries. In the trace below a shard costs
// its present load, plus 1 if it is not the preferred one, and the lowest number wins a tie.
// Placement depends on entries and operation counts but not on the words, so changing an
// instruction in place leaves a function in its shard.
TEST(DirectSharding, PlacesHeavyFunctionsFirstAndPrefersEachEntrysOwnShard) {
    // Preferred shards of 4, from the entries: 0x100000 -> 3, 0x100004 -> 2,
    // 0x100008 -> 0, 0x10000C -> 3, 0x100010 -> 1.
    const std::vector<DirectFunction> functions = {synthetic(0x100000, 5), synthetic(0x100004, 1),
                                                   synthetic(0x100008, 1), synthetic(0x10000C, 3),
                                                   synthetic(0x100010, 1)};
    // 0x100000 (weight 5) takes shard 3; 0x10000C (3) prefers 3 too, but
    // 5 + 0 loses to 0 + 1 of the lowest empty shard, 0. Weight 1, by entry:
    // 0x100004 -> 2, 0x100008 prefers 0 (3 + 0) and goes to 1 (0 + 1),
    // 0x100010 -> its own 1 (1 + 0) rather than 2 (1 + 1).
    EXPECT_EQ(shard_functions(functions, 4), (std::vector<std::vector<std::size_t>>{{3}, {2, 4}, {1}, {0}}));
    // More shards than functions leaves empty shards.
    EXPECT_EQ(shard_functions({synthetic(0x100000, 1)}, 3), (std::vector<std::vector<std::size_t>>{{}, {}, {0}}));
}

TEST(DirectIr, RendersAFunctionShardExactly) {
    // Two blocks are the least that shows how the parts repeat: each adds a switch case, an edge
    // into the phi and its own continue label. The value 4294967295 must be printed unsigned,
    // although LLVM would also read it as -1.
    const DirectFunction function{
        0x00100000, "f", {{0x00100000, {{MOV_R0_1, 11776}}}, {0x00100004, {{1, 2}, {4294967295u, 4}}}}};
    // The text is compared byte for byte because object keys hash it: even a changed space makes
    // cached objects unusable. In the loop, the kind is compared with ule, so 255 ends the
    // function; a signed compare would take it for -1 and continue. The flow slot is allocated
    // once in the entry block, as an alloca inside the loop would grow the stack with each pass.
    // The output is written on the two exits only.
    EXPECT_EQ(render_function_shard({&function}), R"(; Velmora direct AOT function shard
target triple = "x86_64-pc-windows-msvc"

%velmora.Flow = type { i8, i32, i32 }
%velmora.PackedOp = type { i32, i32 }

@ops_00100000_00100000 = private constant [1 x %velmora.PackedOp] [%velmora.PackedOp { i32 3818913793, i32 11776 }], align 4
@ops_00100000_00100004 = private constant [2 x %velmora.PackedOp] [%velmora.PackedOp { i32 1, i32 2 }, %velmora.PackedOp { i32 4294967295, i32 4 }], align 4

define void @velmora_aot_function_00100000(ptr %output, ptr %frame, ptr %context, i32 %entry_pc, ptr %execute_block) {
entry:
  %flow = alloca %velmora.Flow, align 4
  br label %dispatch

dispatch:
  %pc = phi i32 [ %entry_pc, %entry ], [ %next_0, %continue_0 ], [ %next_1, %continue_1 ]
  switch i32 %pc, label %unknown [
    i32 1048576, label %block_0
    i32 1048580, label %block_1
  ]

block_0:
  call void %execute_block(ptr %flow, ptr %frame, ptr %context, i32 1048576, ptr @ops_00100000_00100000, i32 1)
  %kind_ptr_0 = getelementptr %velmora.Flow, ptr %flow, i32 0, i32 0
  %kind_0 = load i8, ptr %kind_ptr_0, align 4
  %continues_0 = icmp ule i8 %kind_0, 1
  br i1 %continues_0, label %continue_0, label %done

continue_0:
  %pc_ptr_0 = getelementptr %velmora.Flow, ptr %flow, i32 0, i32 1
  %next_0 = load i32, ptr %pc_ptr_0, align 4
  br label %dispatch

block_1:
  call void %execute_block(ptr %flow, ptr %frame, ptr %context, i32 1048580, ptr @ops_00100000_00100004, i32 2)
  %kind_ptr_1 = getelementptr %velmora.Flow, ptr %flow, i32 0, i32 0
  %kind_1 = load i8, ptr %kind_ptr_1, align 4
  %continues_1 = icmp ule i8 %kind_1, 1
  br i1 %continues_1, label %continue_1, label %done

continue_1:
  %pc_ptr_1 = getelementptr %velmora.Flow, ptr %flow, i32 0, i32 1
  %next_1 = load i32, ptr %pc_ptr_1, align 4
  br label %dispatch

done:
  %resolved = load %velmora.Flow, ptr %flow, align 4
  store %velmora.Flow %resolved, ptr %output, align 4
  ret void

unknown:
  %unknown_kind = getelementptr %velmora.Flow, ptr %output, i32 0, i32 0
  store i8 1, ptr %unknown_kind, align 4
  %unknown_pc = getelementptr %velmora.Flow, ptr %output, i32 0, i32 1
  store i32 %pc, ptr %unknown_pc, align 4
  %unknown_detail = getelementptr %velmora.Flow, ptr %output, i32 0, i32 2
  store i32 0, ptr %unknown_detail, align 4
  ret void
}
)");
    // A shard without functions still renders as a valid module with the target and the types, so
    // it goes through the same compile and link steps as the others.
    EXPECT_EQ(render_function_shard({}), R"(; Velmora direct AOT function shard
target triple = "x86_64-pc-windows-msvc"

%velmora.Flow = type { i8, i32, i32 }
%velmora.PackedOp = type { i32, i32 }
)");
}

TEST(DirectIr, RendersTheRegistryExactly) {
    // The second entry lies above 0x80000000, which would turn negative if it were handled as a
    // signed number: it must appear as 3221225488 in the table and as c0000010, in lower case, in
    // the symbol.
    const std::vector<DirectFunction> functions = {synthetic(0x00100000, 1), synthetic(0xC0000010, 1)};
    // The registry declares the functions and stores only their addresses and the dispatch table,
    // no instruction words. Changing a word in place therefore leaves this text, and the object
    // compiled from it, as they are. The symbols must match those of the function shards exactly,
    // or the link fails.
    EXPECT_EQ(render_registry(functions, {0x00100000, 0x00100004, 0xC0000010}, {0, 0, 1}),
              R"(; Velmora direct AOT registry
target triple = "x86_64-pc-windows-msvc"

%velmora.Program = type { i32, i32, ptr, ptr, i64, ptr, i64 }
declare void @velmora_aot_function_00100000(ptr, ptr, ptr, i32, ptr)
declare void @velmora_aot_function_c0000010(ptr, ptr, ptr, i32, ptr)

@dispatch_pcs = private constant [3 x i32] [i32 1048576, i32 1048580, i32 3221225488], align 4
@dispatch_owners = private constant [3 x i32] [i32 0, i32 0, i32 1], align 4
@functions = private constant [2 x ptr] [ptr @velmora_aot_function_00100000, ptr @velmora_aot_function_c0000010], align 8
@program = private constant %velmora.Program { i32 1, i32 48, ptr @dispatch_pcs, ptr @dispatch_owners, i64 3, ptr @functions, i64 2 }, align 8

define dllexport ptr @velmora_title_aot_query(i32 %requested_abi) {
  %supported = icmp eq i32 %requested_abi, 1
  %result = select i1 %supported, ptr @program, ptr null
  ret ptr %result
}

define dllexport ptr @velmora_title_whole_aot_query(i32 %requested_abi) {
  ret ptr null
}
)");
}

// ---- builds with the real tools ------------------------------------------------

std::string raw_digest(const std::string& hex) {
    // Turns two hex digits into one byte, so a SHA-256 of 64 digits becomes 32 bytes. The input
    // must have an even length; stoi throws on characters that are not hex.
    std::string raw;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return raw;
}

// The build's tools behind wrappers that log every run (one line each) and
// can be told to fail on one IR file.
class DirectBuild : public ::testing::Test {
protected:
    void SetUp() override {
        // The documents go into the temporary directory under a fixed name, so a test can write an
        // edited program over them and keep the same paths in its requests.
        files = two_functions().write(directory / "program");
        write_tool(llc, VORNAK_LLC);
        write_tool(linker, VORNAK_LLD_LINK);
    }

    // The wrapper's bytes stay the same for a test, so its hash (part of
    // every key) does too; the failure switch is a file it looks for.
    void write_tool(const fs::path& path, const char* real) {
        // The arguments are logged before the failure check, so a run that is made to fail still
        // counts as a run. The check compares the base name of each argument with the files in the
        // fail directory; on a match it exits with 3, otherwise exec replaces the shell by the
        // real tool with its arguments unchanged. The blanks around "boom" must be gone from the
        // reported message.
        write_file(path, "#!/bin/sh\n"
                         "echo \"$*\" >> '" + log.string() + "'\n"
                         "for argument; do\n"
                         "  if [ -f \"" + (directory / "fail").string() + "/$(basename -- \"$argument\")\" ]; then\n"
                         "    echo '  boom  ' >&2; exit 3\n"
                         "  fi\n"
                         "done\n"
                         "exec '" + std::string(real) + "' \"$@\"\n");
        // The file needs the execute permission, or the build could not start it as a tool.
        fs::permissions(path, fs::perms::owner_all);
    }

    // The name is a base name such as shard_001.ll, without a directory. The content is
    // irrelevant, as the wrapper only tests whether the file exists.
    void fail_on(const std::string& name) { write_file(directory / "fail" / name, ""); }

    DirectAotRequest request(int shards = 2, int jobs = 2) const {
        // The members are filled by position, so their order in the request must match. The
        // toolchain receives just its two tools here and keeps its default profile.
        DirectAotRequest built{files.program, files.selection, files.code, directory / "cache",
                               {llc, linker}, shards, jobs, fs::path(VORNAK_PACKAGE_DIR) / "distribution"};
        return built;
    }

    // The logged runs since the last call.
    std::vector<std::string> runs() {
        std::vector<std::string> lines;
        // With no log there was no run, and the empty vector says so. The file is removed after
        // reading, so a test has to call this once before the step it wants to observe, if earlier
        // builds are not to count.
        if (fs::exists(log)) {
            std::istringstream text(read_file(log));
            for (std::string line; std::getline(text, line);) {
                lines.push_back(line);
            }
            fs::remove(log);
        }
        return lines;
    }

    std::size_t compilations(const std::vector<std::string>& lines) const {
        // Compilations are told from the link by their first argument; the link's line starts with
        // /dll instead.
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("--filetype=obj");
        }));
    }

    // Declared first because the initialisers of the paths below use it, and members are
    // initialised in this order.
    TemporaryDirectory directory;
    ProgramFiles files;
    fs::path llc = directory / "tools" / "llc";
    fs::path linker = directory / "tools" / "lld-link";
    fs::path log = directory / "runs.log";
};

TEST_F(DirectBuild, BuildsAPluginWithExactlyTheTwoQueriesAndReusesIt) {
    const ordered_json built = build_direct_aot_plugin(request());
    EXPECT_EQ(built["status"], "built");
    EXPECT_EQ(built["format"], "velmora_direct_aot_plugin_v1");
    EXPECT_EQ(built["backend"], "llvm_direct_aot_plugin");
    EXPECT_EQ(built["profile"], "x86_64-windows-llvm-direct-aot-v1");
    EXPECT_EQ(built["functions"], 2);
    EXPECT_EQ(built["dispatch_entries"], 3);
    EXPECT_EQ(built["shards"], 2);
    // Two function shards and the registry make three objects; the same extra one appears in the
    // other counts of this class.
    EXPECT_EQ(built["objects_compiled"], 3);
    EXPECT_EQ(built["objects_reused"], 0);
    // The cache key names the entry's directory, which holds the plugin and the ir and objects
    // directories.
    const fs::path entry = directory / "cache" / built["cache_key"].get<std::string>();
    const fs::path plugin = built["plugin"].get<std::string>();
    EXPECT_EQ(plugin, entry / "velmora_title_aot.dll");
    EXPECT_EQ(built["plugin_sha256"], sha256_file(plugin));
    EXPECT_EQ(built["plugin_bytes"], fs::file_size(plugin));
    EXPECT_EQ(built["code_sha256"], sha256_file(files.code));
    EXPECT_EQ(built["program_sha256"], sha256_file(files.program));
    // ordered_json keeps the order of insertion, so this pins the order of the members as well as
    // their names.
    std::vector<std::string> keys;
    for (const auto& item : built.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "status", "backend", "profile", "toolchain_identity_sha256",
                                              "translator_identity_sha256", "cache_key", "plugin", "plugin_sha256",
                                              "plugin_bytes", "program_sha256", "code_sha256", "functions",
                                              "dispatch_entries", "shards", "objects_compiled", "objects_reused",
                                              "elapsed_seconds"}));

    // With two jobs the compilations may be logged in either order, so only their number is
    // tested. The link needs their objects and is therefore the last line.
    const std::vector<std::string> lines = runs();
    EXPECT_EQ(compilations(lines), 3u);
    // The back-reference demands that the output and the response file lie in the same temporary
    // link directory. The random part may vary, while the rest of the line, including the order of
    // the options, must match in full.
    EXPECT_TRUE(std::regex_match(
        lines.back(), std::regex("/dll /noentry /nodefaultlib /machine:x64 /opt:ref /opt:icf /Brepro "
                                 "/export:velmora_title_aot_query /export:velmora_title_whole_aot_query "
                                 "/out:(\\.link-[0-9a-f]+)/velmora_title_aot\\.dll @\\1/objects\\.rsp")))
        << lines.back();
    // The stamp: the object key over the IR bytes, the raw llc digest and the triple.
    EXPECT_EQ(read_file(entry / "objects" / "shard_000.json"),
              "{\n  \"cache_key\": \"" +
                  sha256_bytes(read_file(entry / "ir" / "shard_000.ll") + raw_digest(sha256_file(llc)) +
                               "x86_64-pc-windows-msvc") +
                  "\",\n  \"sha256\": \"" + sha256_file(entry / "objects" / "shard_000.obj") + "\"\n}\n");

    const testing::ProcessResult exports = testing::run_process(VORNAK_LLVM_READOBJ, {"--coff-exports", plugin.string()});
    ASSERT_EQ(exports.exit_status, 0) << exports.err;
    std::vector<std::string> names;
    std::istringstream text(exports.out);
    for (std::string line; std::getline(text, line);) {
        if (const std::size_t at = line.find("Name: "); at != std::string::npos) {
            names.push_back(line.substr(at + 6));
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"velmora_title_aot_query", "velmora_title_whole_aot_query"}));
    for (const fs::directory_entry& item : fs::directory_iterator(entry)) {
        EXPECT_FALSE(item.path().filename().string().starts_with(".link-")) << "the link directory is removed";
    }

    // Identical inputs reuse the plugin without any tool, also with another
    // job count, and report the counts of the build that made it.
    ordered_json reused = build_direct_aot_plugin(request(2, 1));
    EXPECT_EQ(reused["status"], "reused");
    EXPECT_EQ(reused["objects_compiled"], 3);
    EXPECT_EQ(reused["plugin"], built["plugin"]);
    // The log was emptied after the first build, so an empty result means that neither tool was
    // started for the reuse.
    EXPECT_TRUE(runs().empty());
    // Another shard count is another entry.
    const ordered_json other = build_direct_aot_plugin(request(3, 2));
    EXPECT_EQ(other["status"], "built");
    EXPECT_NE(other["cache_key"], built["cache_key"]);
    // The second entry stands beside the first: building with another shard count does not remove
    // the older plugin.
    EXPECT_TRUE(fs::exists(plugin));
}

TEST_F(DirectBuild, RebuildsOnlyWhatWasDamaged) {
    const ordered_json built = build_direct_aot_plugin(request());
    const fs::path entry = directory / "cache" / built["cache_key"].get<std::string>();
    // Drops the lines of the first build, so the next count holds the repair alone.
    runs();

    // The key depends on the inputs, not on the outputs, so the damaged plugin stays in the same
    // entry. It is replaced by linking the three intact objects again.
    write_file(entry / "velmora_title_aot.dll", "damaged");
    ordered_json rebuilt = build_direct_aot_plugin(request());
    EXPECT_EQ(rebuilt["status"], "built");
    EXPECT_EQ(rebuilt["cache_key"], built["cache_key"]);
    EXPECT_EQ(rebuilt["objects_compiled"], 0);
    EXPECT_EQ(rebuilt["objects_reused"], 3);
    EXPECT_EQ(rebuilt["plugin_sha256"], built["plugin_sha256"]) << "the link is reproducible (/Brepro)";
    std::vector<std::string> lines = runs();
    EXPECT_EQ(lines.size(), 1u) << "the link alone";

    write_file(entry / "objects" / "shard_001.obj", "damaged");
    // The plugin is damaged along with the object so that the request cannot be answered by
    // reusing it and has to go back to the objects.
    write_file(entry / "velmora_title_aot.dll", "damaged");
    rebuilt = build_direct_aot_plugin(request());
    EXPECT_EQ(rebuilt["objects_compiled"], 1);
    lines = runs();
    // Asserted before lines[0] is read. The one compilation comes before the link, so it is the
    // first line.
    ASSERT_EQ(compilations(lines), 1u);
    EXPECT_NE(lines[0].find("ir/shard_001.ll"), std::string::npos) << lines[0];
}

TEST_F(DirectBuild, AnEditedFunctionRecompilesOnlyItsShard) {
    const ordered_json built = build_direct_aot_plugin(request(4, 2));
    runs();
    DirectProgramFixture edited = two_functions();
    // Word 4 is at 0x00100010, the first instruction of the second function. The number of words
    // stays the same, so neither the block limits nor the weights used for sharding change.
    edited.words[4] = 0xE3A00002;  // mov r0, #2 in the second function
    files = edited.write(directory / "program");

    const ordered_json rebuilt = build_direct_aot_plugin(request(4, 2));
    // The changed program gives a new key and so a new entry, yet four of five objects are reused:
    // they are found by their own keys and not by the entry they were built for. The first
    // function's shard, the two empty ones and the registry have unchanged IR.
    EXPECT_NE(rebuilt["cache_key"], built["cache_key"]);
    EXPECT_EQ(rebuilt["objects_compiled"], 1);
    EXPECT_EQ(rebuilt["objects_reused"], 4);
    const std::vector<std::string> lines = runs();
    ASSERT_EQ(compilations(lines), 1u);
    const fs::path entry = directory / "cache" / rebuilt["cache_key"].get<std::string>();
    // 3818913794 is 0xE3A00002 in decimal, the way the operation words are written in the IR.
    EXPECT_NE(read_file(entry / "ir" / "shard_001.ll").find("i32 3818913794"), std::string::npos)
        << "the second function (0x00100010) prefers shard 1 of 4, and its edited word is there";
    EXPECT_NE(lines[0].find("ir/shard_001.ll"), std::string::npos) << lines[0];
}

TEST_F(DirectBuild, EmptyShardsAreCompiledAndLinkedToo) {
    const ordered_json built = build_direct_aot_plugin(request(5, 4));
    // Five shards and the registry. Each shard number has its object even if no function was
    // placed there, so the link sees the same set of files whatever the distribution.
    EXPECT_EQ(built["objects_compiled"], 6);
    const fs::path entry = directory / "cache" / built["cache_key"].get<std::string>();
    int empty = 0;
    for (int shard = 0; shard < 5; ++shard) {
        char name[32];
        std::snprintf(name, sizeof name, "shard_%03d", shard);
        EXPECT_TRUE(fs::is_regular_file(entry / "objects" / (std::string(name) + ".obj"))) << name;
        // The comparison adds 1 for each shard that equals the rendering without functions. Two
        // functions in separate shards of five leave three.
        empty += read_file(entry / "ir" / (std::string(name) + ".ll")) == render_function_shard({});
    }
    EXPECT_EQ(empty, 3);
}

TEST_F(DirectBuild, AFailedCompilationStartsNoNewWorkAndKeepsFinishedObjects) {
    // One job makes the order certain: shard_000 is finished when shard_001 fails. With more jobs,
    // other shards could already be running and the count of two would not hold.
    fail_on("shard_001.ll");
    EXPECT_EQ(refusal([&] { build_direct_aot_plugin(request(4, 1)); }),
              "compiling shard_001.ll failed with status 3: boom");
    std::vector<std::string> lines = runs();
    EXPECT_EQ(compilations(lines), 2u) << "shard_000, then the failing shard_001; nothing after it";

    // Removing the switch leaves the wrapper's bytes as they were, so the object key of shard_000
    // still holds and its object can be reused. Of the five objects, four remain to be compiled.
    fs::remove_all(directory / "fail");
    const ordered_json built = build_direct_aot_plugin(request(4, 1));
    EXPECT_EQ(built["objects_compiled"], 4);
    EXPECT_EQ(built["objects_reused"], 1);
}

TEST_F(DirectBuild, AFailedLinkLeavesNoPluginOrManifest) {
    fail_on("objects.rsp");  // the response file is the link's last argument
    EXPECT_EQ(refusal([&] { build_direct_aot_plugin(request()); }),
              "linking direct AOT plugin failed with status 3: boom");
    // The refused build returned no key, so the entries in the cache are searched one by one for a
    // plugin or a manifest that a later request could take for a finished build.
    for (const fs::directory_entry& entry : fs::directory_iterator(directory / "cache")) {
        EXPECT_FALSE(fs::exists(entry.path() / "velmora_title_aot.dll"));
        EXPECT_FALSE(fs::exists(entry.path() / "direct-aot.json"));
    }
}

TEST_F(DirectBuild, RefusesBadCountsProfilesAndMissingTools) {
    struct Case {
        // Applied to a fresh, valid request for each case, so a refusal can only come from the one
        // changed member.
        std::function<void(DirectAotRequest&)> change;
        std::string expected;
    };
    // The counts lie just outside their limits on either side: 0 and 513 shards, 0 and 33 jobs.
    // The llc case names an existing directory, which shows that it is not enough for the path to
    // exist. The last two cases capture the fixture because their paths, and so the messages,
    // depend on its temporary directory.
    const Case cases[] = {
        {[](DirectAotRequest& r) { r.shard_count = 0; }, "direct AOT shard count must be between 1 and 512"},
        {[](DirectAotRequest& r) { r.shard_count = 513; }, "direct AOT shard count must be between 1 and 512"},
        {[](DirectAotRequest& r) { r.jobs = 0; }, "direct AOT jobs must be between 1 and 32"},
        {[](DirectAotRequest& r) { r.jobs = 33; }, "direct AOT jobs must be between 1 and 32"},
        {[](DirectAotRequest& r) { r.toolchain.profile = "x86_64-windows-thinlto-release-v1"; },
         "unsupported direct AOT profile: x86_64-windows-thinlto-release-v1"},
        {[&](DirectAotRequest& r) { r.toolchain.llc = directory / "tools"; },
         "LLVM object compiler is unavailable: " + (directory / "tools").string()},
        {[&](DirectAotRequest& r) { r.toolchain.linker = directory / "missing"; },
         "LLVM COFF linker is unavailable: " + (directory / "missing").string()},
    };
    for (const Case& item : cases) {
        DirectAotRequest changed = request();
        item.change(changed);
        EXPECT_EQ(refusal([&] { build_direct_aot_plugin(changed); }), item.expected);
    }
    // Refusals come before any work: neither tool has been started by these requests.
    EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace vornak::aot
