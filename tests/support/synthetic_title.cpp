/*
 * Generates a random but repeatable A32 program and writes it as a code image, a structural
 * program and a function selection. One word vector collects all the code, and function and block
 * addresses follow from how many words it holds so far. The words become bytes before the program
 * document is built, because that document carries their digest. An edit works on the bytes and
 * document kept in the struct, then writes both files again; the selection holds only entry
 * addresses and stays as it is.
 */
#include "support/synthetic_title.h"

#include <random>
#include <vector>

#include "foundation/digest.h"
#include "foundation/files.h"

namespace vornak::testing {

namespace fs = std::filesystem;

namespace {

// A random operation the block executor handles: immediates and registers
// vary, families cover every packed opcode.
std::uint32_t random_operation(std::mt19937& random) {
    // Modulo 13 keeps sp, lr and pc out of the rd and rn fields.
    const std::uint32_t rd = random() % 13;
    const std::uint32_t rn = random() % 13;
    const std::uint32_t imm = random() % 256;
    switch (random() % 12) {
    case 0: return 0xE3A00000 | rd << 12 | imm;              // mov rd, #imm
    case 1: return 0xE1A00000 | rd << 12 | rn;               // mov rd, rn
    case 2: return 0xE2800000 | rn << 16 | rd << 12 | imm;   // add rd, rn, #imm
    case 3: return 0xE2500000 | rn << 16 | rd << 12 | imm;   // subs rd, rn, #imm
    case 4: return 0xE3500000 | rn << 16 | imm;              // cmp rn, #imm
    // Scaled by 4, the offset stays a multiple of the word size and reaches at most 1020, which
    // fits the 12-bit field.
    case 5: return 0xE5900000 | rn << 16 | rd << 12 | imm * 4;  // ldr rd, [rn, #imm]
    case 6: return 0xE5000000 | rn << 16 | rd << 12 | imm * 4;  // str rd, [rn, #-imm]
    case 7: return 0xE0000090 | rd << 16 | rn << 8 | 1;      // mul rd, r1, rn
    case 8: return 0xE5D00000 | rn << 16 | rd << 12 | imm;   // ldrb rd, [rn, #imm]
    case 9: return 0xEE100A10 | rd << 12;                    // vmov rd, s0
    case 10: return 0xEE300A01;                              // vadd.f32 s0, s0, s2
    default: return 0x0A000000 | (random() % 64);            // beq
    }
}

void put_word(std::string& bytes, std::size_t offset, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 0xE12FFF1E is stored as 1E FF 2F E1.
        bytes[offset + i] = static_cast<char>((word >> (8 * i)) & 0xFF);
    }
}

// The two files are written as a pair because the program holds the digest of the code.
void write_documents(const SyntheticTitle& title) {
    atomic_write_bytes(title.code, title.code_bytes);
    atomic_write_bytes(title.program, title.document.dump());
}

}  // namespace

SyntheticTitle write_synthetic_title(const fs::path& directory, std::size_t count) {
    // A fixed seed makes the output repeatable. The standard fixes the sequence of mt19937, and
    // plain modulo avoids the library distributions, whose results may differ between
    // implementations.
    std::mt19937 random(20261217);
    SyntheticTitle made;
    json blocks = json::array();
    json functions = json::array();
    json selected = json::array();
    std::vector<std::uint32_t> words;
    for (std::size_t f = 0; f < count; ++f) {
        // Taken before any word of the function is added: with 10 words so far the entry is
        // 0x00100028.
        const std::uint32_t entry = SYNTHETIC_TITLE_BASE + static_cast<std::uint32_t>(words.size() * 4);
        json ids = json::array();
        const int block_count = 1 + static_cast<int>(random() % 15);
        for (int b = 0; b < block_count; ++b) {
            const std::uint32_t pc = SYNTHETIC_TITLE_BASE + static_cast<std::uint32_t>(words.size() * 4);
            const int length = 1 + static_cast<int>(random() % 8);
            for (int w = 0; w < length - 1; ++w) {
                words.push_back(random_operation(random));
            }
            // Every block ends in a branch and only the last one returns. The bne has offset 0,
            // which targets its own address plus 8.
            words.push_back(b + 1 == block_count ? 0xE12FFF1E : 0x1A000000);  // bx lr, or bne
            // Ids run on across functions, so an id is also the block's index in the array.
            const std::size_t id = blocks.size();
            blocks.push_back({{"id", id}, {"pc", pc}, {"end_pc", pc + 4 * length}, {"successors", json::array()}});
            ids.push_back(id);
        }
        functions.push_back({{"entry", entry},
                             {"name", "sub_" + std::to_string(entry)},
                             {"blocks", ids},
                             {"closed_static_cfg", true},
                             {"direct_calls", json::array()},
                             {"tail_calls", json::array()},
                             {"indirect_sites", json::array()}});
        selected.push_back({{"entry", entry}});
    }
    // The count must be read before the array is moved into the document below.
    made.blocks = blocks.size();
    made.code_bytes.assign(words.size() * 4, '\0');
    for (std::size_t i = 0; i < words.size(); ++i) {
        put_word(made.code_bytes, i * 4, words[i]);
    }
    made.document = {{"format", "kelvo_whole_aot_program_v1"},
                     {"code_sha256", sha256_bytes(made.code_bytes)},
                     {"base", SYNTHETIC_TITLE_BASE},
                     {"blocks", std::move(blocks)},
                     {"functions", std::move(functions)}};
    made.program = directory / "aot_program.json";
    made.selection = directory / "whole_aot_functions.json";
    made.code = directory / "code.bin";
    write_documents(made);
    atomic_write_json(made.selection, {{"format", "kelvo_whole_aot_function_selection_v1"},
                                       {"functions", selected},
                                       {"external_functions", json::array()}});
    return made;
}

void edit_synthetic_title(SyntheticTitle& title, std::uint32_t address, std::uint32_t word) {
    // The address must lie inside the image, since the difference indexes the bytes directly:
    // 0x00100008 becomes offset 8.
    put_word(title.code_bytes, address - SYNTHETIC_TITLE_BASE, word);
    title.document["code_sha256"] = sha256_bytes(title.code_bytes);
    write_documents(title);
}

}  // namespace vornak::testing
