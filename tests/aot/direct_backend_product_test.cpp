// The direct backend's product, proven by loading it: the demo title's
// plugin is built by the real backend with llc and lld-link, mapped by the
// test PE loader and called through its two exports. Its program record is
// compared with what the structural program says, its native functions are
// driven by scripted block executors, and the whole title runs through its
// native control flow with a Unicorn block executor to the same exit as the
// title run on Unicorn alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "aot/direct_backend.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "support/block_executor.h"
#include "support/demo_structural_program.h"
#include "support/demo_title_machine.h"
#include "support/direct_aot_abi.h"
#include "support/pe_image.h"
#include "support/process_runner.h"
#include "support/temporary_directory.h"

namespace vornak::testing {
namespace {

namespace fs = std::filesystem;

// Both directories come from macros, so the tests do not depend on the working directory. The
// first holds code.bin and the demo title, the second the function selection that names what goes
// into the plugin.
const fs::path DEMO_DIR = KELVO_DEMO_OUTPUT_DIR;
const fs::path TRANSLATOR_DIR = KELVO_PACKAGE_RUNTIME_DIR;
// The export test lists these two in this order, which is also their sorted order: the names first
// differ after "velmora_title_", where "a" comes before "w". A renamed export has to keep that
// order or the expected vector must change with it.
const char* const QUERY = "velmora_title_aot_query";
const char* const WHOLE_QUERY = "velmora_title_whole_aot_query";

// A function of the structural program as the plugin must present it.
struct ExpectedFunction {
    std::uint32_t entry = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;  // [pc, end_pc), in the program's order
};

// What the structural program and the selection say the plugin holds,
// worked out here from the documents alone.
struct Expected {
    std::vector<ExpectedFunction> functions;  // ascending entry
    // Parallel to dispatch_owners: the function that owns dispatch_pcs[i] is
    // functions[dispatch_owners[i]]. The two must stay equally long and in the same order.
    std::vector<std::uint32_t> dispatch_pcs;
    std::vector<std::uint32_t> dispatch_owners;
};

// Joins the two documents by block id and entry, then derives the dispatch table in two passes
// over the functions. A selected entry without a record, or a block id without a block, makes at()
// throw; product() turns that into its failure text instead of a wrong expectation.
Expected expected_program(const fs::path& program_path, const fs::path& selection_path)
{
    const json program = load_json_object(program_path);
    std::map<std::int64_t, std::pair<std::uint32_t, std::uint32_t>> blocks;
    for (const json& block : program.at("blocks"))
        blocks[block.at("id")] = {block.at("pc"), block.at("end_pc")};
    // The pointers refer into the program document above, which is const and outlives this map, so
    // they stay valid until the function returns.
    std::map<std::uint32_t, const json*> records;
    for (const json& function : program.at("functions"))
        records[function.at("entry")] = &function;

    Expected expected;
    const json selection = load_json_object(selection_path);
    // The set sorts the entries and drops duplicates. That order matters: position i here must be
    // slot i of the plugin's function table, and owners are stored as such positions.
    std::set<std::uint32_t> selected;
    for (const json& function : selection.at("functions"))
        selected.insert(function.at("entry").get<std::uint32_t>());
    for (std::uint32_t entry : selected) {
        ExpectedFunction function{entry, {}};
        for (const json& id : records.at(entry)->at("blocks"))
            function.blocks.push_back(blocks.at(id));
        expected.functions.push_back(std::move(function));
    }
    // Entries belong to their functions; any other block pc to the first
    // function in entry order that holds it.
    std::map<std::uint32_t, std::uint32_t> owners;
    // Entries are claimed before other blocks are looked at. If function 0 at 0x00100000 also held
    // a block at 0x0010000C and function 1 started there, the pc would go to 1; a single combined
    // pass would have given it to 0.
    for (std::uint32_t i = 0; i < expected.functions.size(); ++i)
        owners[expected.functions[i].entry] = i;
    for (std::uint32_t i = 0; i < expected.functions.size(); ++i) {
        // emplace leaves an existing key alone, so a block shared by functions 0 and 1 stays with
        // 0, and no entry claimed above is displaced.
        for (const auto& block : expected.functions[i].blocks)
            owners.emplace(block.first, i);
    }
    // Walking the map yields ascending pcs without repeats, the same shape the plugin's table is
    // tested for.
    for (const auto& [pc, owner] : owners) {
        expected.dispatch_pcs.push_back(pc);
        expected.dispatch_owners.push_back(owner);
    }
    return expected;
}

// The demo title's plugin, built once for all tests of this file.
struct Product {
    // The directory must outlive the build because a later test hands the plugin file to
    // llvm-readobj. As the first member it is also destroyed last, after the mapped image.
    std::unique_ptr<TemporaryDirectory> work = std::make_unique<TemporaryDirectory>();
    std::string failure;
    ordered_json result;
    fs::path plugin_path;
    // Stays null when the build or the load throws, so failure has to be tested before this is
    // dereferenced. REQUIRE_PRODUCT does it in that order.
    std::unique_ptr<PeImage> plugin;
    Expected expected;
    std::string code;
};

// The local static is initialised on the first call and shared afterwards, so the tools run once
// however many tests ask. Callers get a const reference and cannot disturb each other through it.
const Product& product()
{
    static const std::unique_ptr<Product> built = [] {
        auto product = std::make_unique<Product>();
        // An exception leaving this initialiser would leave the static unset, and the next test
        // would start the whole build again. Caught here, one failed build is remembered and
        // reported by each test that needs the product.
        try {
            const fs::path program = write_demo_structural_program(DEMO_DIR, TRANSLATOR_DIR, product->work->path());
            const fs::path selection = TRANSLATOR_DIR / "whole_aot_functions.json";
            aot::DirectAotRequest request;
            request.program_path = program;
            request.selection_path = selection;
            request.code_path = DEMO_DIR / "code.bin";
            request.cache_root = *product->work / "cache";
            request.toolchain.llc = VORNAK_PACKAGE_LLC;
            request.toolchain.linker = VORNAK_PACKAGE_LLD_LINK;
            request.shard_count = 4;  // calls and returns cross between objects
            request.jobs = 4;
            request.distribution_root = VORNAK_SOURCE_DISTRIBUTION_DIR;
            product->result = aot::build_direct_aot_plugin(request);
            product->plugin_path = product->result.at("plugin").get<std::string>();
            product->plugin = std::make_unique<PeImage>(PeImage::load(read_file_bytes(product->plugin_path)));
            product->expected = expected_program(program, selection);
            product->code = read_file_bytes(DEMO_DIR / "code.bin");
        } catch (const std::exception& error) {
            product->failure = std::string("the demo title's direct plugin could not be built and loaded: ") +
                               error.what();
        }
        return product;
    }();
    return *built;
}

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in and has
// to leave the test body itself. The call is qualified since the new variable named product
// already hides the function in its own initialiser.
#define REQUIRE_PRODUCT()                                    \
    const Product& product = ::vornak::testing::product();   \
    ASSERT_TRUE(product.failure.empty()) << product.failure; \
    const PeImage& plugin = *product.plugin

const Program* query(const PeImage& plugin, std::uint32_t abi)
{
    return static_cast<const Program*>(plugin.call<const void*, std::uint32_t>(QUERY, abi));
}

// Compares integers, since ordering pointers to unrelated objects has no dependable meaning in
// C++. The upper bound is exclusive: base + size is the first address past the image.
bool inside(const PeImage& plugin, const void* address)
{
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return at >= plugin.base() && at < plugin.base() + plugin.size();
}

// Byte 0 of code.bin sits at guest address 0x00100000, so 0x00100008 reads bytes 8 to 11. The
// address must have four bytes in the file. memcpy avoids an unaligned read and takes the bytes in
// host order.
std::uint32_t guest_word(const std::string& code, std::uint32_t address)
{
    std::uint32_t word = 0;
    std::memcpy(&word, code.data() + (address - 0x00100000), 4);
    return word;
}

TEST(DirectBackendProduct, PluginExportsExactlyTheTwoQueries)
{
    REQUIRE_PRODUCT();
    EXPECT_EQ(product.result.at("status"), "built");
    const std::vector<std::string> expected = {QUERY, WHOLE_QUERY};
    EXPECT_EQ(plugin.export_names(), expected);

    // A second reading of the export table by llvm-readobj, so a mistake in the test's own loader
    // cannot hide a missing or extra export.
    ProcessResult readobj = run_process(VORNAK_LLVM_READOBJ, {"--coff-exports", product.plugin_path.string()});
    ASSERT_EQ(readobj.exit_status, 0) << readobj.err;
    std::vector<std::string> listed;
    std::istringstream lines(readobj.out);
    std::string line;
    while (std::getline(lines, line)) {
        // The two leading spaces are part of the match, which is eight characters long; the rest
        // of the line from at + 8 is the export's name.
        if (auto at = line.find("  Name: "); at != std::string::npos)
            listed.push_back(line.substr(at + 8));
    }
    EXPECT_EQ(listed, expected) << readobj.out;
}

TEST(DirectBackendProduct, QueryOneReturnsTheProgramRecordOthersReturnNull)
{
    REQUIRE_PRODUCT();
    const Program* program = query(plugin, 1);
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(inside(plugin, program));
    EXPECT_EQ(program->abi_version, 1u);
    // Two 32-bit fields, two pointers, a 64-bit count, a pointer and another 64-bit count: 4 + 4 +
    // 8 + 8 + 8 + 8 + 8 = 48 bytes. A new field changes this number and the layout both sides rely
    // on.
    EXPECT_EQ(program->record_size, 48u);

    const Expected& expected = product.expected;
    // The count is asserted first because the vectors below are built from raw pointer and count;
    // a wrong count would read past the tables.
    ASSERT_EQ(program->dispatch_count, expected.dispatch_pcs.size());
    ASSERT_TRUE(inside(plugin, program->dispatch_pcs) && inside(plugin, program->dispatch_owners));
    const std::vector<std::uint32_t> pcs(program->dispatch_pcs, program->dispatch_pcs + program->dispatch_count);
    const std::vector<std::uint32_t> owners(program->dispatch_owners,
                                            program->dispatch_owners + program->dispatch_count);
    EXPECT_TRUE(std::is_sorted(pcs.begin(), pcs.end()) && std::adjacent_find(pcs.begin(), pcs.end()) == pcs.end());
    EXPECT_EQ(pcs, expected.dispatch_pcs);
    EXPECT_EQ(owners, expected.dispatch_owners);
    EXPECT_EQ(product.result.at("dispatch_entries"), expected.dispatch_pcs.size());

    ASSERT_EQ(program->function_count, expected.functions.size());
    EXPECT_EQ(product.result.at("functions"), expected.functions.size());
    ASSERT_TRUE(inside(plugin, program->functions));
    for (std::uint64_t i = 0; i < program->function_count; ++i)
        EXPECT_TRUE(inside(plugin, reinterpret_cast<const void*>(program->functions[i]))) << i;

    // Version 0, the next version and the largest value show that the query wants an exact match,
    // not a minimum or a maximum.
    for (std::uint32_t abi : {0u, 2u, 0xFFFFFFFFu})
        EXPECT_EQ(query(plugin, abi), nullptr) << abi;
    // The second export answers null even for version 1, which the first one accepts.
    for (std::uint32_t abi : {0u, 1u, 2u})
        EXPECT_EQ((plugin.call<const void*, std::uint32_t>(WHOLE_QUERY, abi)), nullptr) << abi;
}

// --- Scripted block executors. ---

struct ExecutorCall {
    std::uint32_t pc;
    std::vector<PackedOp> operations;
};

// Records every call and answers from a script; a call past the script's
// end answers a kind that ends the function.
struct Script {
    const void* frame;
    std::vector<Flow> answers;
    std::vector<ExecutorCall> calls;
    std::string failure;
};

// Larger than 1, so a native function that asks for one block too many stops instead of looping,
// and the surplus shows both in the flow kind and in the recorded calls.
constexpr std::uint8_t SCRIPT_EXHAUSTED = 0xEE;

__attribute__((ms_abi)) void scripted_executor(Flow* flow, void* frame, void* context, std::uint32_t pc,
                                               const PackedOp* operations, std::uint32_t count)
{
    // The context pointer is passed through the plugin untouched and is the only link back to the
    // script. The ms_abi attribute is needed because the plugin is Windows x64 code and passes
    // arguments by that convention, whatever the host's own is.
    auto* script = static_cast<Script*>(context);
    if (frame != script->frame)
        script->failure = "the frame pointer did not pass through unchanged";
    // The operations are copied, so the tests can compare them after the native function has
    // returned.
    script->calls.push_back({pc, std::vector<PackedOp>(operations, operations + count)});
    // This call is already in the list, so its index is size - 1: the first block takes
    // answers[0].
    const std::size_t step = script->calls.size() - 1;
    *flow = step < script->answers.size() ? script->answers[step] : Flow{SCRIPT_EXHAUSTED, pc, 0};
}

// Calls a native function with a script; the output starts as garbage so
// that a partly written record shows.
Flow call_scripted(NativeFunction function, std::uint32_t pc, Script& script)
{
    Flow output;
    std::memset(&output, 0xA5, sizeof output);
    // The cast only satisfies the signature: the scripted executor compares the frame address and
    // never reads or writes through it.
    function(&output, const_cast<void*>(script.frame), &script, pc, scripted_executor);
    return output;
}

TEST(DirectBackendProduct, EveryFunctionRunsEachOfItsBlocksWithTheGuestWords)
{
    REQUIRE_PRODUCT();
    const Program* program = query(plugin, 1);
    ASSERT_NE(program, nullptr);
    const Expected& expected = product.expected;
    ASSERT_EQ(program->function_count, expected.functions.size());
    int frame = 0;
    for (std::size_t i = 0; i < expected.functions.size(); ++i) {
        const ExpectedFunction& function = expected.functions[i];
        // Started at any of its blocks, a function hands exactly that block
        // to the executor and passes a final flow back unchanged.
        for (const auto& [pc, end_pc] : function.blocks) {
            // Kind 2 ends the function after one block. The changed pc (0x00100000 becomes
            // 0x5A4A5A5A) tells a flow passed back from one rebuilt from the block's pc, and the
            // index as detail ties the answer to this table slot.
            Script script{&frame, {{2, pc ^ 0x5A5A5A5Au, static_cast<std::uint32_t>(i)}}, {}, {}};
            const Flow output = call_scripted(program->functions[i], pc, script);
            EXPECT_TRUE(script.failure.empty()) << script.failure;
            EXPECT_EQ(output.kind, 2) << std::hex << function.entry << " " << pc;
            EXPECT_EQ(output.pc, pc ^ 0x5A5A5A5Au);
            EXPECT_EQ(output.detail, i);
            ASSERT_EQ(script.calls.size(), 1u) << std::hex << function.entry << " " << pc;
            EXPECT_EQ(script.calls[0].pc, pc);
            // Instructions are four bytes and the end is exclusive, so a block from pc to pc +
            // 0x0C must carry 3 operations. Asserted, because the loop then compares word by word.
            ASSERT_EQ(script.calls[0].operations.size(), (end_pc - pc) / 4) << std::hex << pc;
            for (std::uint32_t k = 0; k < script.calls[0].operations.size(); ++k)
                EXPECT_EQ(script.calls[0].operations[k].raw, guest_word(product.code, pc + 4 * k))
                    << std::hex << pc + 4 * k;
        }
    }
}

TEST(DirectBackendProduct, FlowKindsContinueEndOrReturnToTheCaller)
{
    REQUIRE_PRODUCT();
    const Program* program = query(plugin, 1);
    ASSERT_NE(program, nullptr);
    // The function with the most blocks, and another function's entry.
    const Expected& expected = product.expected;
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < expected.functions.size(); ++i) {
        if (expected.functions[i].blocks.size() > expected.functions[chosen].blocks.size())
            chosen = i;
    }
    const ExpectedFunction& function = expected.functions[chosen];
    const std::uint32_t entry = function.entry;
    std::vector<std::uint32_t> others;  // block pcs other than the entry
    for (const auto& block : function.blocks) {
        if (block.first != entry)
            others.push_back(block.first);
    }
    // Guards front() and back() on an empty list and makes the two pcs different places, without
    // which the continuation cases would not show a jump between blocks.
    ASSERT_GE(others.size(), 2u);
    const std::uint32_t second = others.front();
    const std::uint32_t last = others.back();
    // Any function but the chosen one will do. The next assertion rules out that its entry is also
    // a block of the chosen function, since the flow would then continue there instead of
    // returning.
    const std::uint32_t foreign = expected.functions[chosen == 0 ? 1 : 0].entry;
    ASSERT_EQ(std::count(others.begin(), others.end(), foreign), 0);
    const NativeFunction native = program->functions[chosen];

    // Each executed block consumes one answer. In the first case the entry answers {0, last}, last
    // answers {1, second}, and second answers kind 7, which ends the run; the details 9 are
    // dropped on the way. When a pc is not in the function, the result is always kind 1, that pc
    // and detail 0, so the 99 of the foreign case is lost. entry + 2 lies inside an instruction
    // and matches no block.
    const struct {
        const char* name;
        std::uint32_t start;
        std::vector<Flow> answers;
        std::vector<std::uint32_t> executed;  // the pcs handed to the executor
        Flow output;
    } cases[] = {
        {"kinds 0 and 1 continue in the function", entry, {{0, last, 9}, {1, second, 9}, {7, 0x1234, 0xABCD}},
         {entry, last, second}, {7, 0x1234, 0xABCD}},
        {"back to the entry", entry, {{0, second, 0}, {0, entry, 0}, {3, 0, 0}}, {entry, second, entry}, {3, 0, 0}},
        {"larger kinds are handed back unchanged", second, {{255, 0xFFFFFFFF, 0xFFFFFFFF}}, {second},
         {255, 0xFFFFFFFF, 0xFFFFFFFF}},
        {"kind 2 with a pc of the function still ends it", entry, {{2, second, 1}}, {entry}, {2, second, 1}},
        {"a pc of another function returns to the caller", entry, {{0, foreign, 99}}, {entry}, {1, foreign, 0}},
        {"an unknown pc after kind 1 returns to the caller", last, {{1, 0xFFFFFFF0, 5}}, {last},
         {1, 0xFFFFFFF0, 0}},
        {"an unknown start runs nothing", entry + 2, {}, {}, {1, entry + 2, 0}},
    };
    int frame = 0;
    for (const auto& c : cases) {
        Script script{&frame, c.answers, {}, {}};
        const Flow output = call_scripted(native, c.start, script);
        EXPECT_TRUE(script.failure.empty()) << c.name << ": " << script.failure;
        std::vector<std::uint32_t> executed;
        for (const ExecutorCall& call : script.calls)
            executed.push_back(call.pc);
        EXPECT_EQ(executed, c.executed) << c.name;
        EXPECT_EQ(output.kind, c.output.kind) << c.name;
        EXPECT_EQ(output.pc, c.output.pc) << c.name;
        EXPECT_EQ(output.detail, c.output.detail) << c.name;
    }
}

// --- The whole title. ---

TitleRun run_on_unicorn_alone(const DemoInputs& inputs)
{
    // A machine of its own, so the reference leaves no memory or register state behind for the run
    // through the plugin.
    DemoTitleMachine machine(DEMO_DIR, inputs);
    // The zero is no time limit; the last argument stops a runaway guest after 50 million
    // instructions. Stopping at that count is not a Unicorn error, so the caller also asserts that
    // the title exited.
    if (uc_err status = uc_emu_start(machine.engine(), machine.entrypoint(), 0xFFFFFFFF, 0, 50'000'000))
        machine.fail(uc_strerror(status));
    return machine.run();
}

TEST(DirectBackendProduct, DemoTitleRunsThroughThePluginToTheExitOfTheUnicornRun)
{
    REQUIRE_PRODUCT();
    const Program* program = query(plugin, 1);
    ASSERT_NE(program, nullptr);
    // Memory mode 0 (64 MiB) and mode 6 (124 MiB) of an old and a new model.
    for (const DemoInputs& inputs : {DemoInputs{0x04000000, 0, 1}, DemoInputs{0x07C00000, 6, 2}}) {
        const TitleRun reference = run_on_unicorn_alone(inputs);
        ASSERT_TRUE(reference.exited && reference.failure.empty()) << reference.failure;

        DemoTitleMachine machine(DEMO_DIR, inputs);
        int frame = 0;
        // The engine and the callback both belong to the machine of this iteration, which
        // therefore has to be declared before the context and live through the run.
        UnicornBlockContext context{.engine = machine.engine(), .frame = &frame,
                                    .guest_ended = [&] { return machine.ended(); }};
        // The guest code still executes in Unicorn, one block per executor call, while the plugin
        // picks the next block. The bound further down wants more than two blocks per native call
        // on average: 100 calls need at least 201 blocks.
        const ProgramRun run =
            run_direct_program(*program, machine.entrypoint(), &frame, &context, execute_unicorn_block);
        EXPECT_EQ(run.flow.kind, FLOW_ENDED) << context.failure;
        EXPECT_TRUE(context.failure.empty()) << context.failure;
        const TitleRun& title = machine.run();
        ASSERT_TRUE(title.failure.empty()) << title.failure;
        ASSERT_TRUE(title.exited);
        EXPECT_EQ(title.result, reference.result);
        EXPECT_EQ(title.output, reference.output);
        // Blocks inside a function follow one another natively: the caller
        // dispatched far fewer times than blocks ran.
        EXPECT_LT(run.native_calls * 2, context.blocks) << run.native_calls << " calls for " << context.blocks;
        // The mode is part of the key because gtest keeps only the last value recorded under one
        // name, and the second run would overwrite the first.
        const std::string mode = "memory_mode_" + std::to_string(inputs.memory_mode);
        RecordProperty(mode + "_native_calls", std::to_string(run.native_calls));
        RecordProperty(mode + "_blocks", std::to_string(context.blocks));
    }
}

}  // namespace
}  // namespace vornak::testing
