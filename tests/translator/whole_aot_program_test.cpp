// The structural builder on hand-written A32 sequences, and its command entry.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temporary_directory.h"
#include "whole_aot_program.h"

namespace {

namespace wap = kelvo::whole_aot_program;
using nlohmann::json;
using vornak::testing::TemporaryDirectory;

constexpr std::uint32_t BASE = 0x00100000;

std::vector<std::uint8_t> bytes_of(const std::vector<std::uint32_t>& words) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return bytes;
}

struct Program {
    json doc;
    const json& function(std::uint32_t entry) const {
        for (const json& f : doc["functions"])
            if (f["entry"] == entry) return f;
        throw std::runtime_error("no function at " + std::to_string(entry));
    }
    const json& block(std::uint32_t id) const {
        for (const json& b : doc["blocks"])
            if (b["id"] == id) return b;
        throw std::runtime_error("no block " + std::to_string(id));
    }
    // The function's blocks as "pc-end" offsets from the base.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals(std::uint32_t entry) const {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const json& id : function(entry)["blocks"]) {
            const json& b = block(id.get<std::uint32_t>());
            out.emplace_back(b["pc"].get<std::uint32_t>() - BASE, b["end_pc"].get<std::uint32_t>() - BASE);
        }
        return out;
    }
    std::set<std::pair<std::uint32_t, std::string>> successors(std::uint32_t pc) const {
        std::set<std::pair<std::uint32_t, std::string>> out;
        for (const json& b : doc["blocks"])
            if (b["pc"] == pc)
                for (const json& s : b["successors"]) out.emplace(s["site"].get<std::uint32_t>() - BASE, s["kind"]);
        return out;
    }
    bool covered(std::uint32_t address) const {
        for (const json& b : doc["blocks"])
            if (b["pc"] <= address && address < b["end_pc"]) return true;
        return false;
    }
};

Program build(const std::vector<std::uint32_t>& words, std::vector<wap::EntrySeed> entries) {
    const auto code = bytes_of(words);
    wap::ProgramInputs inputs;
    inputs.code = code;
    inputs.base = BASE;
    inputs.entries = std::move(entries);
    return Program{wap::extract_program(inputs)};
}

using Intervals = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using Successors = std::set<std::pair<std::uint32_t, std::string>>;

TEST(WholeAotProgram, ConditionalReturnInsideALoop) {
    const Program p = build(
        {
            0xE3500000,  // 00 cmp r0, #0
            0x012FFF1E,  // 04 bxeq lr
            0xE2400001,  // 08 sub r0, r0, #1
            0xEAFFFFFB,  // 0c b 00
        },
        {{BASE, "countdown"}});
    EXPECT_EQ(p.doc["format"], "kelvo_whole_aot_program_v1");
    EXPECT_EQ(p.doc["base"], BASE);
    const json& f = p.function(BASE);
    EXPECT_EQ(f["name"], "countdown");
    EXPECT_EQ(f["closed_static_cfg"], true);
    EXPECT_EQ(p.intervals(BASE), (Intervals{{0x00, 0x08}, {0x08, 0x10}}));
    EXPECT_EQ(p.successors(BASE), (Successors{{0x08, "fallthrough"}}));
    EXPECT_EQ(p.successors(BASE + 8), (Successors{{0x00, "branch"}}));
    ASSERT_EQ(f["indirect_sites"].size(), 1u);
    EXPECT_EQ(f["indirect_sites"][0]["site"], BASE + 4);
    EXPECT_EQ(f["indirect_sites"][0]["kind"], "return");
    EXPECT_EQ(f["indirect_sites"][0]["resolved"], true);
    EXPECT_TRUE(f["direct_calls"].empty());
    EXPECT_TRUE(f["tail_calls"].empty());
}

TEST(WholeAotProgram, CallsTailCallsAndLiteralPools) {
    const Program p = build(
        {
            // f
            0xE92D4010,  // 00 push {r4, lr}
            0xE59F0008,  // 04 ldr r0, [pc, #8]   -> literal at 14
            0xEB000004,  // 08 bl g (20)
            0xE8BD4010,  // 0c pop {r4, lr}
            0xEA000004,  // 10 b h (28): a tail call
            0xE12FFF1E,  // 14 literal that reads as bx lr
            0xE3A00001,  // 18 unreachable data that reads as mov r0, #1
            0xFFFFFFFF,  // 1c undefined
            // g, found through the call
            0xE2800001,  // 20 add r0, r0, #1
            0xE12FFF1E,  // 24 bx lr
            // h
            0xE3A00000,  // 28 mov r0, #0
            0xE12FFF1E,  // 2c bx lr
            // k: a call that does not return, followed by its pool
            0xE59F1000,  // 30 ldr r1, [pc, #0]   -> literal at 38
            0xEB000001,  // 34 bl n (40)
            0xE1A00000,  // 38 literal that reads as mov r0, r0
            0xE12FFF1E,  // 3c data that reads as bx lr
            // n
            0xEAFFFFFE,  // 40 b .
        },
        {{BASE, "f"}, {BASE + 0x28, "h"}, {BASE + 0x30, "k"}});
    const json& f = p.function(BASE);
    EXPECT_EQ(f["closed_static_cfg"], true);
    EXPECT_EQ(p.intervals(BASE), (Intervals{{0x00, 0x0C}, {0x0C, 0x14}}));
    EXPECT_EQ(f["direct_calls"], json::parse(R"([{"site": 1048584, "target": 1048608}])"));
    EXPECT_EQ(f["tail_calls"], json::parse(R"([{"site": 1048592, "target": 1048616}])"));
    EXPECT_TRUE(p.successors(BASE + 0x0C).empty());

    const json& g = p.function(BASE + 0x20);
    EXPECT_EQ(g["name"], "sub_00100020");
    EXPECT_EQ(p.intervals(BASE + 0x20), (Intervals{{0x20, 0x28}}));

    EXPECT_EQ(p.intervals(BASE + 0x30), (Intervals{{0x30, 0x38}}));
    EXPECT_EQ(p.function(BASE + 0x30)["closed_static_cfg"], true);
    EXPECT_EQ(p.intervals(BASE + 0x40), (Intervals{{0x40, 0x44}}));
    EXPECT_EQ(p.successors(BASE + 0x40), (Successors{{0x40, "branch"}}));

    // Data is never part of a block.
    for (std::uint32_t data : {0x14u, 0x18u, 0x1Cu, 0x38u, 0x3Cu}) EXPECT_FALSE(p.covered(BASE + data)) << data;
    EXPECT_EQ(p.doc["functions"].size(), 5u);
}

TEST(WholeAotProgram, ResolvesBoundedJumpTables) {
    // ldrls pc, [pc, r0, lsl #2] over a table of three addresses.
    const Program loads = build(
        {
            0xE3500002,  // 00 cmp r0, #2
            0x979FF100,  // 04 ldrls pc, [pc, r0, lsl #2]
            0xEA000004,  // 08 b 20 (default)
            0x00100018,  // 0c case 0
            0x0010001C,  // 10 case 1
            0x00100020,  // 14 case 2
            0xE3A0000A,  // 18 mov r0, #10
            0xE3A00014,  // 1c mov r0, #20
            0xE12FFF1E,  // 20 bx lr
        },
        {{BASE, "switch"}});
    const json& f = loads.function(BASE);
    EXPECT_EQ(f["closed_static_cfg"], true);
    EXPECT_EQ(loads.successors(BASE),
              (Successors{{0x08, "fallthrough"}, {0x18, "jump_table"}, {0x1C, "jump_table"}, {0x20, "jump_table"}}));
    EXPECT_EQ(loads.intervals(BASE), (Intervals{{0x00, 0x08}, {0x08, 0x0C}, {0x18, 0x1C}, {0x1C, 0x20}, {0x20, 0x24}}));
    for (std::uint32_t slot : {0x0Cu, 0x10u, 0x14u}) EXPECT_FALSE(loads.covered(BASE + slot));
    ASSERT_EQ(f["indirect_sites"].size(), 2u);
    EXPECT_EQ(f["indirect_sites"][0]["kind"], "jump_table");
    EXPECT_EQ(f["indirect_sites"][0]["resolved"], true);

    // addls pc, pc, r0, lsl #2 into a table of branches.
    const Program adds = build(
        {
            0xE3500001,  // 00 cmp r0, #1
            0x908FF100,  // 04 addls pc, pc, r0, lsl #2
            0xEA000002,  // 08 b 18 (default)
            0xEA000000,  // 0c b 14
            0xEA000000,  // 10 b 18
            0xE3A00001,  // 14 mov r0, #1
            0xE12FFF1E,  // 18 bx lr
        },
        {{BASE, "switch"}});
    EXPECT_EQ(adds.function(BASE)["closed_static_cfg"], true);
    EXPECT_EQ(adds.successors(BASE),
              (Successors{{0x08, "fallthrough"}, {0x0C, "jump_table"}, {0x10, "jump_table"}}));
    EXPECT_EQ(adds.successors(BASE + 0x0C), (Successors{{0x14, "branch"}}));

    // adr r2 and a masked index, the table given by the boundary audit or by the mask.
    const std::vector<std::uint32_t> masked{
        0xE2000001,  // 00 and r0, r0, #1
        0xE28F2000,  // 04 add r2, pc, #0 (adr r2, 0c)
        0xE792F100,  // 08 ldr pc, [r2, r0, lsl #2]
        0x00100014,  // 0c case 0
        0x00100018,  // 10 case 1
        0xE3A00001,  // 14 mov r0, #1
        0xE12FFF1E,  // 18 bx lr
    };
    const Program by_mask = build(masked, {{BASE, "switch"}});
    EXPECT_EQ(by_mask.function(BASE)["closed_static_cfg"], true);
    EXPECT_EQ(by_mask.successors(BASE), (Successors{{0x14, "jump_table"}, {0x18, "jump_table"}}));
    EXPECT_FALSE(by_mask.covered(BASE + 0x0C));
    EXPECT_FALSE(by_mask.covered(BASE + 0x10));
    auto unmasked = masked;
    unmasked[0] = 0xE1A00000;  // mov r0, r0: nothing bounds the index
    EXPECT_EQ(build(unmasked, {{BASE, "switch"}}).function(BASE)["closed_static_cfg"], false);
}

TEST(WholeAotProgram, BoundsTablesByTheirGuardThroughCopiesAndSpills) {
    const struct {
        const char* form;
        std::vector<std::uint32_t> words;
        std::uint32_t jump_block;  // offset of the block that ends with the jump
        Successors cases;
    } tables[] = {
        {"cmp #2; bhs default: two cases, not three (the next word is a function's address)",
         {
             0xE3500002,  // 00 cmp r0, #2
             0x2A000005,  // 04 bhs 20
             0xE28F1000,  // 08 add r1, pc, #0 (adr r1, 10)
             0xE791F100,  // 0c ldr pc, [r1, r0, lsl #2]
             0x0010001C,  // 10 case 0
             0x00100020,  // 14 case 1
             0x00100024,  // 18 literal: the address of g
             0xE51F000C,  // 1c ldr r0, [pc, #-12]
             0xE12FFF1E,  // 20 bx lr
             0xE12FFF1E,  // 24 g: bx lr
         },
         0x08, {{0x1C, "jump_table"}, {0x20, "jump_table"}}},
        {"cmp #2; addcc pc, pc, r0, lsl #2 into a branch table",
         {
             0xE3500002,  // 00 cmp r0, #2
             0x308FF100,  // 04 addcc pc, pc, r0, lsl #2
             0xEA000003,  // 08 b 1c (default)
             0xEA000000,  // 0c b 14
             0xEA000000,  // 10 b 18
             0xE3A00001,  // 14 mov r0, #1
             0xE3A00002,  // 18 mov r0, #2
             0xE12FFF1E,  // 1c bx lr
         },
         0x00, {{0x08, "fallthrough"}, {0x0C, "jump_table"}, {0x10, "jump_table"}}},
        {"the cmp ten instructions before the jump",
         {0xE3500001,  // 00 cmp r0, #1
          0xE2811001, 0xE2811001, 0xE2811001, 0xE2811001, 0xE2811001,  // add r1, r1, #1
          0xE2811001, 0xE2811001, 0xE2811001, 0xE2811001, 0xE2811001,  // .. up to 28
          0x979FF100,   // 2c ldrls pc, [pc, r0, lsl #2]
          0xEA000001,   // 30 b 3c (default)
          0x0010003C,   // 34 case 0
          0x00100040,   // 38 case 1
          0xE3A00001,   // 3c mov r0, #1
          0xE12FFF1E},  // 40 bx lr
         0x00, {{0x30, "fallthrough"}, {0x3C, "jump_table"}, {0x40, "jump_table"}}},
        {"clang -O0: the index spilled and reloaded, ldr r0 from the table, mov pc, r0",
         {
             0xE92D4800,  // 00 push {r11, lr}
             0xE1A0B00D,  // 04 mov r11, sp
             0xE24DD010,  // 08 sub sp, sp, #16
             0xE58D0008,  // 0c str r0, [sp, #8]
             0xE59D0008,  // 10 ldr r0, [sp, #8]
             0xE58D0000,  // 14 str r0, [sp]
             0xE3500001,  // 18 cmp r0, #1
             0x8A000007,  // 1c bhi 40
             0xE59D1000,  // 20 ldr r1, [sp]
             0xE28F0004,  // 24 add r0, pc, #4 (adr r0, 30)
             0xE7900101,  // 28 ldr r0, [r0, r1, lsl #2]
             0xE1A0F000,  // 2c mov pc, r0
             0x00100038,  // 30 case 0
             0x0010003C,  // 34 case 1
             0xE3A00001,  // 38 mov r0, #1
             0xEA000000,  // 3c b 44
             0xE3E00000,  // 40 mvn r0, #0
             0xE1A0D00B,  // 44 mov sp, r11
             0xE8BD8800,  // 48 pop {r11, pc}
         },
         0x20, {{0x38, "jump_table"}, {0x3C, "jump_table"}}},
        {"clang -O2: the index copied after the cmp",
         {
             0xE3500001,  // 00 cmp r0, #1
             0x8A000005,  // 04 bhi 20
             0xE1A02000,  // 08 mov r2, r0
             0xE28F3004,  // 0c add r3, pc, #4 (adr r3, 18)
             0xE3A0002A,  // 10 mov r0, #42
             0xE793F102,  // 14 ldr pc, [r3, r2, lsl #2]
             0x00100020,  // 18 case 0
             0x00100024,  // 1c case 1
             0xE12FFF1E,  // 20 bx lr
             0xE3A00001,  // 24 mov r0, #1
             0xE12FFF1E,  // 28 bx lr
         },
         0x08, {{0x20, "jump_table"}, {0x24, "jump_table"}}},
    };
    for (const auto& table : tables) {
        SCOPED_TRACE(table.form);
        std::vector<wap::EntrySeed> entries{{BASE, "switch"}};
        if (table.words.size() == 10) entries.push_back({BASE + 0x24, "g"});
        const Program p = build(table.words, entries);
        const json& f = p.function(BASE);
        EXPECT_EQ(f["closed_static_cfg"], true);
        EXPECT_EQ(p.successors(BASE + table.jump_block), table.cases);
        EXPECT_TRUE(f["tail_calls"].empty()) << f["tail_calls"];
        EXPECT_EQ(p.doc["functions"].size(), entries.size());
    }
}

TEST(WholeAotProgram, APoolBehindACallThatDoesNotReturnStaysData) {
    // The pool at 0c is reached, through the fall-through after the call to
    // abort, before the load at 14 that addresses it; it reads as a call into
    // the middle of the function.
    const Program pool = build(
        {
            0xE3500000,  // 00 cmp r0, #0
            0x1A000001,  // 04 bne 10
            0xEB000003,  // 08 bl abort (1c), which does not return
            0xEB000000,  // 0c literal that reads as bl 14
            0xEB000002,  // 10 bl g (20)
            0xE51F0010,  // 14 ldr r0, [pc, #-16] -> literal at 0c
            0xE12FFF1E,  // 18 bx lr
            0xEAFFFFFE,  // 1c abort: b .
            0xE12FFF1E,  // 20 g: bx lr
        },
        {{BASE, "f"}, {BASE + 0x1C, "abort"}});
    EXPECT_EQ(pool.doc["functions"].size(), 3u) << "no function invented at 0x14";
    EXPECT_EQ(pool.function(BASE)["closed_static_cfg"], true);
    EXPECT_EQ(pool.intervals(BASE), (Intervals{{0x00, 0x08}, {0x08, 0x0C}, {0x10, 0x14}, {0x14, 0x1C}}));
    EXPECT_FALSE(pool.covered(BASE + 0x0C));

    // A string behind such a call reads as an unsupported coprocessor load:
    // it is no return address, and the function stays closed without it.
    const Program text = build(
        {
            0xE92D4010,  // 00 push {r4, lr}
            0xEB000002,  // 04 bl abort (14)
            0x20646162,  // 08 "bad " (reads as rsbcs)
            0x6D726F66,  // 0c "form" (reads as ldcvs p15)
            0x00000000,  // 10 "\0\0\0\0"
            0xEAFFFFFE,  // 14 abort: b .
        },
        {{BASE, "f"}, {BASE + 0x14, "abort"}});
    EXPECT_EQ(text.function(BASE)["closed_static_cfg"], true);
    EXPECT_EQ(text.intervals(BASE), (Intervals{{0x00, 0x08}}));
    EXPECT_FALSE(text.covered(BASE + 0x08));
}

TEST(WholeAotProgram, AClosedFunctionHoldsOnlySupportedWords) {
    const Program p = build(
        {
            0xED932901,  // 00 ldc p9, c2, [r3, #4]
            0xE12FFF1E,  // 04 bx lr
            0xFA000000,  // 08 blx 10 (into Thumb code)
            0xE12FFF1E,  // 0c bx lr
            0xE121F000,  // 10 msr CPSR_c, r0 (privileged)
            0xE12FFF1E,  // 14 bx lr
            0xE3A00000,  // 18 mov r0, #0
            0xE12FFF1E,  // 1c bx lr
        },
        {{BASE, "coprocessor"}, {BASE + 8, "interworking"}, {BASE + 0x10, "privileged"}, {BASE + 0x18, "plain"}});
    for (std::uint32_t entry : {0x00u, 0x08u, 0x10u}) {
        const json& f = p.function(BASE + entry);
        EXPECT_EQ(f["closed_static_cfg"], false) << entry;
        EXPECT_EQ(f["indirect_sites"][0], json({{"kind", "unsupported"}, {"resolved", false}, {"site", BASE + entry}}))
            << entry;
    }
    EXPECT_EQ(p.function(BASE + 0x18)["closed_static_cfg"], true);
}

TEST(WholeAotProgram, UnresolvedIndirectBranchesLeaveTheFunctionOpen) {
    const Program p = build(
        {
            // unbounded table jump
            0xE79FF100,  // 00 ldr pc, [pc, r0, lsl #2]
            0x00000000,  // 04
            // call through a register: returns, the function stays closed
            0xE12FFF33,  // 08 blx r3
            0xE12FFF1E,  // 0c bx lr
            // jump through a register
            0xE12FFF13,  // 10 bx r3
        },
        {{BASE, "a"}, {BASE + 8, "b"}, {BASE + 0x10, "c"}});
    EXPECT_EQ(p.function(BASE)["closed_static_cfg"], false);
    EXPECT_EQ(p.function(BASE)["indirect_sites"][0]["kind"], "register");
    EXPECT_EQ(p.function(BASE)["indirect_sites"][0]["resolved"], false);
    EXPECT_EQ(p.function(BASE + 8)["closed_static_cfg"], true);
    EXPECT_EQ(p.function(BASE + 8)["indirect_sites"][0]["kind"], "call");
    EXPECT_EQ(p.intervals(BASE + 8), (Intervals{{0x08, 0x0C}, {0x0C, 0x10}}));
    EXPECT_EQ(p.function(BASE + 0x10)["closed_static_cfg"], false);
}

TEST(WholeAotProgram, StopsAtPaddingAndUndefinedWords) {
    const Program p = build(
        {
            0xEB000003,  // 00 bl 14, which does not return
            0x00000000,  // 04 linker padding (andeq r0, r0, r0)
            0xE1A00000,  // 08 unreachable
            0xE3A00001,  // 0c mov r0, #1
            0xE7F000F0,  // 10 udf: the path ends before it
            0xEAFFFFFE,  // 14 b .
        },
        {{BASE, "start"}, {BASE + 0x0C, "trap"}});
    EXPECT_EQ(p.intervals(BASE), (Intervals{{0x00, 0x04}}));
    EXPECT_TRUE(p.successors(BASE).empty());
    EXPECT_EQ(p.intervals(BASE + 0x0C), (Intervals{{0x0C, 0x10}}));
    EXPECT_FALSE(p.covered(BASE + 4));
    EXPECT_FALSE(p.covered(BASE + 0x10));
    // After a call, running into the next function is not a tail call.
    EXPECT_TRUE(p.function(BASE)["tail_calls"].empty());
}

TEST(WholeAotProgram, RunningIntoAnotherEntryIsATailCall) {
    const Program p = build(
        {
            0xE2800001,  // 00 add r0, r0, #1
            0xE3500000,  // 04 cmp r0, #0
            0x1A000000,  // 08 bne 10
            0xE3A00001,  // 0c mov r0, #1: runs on into "next"
            0xE12FFF1E,  // 10 next: bx lr
        },
        {{BASE, "first"}, {BASE + 0x10, "next"}});
    EXPECT_EQ(p.intervals(BASE), (Intervals{{0x00, 0x0C}, {0x0C, 0x10}}));
    EXPECT_EQ(p.function(BASE)["tail_calls"],
              json::parse(R"([{"site": 1048584, "target": 1048592}, {"site": 1048588, "target": 1048592}])"));
    EXPECT_EQ(p.successors(BASE), (Successors{{0x0C, "fallthrough"}}));
    EXPECT_EQ(p.function(BASE)["closed_static_cfg"], true);
}

TEST(WholeAotProgram, BlockIdsAndTheDocumentAreDeterministic) {
    const std::vector<std::uint32_t> words{0xE3500000, 0x012FFF1E, 0xE2400001, 0xEAFFFFFB};
    const Program a = build(words, {{BASE, "x"}});
    const Program b = build(words, {{BASE, "x"}});
    EXPECT_EQ(a.doc.dump(), b.doc.dump());
    std::uint32_t previous = 0, id = 0;
    for (const json& block : a.doc["blocks"]) {
        EXPECT_EQ(block["id"], id++);
        EXPECT_GE(block["pc"].get<std::uint32_t>(), previous);
        previous = block["pc"];
    }
}

TEST(WholeAotProgram, RefusesEntriesOutsideTheText) {
    const auto code = bytes_of({0xE12FFF1E});
    wap::ProgramInputs inputs;
    inputs.code = code;
    inputs.entries = {{BASE + 4, "outside"}};
    EXPECT_THROW(wap::extract_program(inputs), std::runtime_error);
    inputs.entries = {{BASE + 2, "unaligned"}};
    EXPECT_THROW(wap::extract_program(inputs), std::runtime_error);
}

class WholeAotProgramMain : public ::testing::Test {
protected:
    void SetUp() override {
        // The entry falls into a padding word after a call that does not
        // return; the boundary audit says it is data.
        code_ = bytes_of({
            0xEB000001,  // 00 bl 0c
            0xE1A00000,  // 04 padding that reads as mov r0, r0
            0xE12FFF1E,  // 08 padding that reads as bx lr
            0xE12FFF1E,  // 0c bx lr
        });
        vornak::testing::write_file(dir_ / "code.bin", std::string(code_.begin(), code_.end()));
        vornak::testing::write_file(dir_ / "inventory.csv",
                                    "entry,end,name,source\n0x00100000,0x00100004,start,entrypoint\n\n"
                                    "0x0010000C,,leaf,symbol\n");
        vornak::testing::write_file(dir_ / "audit.csv", "start,end,kind,owner\n0x00100004,0x0010000c,padding,\n");
    }
    std::vector<std::string> arguments(const std::string& output) const {
        return {"--code", (dir_ / "code.bin").string(), "--inventory", (dir_ / "inventory.csv").string(),
                "--boundary-audit", (dir_ / "audit.csv").string(), "--base", "0x100000", "--executable-size", "0x1000",
                "--output", (dir_ / output).string(), "--force"};
    }
    int run(const std::vector<std::string>& args) {
        diagnostics_.str("");
        return wap::main(args, diagnostics_);
    }

    TemporaryDirectory dir_;
    std::vector<std::uint8_t> code_;
    std::ostringstream diagnostics_;
};

TEST_F(WholeAotProgramMain, WritesTheProgramDocument) {
    ASSERT_EQ(run(arguments("program.json")), 0) << diagnostics_.str();
    const json doc = json::parse(vornak::testing::read_file(dir_ / "program.json"));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(code_.data(), code_.size(), digest);
    std::string hex;
    for (unsigned char c : digest) {
        static const char* const DIGITS = "0123456789abcdef";
        hex += DIGITS[c >> 4];
        hex += DIGITS[c & 15];
    }
    EXPECT_EQ(doc["code_sha256"], hex);
    EXPECT_EQ(doc["base"], BASE);
    ASSERT_EQ(doc["functions"].size(), 2u);
    EXPECT_EQ(doc["functions"][0]["name"], "start");
    EXPECT_EQ(doc["functions"][1]["name"], "leaf");
    // The padding after the call is data: the entry's only block is the call.
    ASSERT_EQ(doc["functions"][0]["blocks"].size(), 1u);
    const json& first = doc["blocks"][doc["functions"][0]["blocks"][0].get<std::size_t>()];
    EXPECT_EQ(first["end_pc"], BASE + 4);
    EXPECT_TRUE(first["successors"].empty());
    // Compact, keys sorted, one line.
    EXPECT_EQ(vornak::testing::read_file(dir_ / "program.json"),
              R"({"base":1048576,"blocks":[{"end_pc":1048580,"id":0,"pc":1048576,"successors":[]},)"
              R"({"end_pc":1048592,"id":1,"pc":1048588,"successors":[]}],"code_sha256":")" + hex +
                  R"(","format":"kelvo_whole_aot_program_v1","functions":[{"blocks":[0],"closed_static_cfg":true,)"
                  R"("direct_calls":[{"site":1048576,"target":1048588}],"entry":1048576,"indirect_sites":[],)"
                  R"("name":"start","tail_calls":[]},{"blocks":[1],"closed_static_cfg":true,"direct_calls":[],)"
                  R"("entry":1048588,"indirect_sites":[{"kind":"return","resolved":true,"site":1048588}],)"
                  R"("name":"leaf","tail_calls":[]}]})"
                  "\n");
}

TEST_F(WholeAotProgramMain, RefusesBadArgumentsAndKeepsAnExistingOutput) {
    vornak::testing::write_file(dir_ / "kept.json", "{}\n");
    auto args = arguments("kept.json");
    args.pop_back();  // without --force
    EXPECT_EQ(run(args), 1);
    EXPECT_NE(diagnostics_.str().find("--force"), std::string::npos);
    EXPECT_EQ(vornak::testing::read_file(dir_ / "kept.json"), "{}\n");

    const struct {
        std::vector<std::string> change;
        int status;
        const char* message;
    } cases[] = {
        {{"--base", "100000"}, 2, "--base must be a hexadecimal number"},
        {{"--executable-size", "0xZZ"}, 2, "--executable-size must be a hexadecimal number"},
        {{"--bogus", "1"}, 2, "unknown argument: --bogus"},
        {{"--code", "missing.bin"}, 1, "cannot read the code image"},
    };
    for (const auto& c : cases) {
        auto changed = arguments("out.json");
        bool replaced = false;
        for (std::size_t i = 0; i + 1 < changed.size(); ++i)
            if (changed[i] == c.change[0]) {
                changed[i + 1] = c.change[0] == "--code" ? (dir_ / c.change[1]).string() : c.change[1];
                replaced = true;
            }
        if (!replaced) changed.insert(changed.end(), c.change.begin(), c.change.end());
        EXPECT_EQ(run(changed), c.status) << c.message;
        EXPECT_NE(diagnostics_.str().find(c.message), std::string::npos) << diagnostics_.str();
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.json"));
    }
    EXPECT_EQ(run({"--code", "x"}), 2);

    // A range far beyond the text is harmless; a reversed one is refused.
    vornak::testing::write_file(dir_ / "audit.csv", "start,end,kind\n0x00000000,0xffffffff,padding\n");
    EXPECT_EQ(run(arguments("out.json")), 0) << diagnostics_.str();
    EXPECT_TRUE(json::parse(vornak::testing::read_file(dir_ / "out.json"))["blocks"].empty());
    std::filesystem::remove(dir_ / "out.json");
    vornak::testing::write_file(dir_ / "audit.csv", "start,end,kind\n0x00100008,0x00100004,padding\n");
    EXPECT_EQ(run(arguments("out.json")), 1);
    EXPECT_NE(diagnostics_.str().find("ends before it starts on line 2"), std::string::npos) << diagnostics_.str();

    vornak::testing::write_file(dir_ / "inventory.csv", "entry,name\n100000,plain\n");
    EXPECT_EQ(run(arguments("out.json")), 1);
    EXPECT_NE(diagnostics_.str().find("invalid entry address '100000' on line 2"), std::string::npos)
        << diagnostics_.str();
    vornak::testing::write_file(dir_ / "inventory.csv", "address,name\n0x100000,plain\n");
    EXPECT_EQ(run(arguments("out.json")), 1);
    EXPECT_NE(diagnostics_.str().find("no 'entry' column"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.json"));
}

TEST_F(WholeAotProgramMain, BoundaryAuditSizesAJumpTable) {
    const auto code = bytes_of({
        0xE28F6000,  // 00 add r6, pc, #0 (adr r6, 08)
        0xE796F105,  // 04 ldr pc, [r6, r5, lsl #2]: nothing in the code bounds r5
        0x00100010,  // 08 case 0
        0x00100014,  // 0c case 1
        0xE3A00001,  // 10 mov r0, #1
        0xE12FFF1E,  // 14 bx lr
    });
    vornak::testing::write_file(dir_ / "code.bin", std::string(code.begin(), code.end()));
    vornak::testing::write_file(dir_ / "inventory.csv", "entry,name\n0x00100000,switch\n");
    vornak::testing::write_file(dir_ / "audit.csv", "start,end,kind,owner\n0x00100008,0x00100010,jump_table,0x00100000\n");
    ASSERT_EQ(run(arguments("program.json")), 0) << diagnostics_.str();
    const json doc = json::parse(vornak::testing::read_file(dir_ / "program.json"));
    const json& f = doc["functions"][0];
    EXPECT_EQ(f["closed_static_cfg"], true);
    EXPECT_EQ(f["indirect_sites"][0]["kind"], "jump_table");
    EXPECT_EQ(f["blocks"].size(), 3u);
    const json& first = doc["blocks"][0];
    EXPECT_EQ(first["successors"], json::parse(R"([{"kind": "jump_table", "site": 1048592},
                                                   {"kind": "jump_table", "site": 1048596}])"));

    vornak::testing::write_file(dir_ / "audit.csv", "start,end,kind,owner\n");
    ASSERT_EQ(run(arguments("program.json")), 0) << diagnostics_.str();
    EXPECT_EQ(json::parse(vornak::testing::read_file(dir_ / "program.json"))["functions"][0]["closed_static_cfg"], false);
}

}  // namespace
