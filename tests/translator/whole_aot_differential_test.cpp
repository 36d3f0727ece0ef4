// Differential test of the C++ generator: random valid A32 + VFPv2 blocks,
// generated to C++, compiled by clang++ into one shared object per batch and
// run natively, must leave registers, flags, FPSCR and memory exactly as
// Unicorn's ARM11 MPCore leaves them from the same initial state.
//
// The blocks (a32_block_fuzzer.cpp) hold data processing with every shifter
// form, multiplies, media and saturating instructions, loads and stores of
// every size and addressing mode into a scratch region, LDM/STM, exclusives
// and swaps, VFP arithmetic, compares, conversions and transfers from states
// full of NaNs, infinities and denormals under every rounding mode with
// flush-to-zero and default-NaN on and off, mode changes that keep the
// cumulative flags followed by runs of arithmetic and a read of FPSCR, MSR/MRS, the thread ID registers,
// pc-relative loads and conditional branches, all under random conditions.
// They never hold what the architecture leaves unpredictable (write-back
// with the base among the transferred registers, an unaligned address, the
// pc as a multiply or media operand) or what translated code does not run
// (privileged and exception-return forms, Thumb), and STREX follows its LDREX
// without a store in between (Unicorn compares the memory value; whether such
// a store clears the local monitor is implementation defined, and translated
// code checks the address only).
//
// KELVO_DIFFERENTIAL_BLOCKS overrides the block count (e.g. 1000000 by hand),
// KELVO_DIFFERENTIAL_SEED the fixed seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "a32_block_fuzzer.h"
#include "kelvo_pack/arm_decode.h"
#include "support/process_runner.h"
#include "support/temporary_directory.h"
#include "whole_aot_cpp.h"

#ifndef KELVO_DIFFERENTIAL_DEFAULT_BLOCKS
#define KELVO_DIFFERENTIAL_DEFAULT_BLOCKS 100000
#endif

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using vornak::testing::TemporaryDirectory;

constexpr std::uint32_t BLOCK_STRIDE = 0x100;
constexpr std::uint32_t BLOCKS_PER_UNIT = 1000;
constexpr std::uint32_t UNITS_PER_BATCH = 8;

// Every block of a batch has its own address; each batch runs on a fresh
// emulator, so no translation of an earlier block is ever reused.
std::uint32_t block_address(std::size_t index) {
    static_assert(BLOCKS_PER_UNIT * UNITS_PER_BATCH * BLOCK_STRIDE <= CODE_SIZE);
    return CODE_BASE + static_cast<std::uint32_t>(index % (BLOCKS_PER_UNIT * UNITS_PER_BATCH)) * BLOCK_STRIDE;
}

std::string describe(const std::vector<std::uint32_t>& words, std::uint32_t address) {
    std::ostringstream out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const DecodedInstruction d = decode_arm_word(words[i], address + static_cast<std::uint32_t>(4 * i));
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", words[i]);
        out << "  " << hex << " " << d.mnemonic << (d.condition ? "." + *d.condition : "") << "\n";
    }
    return out.str();
}

// Compiles the blocks of a batch into one shared object in `directory`.
class CompiledBatch {
public:
    CompiledBatch(const fs::path& directory, const std::vector<std::vector<std::uint32_t>>& blocks, std::size_t first)
        : library_(directory, write_units(directory, blocks, first), {KELVO_TRANSLATOR_HEADERS}, "-O0") {}
    KelvoA32Function function(std::size_t index) const {
        return reinterpret_cast<KelvoA32Function>(library_.symbol("kelvo_block_" + std::to_string(index)));
    }

private:
    static std::vector<fs::path> write_units(const fs::path& directory, const std::vector<std::vector<std::uint32_t>>& blocks,
                                             std::size_t first) {
        std::vector<fs::path> units;
        for (std::size_t start = 0; start < blocks.size(); start += BLOCKS_PER_UNIT) {
            std::string source = generated_prelude();
            const std::size_t end = std::min(blocks.size(), start + BLOCKS_PER_UNIT);
            for (std::size_t i = start; i < end; ++i)
                source += emit_block_function("kelvo_block_" + std::to_string(i), block_address(first + i), blocks[i]);
            if (start == 0)
                source += "extern \"C\" void kelvo_whole_aot_dispatch(KelvoA32State* s) {\n"
                          "    s->exit_kind = KELVO_EXIT_DISPATCH_MISS; s->exit_address = s->r[15];\n}\n";
            units.push_back(directory / ("unit_" + std::to_string(start) + ".cpp"));
            vornak::testing::write_file(units.back(), source);
        }
        return units;
    }
    GeneratedLibrary library_;
};

struct Disagreement {
    std::string block;
    std::string difference;
};

std::size_t block_count() {
    if (const char* text = std::getenv("KELVO_DIFFERENTIAL_BLOCKS")) return std::strtoull(text, nullptr, 10);
    return KELVO_DIFFERENTIAL_DEFAULT_BLOCKS;
}

// Runs `total` blocks with their states from `next` natively and on Unicorn,
// in batches, and requires the same registers, flags and memory afterwards.
void expect_random_blocks_agree(std::size_t total, const std::function<BlockAndState(std::mt19937_64&)>& next) {
    const std::size_t batch_size = static_cast<std::size_t>(BLOCKS_PER_UNIT) * UNITS_PER_BATCH;
    const char* seed = std::getenv("KELVO_DIFFERENTIAL_SEED");
    std::mt19937_64 rng(seed ? std::strtoull(seed, nullptr, 0) : 0x4B454C564F303132ull);
    NativeGuestMemory memory;
    std::vector<Disagreement> disagreements;
    std::size_t instructions = 0;
    double compile_seconds = 0;
    for (std::size_t first = 0; first < total; first += batch_size) {
        const std::size_t count = std::min(batch_size, total - first);
        UnicornRunner unicorn;
        std::vector<std::vector<std::uint32_t>> blocks;
        std::vector<GuestSnapshot> states;
        for (std::size_t i = 0; i < count; ++i) {
            BlockAndState generated = next(rng);
            blocks.push_back(std::move(generated.block));
            ASSERT_LE(blocks.back().size() * 4, BLOCK_STRIDE) << describe(blocks.back(), block_address(first + i));
            states.push_back(std::move(generated.state));
            states.back().fpscr = unicorn.normalise_fpscr(states.back().fpscr);
            instructions += blocks.back().size();
        }
        TemporaryDirectory directory;
        const auto compile_start = std::chrono::steady_clock::now();
        const CompiledBatch batch(directory.path(), blocks, first);
        compile_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - compile_start).count();
        if (const char* keep = std::getenv("KELVO_DIFFERENTIAL_KEEP")) fs::copy(directory.path(), keep, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t address = block_address(first + i);
            GuestSnapshot reference = states[i];
            reference.r[15] = address;
            GuestSnapshot native = reference;
            memory.write_code(address, blocks[i]);
            const std::string error = unicorn.run(address, blocks[i], reference);
            ASSERT_EQ(error, "") << describe(blocks[i], address);
            native.r[15] = address;
            if (std::getenv("KELVO_DIFFERENTIAL_TRACE")) std::cerr << describe(blocks[i], address) << std::endl;
            memory.run(batch.function(i), native);
            const std::string difference = compare_snapshots(native, reference);
            if (!difference.empty()) disagreements.push_back({describe(blocks[i], address), difference});
        }
    }
    for (std::size_t i = 0; i < disagreements.size() && i < 40; ++i)
        ADD_FAILURE() << disagreements[i].difference << "\n" << disagreements[i].block;
    std::cout << "[ differential ] " << total << " blocks, " << instructions << " instructions, "
              << disagreements.size() << " disagreements; compiling took " << compile_seconds << " s\n";
    EXPECT_EQ(disagreements.size(), 0u);
}

TEST(WholeAotDifferential, RandomBlocksAgreeWithUnicorn) {
    expect_random_blocks_agree(block_count(), [](std::mt19937_64& rng) {
        std::vector<std::uint32_t> block = random_block(rng, 1 + static_cast<int>(rng() % 6));
        return BlockAndState{std::move(block), random_state(rng)};
    });
}

// Runs of VFP arithmetic on values in and around the group window: the
// generated code computes them on the host without per-operation tests when
// every input is inside, and must still give the VFP's values and flags in
// every FPSCR mode (cancelling sums, zero inputs, values just outside).
TEST(WholeAotDifferential, VfpRunsInTheGroupWindowAgree) {
    expect_random_blocks_agree(std::max<std::size_t>(block_count() / 4, 1), random_vfp_run);
}

// Runs each block natively and on Unicorn from the same state (r0 pointing
// into scratch memory, r1-r2, r4-r5 and the singles as below) and requires
// the same registers, flags and memory afterwards.
void expect_blocks_agree(const std::vector<std::vector<std::uint32_t>>& blocks) {
    TemporaryDirectory directory;
    const CompiledBatch batch(directory.path(), blocks, 0);
    UnicornRunner unicorn;
    NativeGuestMemory memory;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        GuestSnapshot reference;
        reference.scratch.resize(SCRATCH_SIZE);
        for (std::size_t b = 0; b < reference.scratch.size(); ++b) reference.scratch[b] = static_cast<std::uint8_t>(0x40 + b * 7);
        for (int n = 0; n < 32; ++n) reference.s[n] = 0x3F800000u + static_cast<std::uint32_t>(n) * 0x00123457u;
        reference.r[0] = SCRATCH_BASE + 0x40;
        reference.r[1] = 0x00000001, reference.r[2] = 0x40090000, reference.r[4] = 0xC0100000;
        reference.r[5] = 0x7F800001;  // a signalling NaN
        reference.r[15] = block_address(i);
        GuestSnapshot native = reference;
        memory.write_code(block_address(i), blocks[i]);
        ASSERT_EQ(unicorn.run(block_address(i), blocks[i], reference), "");
        memory.run(batch.function(i), native);
        EXPECT_EQ(compare_snapshots(native, reference), "") << describe(blocks[i], block_address(i));
    }
}

// Registers that a block computes with are host doubles and floats inside
// the generated function while their bits are still read and written (core
// transfers, single halves of doubles, conversions, loads and stores of
// either width, a signalling NaN copied and operated on): every register
// must hold the same bits as on the VFP.
TEST(WholeAotDifferential, VfpRegistersKeptAsHostValuesAgree) {
    expect_blocks_agree({
        // vadd.f64 d0, d1, d2; vmov r1, s1; vadd.f32 s0, s2, s3; vmul.f64 d3, d0, d0; vmov r2, r3, d0;
        // vldr d2, [r0]; vmov s5, r1; vsub.f64 d1, d2, d2; vstr d1, [r0, #8]
        {0xEE310B02, 0xEE101A90, 0xEE310A21, 0xEE203B00, 0xEC532B10, 0xED902B00, 0xEE021A90, 0xEE321B42, 0xED801B02},
        // vmov d0, r1, r2; vadd.f64 d1, d0, d0; vmov r3, s3; vmov.32 d0[1], r4; vcvt.f32.f64 s0, d1;
        // vldmia r0, {d2-d4}; vadd.f64 d2, d2, d3; vneg.f32 s9, s5; vstmia r0, {s4-s9}; vcmp.f64 d2, d4;
        // vmrs APSR_nzcv, fpscr
        {0xEC421B10, 0xEE301B00, 0xEE113A90, 0xEE204B10, 0xEEB70BC1, 0xEC902B06, 0xEE322B03, 0xEEF14A62, 0xEC802A06,
         0xEEB42B44, 0xEEF1FA10},
        // vmov s11, r5; vmov.f32 s12, s11; vabs.f32 s13, s11; vadd.f32 s14, s12, s15; vmul.f32 s15, s15, s15;
        // vmov r6, s12; vstr s13, [r0]
        {0xEE055A90, 0xEEB06A65, 0xEEF06AE5, 0xEE367A27, 0xEE677AA7, 0xEE166A10, 0xEDC06A00},
    });
}

// FPSCR's condition flags live in a local between VCMP and the points that
// read or write FPSCR as a whole: every such point must see the flags of the
// latest comparison, and a write of FPSCR must replace them.
TEST(WholeAotDifferential, FpscrFlagsKeptLocallyAgree) {
    expect_blocks_agree({
        // vcmp.f32 s0, s1 (less): the block ends, FPSCR must hold the flags
        {0xEEB40A60},
        // vcmp.f32 s1, s0; vmrs r3, fpscr; vcmp.f32 s0, s0; vmrs APSR_nzcv, fpscr; movne r6, #1
        {0xEEF40A40, 0xEEF13A10, 0xEEB40A40, 0xEEF1FA10, 0x13A06001},
        // vcmp.f32 s0, s1; vmsr fpscr, r1; vmrs APSR_nzcv, fpscr; movmi r6, #1; vmov s10, r5;
        // vcmpe.f32 s10, s10; vmrs APSR_nzcv, fpscr: the written flags, then an unordered comparison of a
        // signalling NaN
        {0xEEB40A60, 0xEEE11A10, 0xEEF1FA10, 0x43A06001, 0xEE055A10, 0xEEB45AC5, 0xEEF1FA10},
    });
}

// Without flushing, tiny and NaN results of sums, products and quotients
// must get the VFP's value and flags, whatever check picks the host's
// result; a check must not raise invalid on a quiet NaN.
TEST(WholeAotDifferential, TinyAndNanResultsAgree) {
    expect_blocks_agree({
        // vmov s0, r1 (the smallest denormal); vmul.f32 s1, s0, s2; vdiv.f32 s6, s0, s2
        {0xEE001A10, 0xEE600A01, 0xEE803A01},
        // vmov s3, r5 (a signalling NaN); vadd.f32 s4, s3, s2; mov r7, #0; vmsr fpscr, r7;
        // vmul.f32 s5, s4, s2 (a quiet NaN operand: no flags)
        {0xEE015A90, 0xEE312A81, 0xE3A07000, 0xEEE17A10, 0xEE622A01},
    });
}

// Where the generated code and Unicorn disagree by design. Each entry runs
// its block from a zero state (r0, s8-s9 and s16-s17 as given) and must
// show exactly the listed difference (native first, Unicorn second); the
// random blocks above never produce these inputs.
struct ExplainedDifference {
    const char* name;
    const char* explanation;
    std::vector<std::uint32_t> block;
    std::uint32_t r0;
    const char* difference;
};

const ExplainedDifference EXPLAINED[] = {
    {"FPSCR trap enables",
     "The ARM11's VFP keeps the exception trap enable bits (IDE, IXE, UFE, OFE, DZE, IOE) as written; Unicorn, "
     "like later cores without trapping, reads them as zero. Translated code never traps either way.",
     {0xEEE10A10, 0xEEF11A10},  // vmsr fpscr, r0; vmrs r1, fpscr
     0x00009F00, "r1: 0x9f00 vs 0x0; fpscr: 0x9f00 vs 0x0; "},
    {"FPSCR bits 27-26",
     "VFPv2 has no QC and AHP bits; Unicorn keeps them as the VFPv3 and Advanced SIMD cores do.",
     {0xEEE10A10, 0xEEF11A10},
     0x0C000000, "r1: 0x0 vs 0xc000000; fpscr: 0x0 vs 0xc000000; "},
    {"VFP short vectors",
     "With FPSCR LEN or STRIDE nonzero VFPv2 data instructions operate on register vectors; translated code is "
     "scalar only (compilers never set LEN), so the second element s9 keeps its value.",
     {0xEEE10A10, 0xEE344A08},  // vmsr fpscr, r0 (LEN 1); vadd.f32 s8, s8, s16
     0x00010000, "s9: 0x40000000 vs 0x40100000; "},
};

TEST(WholeAotDifferential, ExplainedDifferencesStillDiffer) {
    std::vector<std::vector<std::uint32_t>> blocks;
    for (const ExplainedDifference& e : EXPLAINED) blocks.push_back(e.block);
    TemporaryDirectory directory;
    const CompiledBatch batch(directory.path(), blocks, 0);
    UnicornRunner unicorn;
    NativeGuestMemory memory;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(EXPLAINED[i].name);
        GuestSnapshot reference;
        reference.scratch.resize(SCRATCH_SIZE);
        reference.r[0] = EXPLAINED[i].r0;
        reference.s[8] = 0x3F800000, reference.s[9] = 0x40000000;    // 1.0, 2.0
        reference.s[16] = 0x3F000000, reference.s[17] = 0x3E800000;  // 0.5, 0.25
        reference.r[15] = block_address(i);
        GuestSnapshot native = reference;
        memory.write_code(block_address(i), blocks[i]);
        ASSERT_EQ(unicorn.run(block_address(i), blocks[i], reference), "");
        memory.run(batch.function(i), native);
        EXPECT_EQ(compare_snapshots(native, reference), EXPLAINED[i].difference) << EXPLAINED[i].explanation;
    }
}

}  // namespace
}  // namespace kelvo::testing
