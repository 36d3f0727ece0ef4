// Oracles on the demo title, built for the 3DS by this build: the decoder
// against Capstone on every word of its text, and the structural builder
// against the linker's own symbols. The builder gets the function symbols
// (or only the entry point) and no boundary audit; the assembler's mapping
// symbols ($a code, $d data) tell which words are data.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "arm_decode_oracle.h"
#include "support/process_runner.h"
#include "support/temporary_directory.h"
#include "whole_aot_program.h"

namespace {

namespace wap = kelvo::whole_aot_program;
using nlohmann::json;

// The ELF file and code.bin in this directory must belong to the same link, because the tests use
// addresses from the one to index the bytes of the other.
const std::filesystem::path DEMO_DIR = KELVO_DEMO_DIR;

// Copying into uint8_t makes bytes from 0x80 up positive numbers, whatever the sign of char.
std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
    const std::string text = vornak::testing::read_file(path);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

template <typename T>
T at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    // Both a short file and a wrong offset inside it end in this exception, not in a read past the
    // buffer.
    if (offset + sizeof(T) > bytes.size()) throw std::runtime_error("ELF file is truncated");
    T value;
    // A copy is used because the offset need not be aligned for T. The value comes out in host
    // byte order, so the host must be little-endian like the file.
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// text_end is exclusive. Functions are keyed by address, so several symbols at one address count
// as one function, with the name read last.
struct ElfSymbols {
    std::uint32_t text_start = 0, text_end = 0;
    std::map<std::uint32_t, std::string> functions;  // STT_FUNC in .text, Thumb bit clear
    std::map<std::uint32_t, bool> mapping;           // address -> is data ($d)
};

// Reads the section table and .symtab of a little-endian ELF32 file.
ElfSymbols read_elf(const std::filesystem::path& path) {
    const auto elf = read_all(path);
    // 52 bytes is the size of an ELF32 header. The two bytes after the magic select 32-bit and
    // little-endian. The literal is split after \x7f because the E of ELF is a hexadecimal digit
    // and would otherwise join the escape.
    if (elf.size() < 52 || std::memcmp(elf.data(), "\x7f" "ELF\x01\x01", 6) != 0)
        throw std::runtime_error("not a little-endian ELF32 file: " + path.string());
    const auto shoff = at<std::uint32_t>(elf, 32);
    const auto shentsize = at<std::uint16_t>(elf, 46), shnum = at<std::uint16_t>(elf, 48),
               shstrndx = at<std::uint16_t>(elf, 50);
    // Reads one 32-bit field of section header i. The field offsets used below are 0 for the name,
    // 4 for the type, 12 for the address, 16 for the file offset, 20 for the size and 24 for the
    // linked section.
    auto section = [&](std::size_t i, std::size_t field) { return at<std::uint32_t>(elf, shoff + i * shentsize + field); };
    const std::uint32_t names = section(shstrndx, 16);
    ElfSymbols out;
    // Symbols name their section by index, so .text must be found before the symbol table is read.
    // Index 0 is the null section and can't be .text.
    std::size_t text_index = 0;
    for (std::size_t i = 0; i < shnum; ++i) {
        const char* name = reinterpret_cast<const char*>(elf.data() + names + section(i, 0));
        if (std::strcmp(name, ".text") == 0) {
            text_index = i;
            out.text_start = section(i, 12);
            out.text_end = out.text_start + section(i, 20);
        }
    }
    for (std::size_t i = 0; i < shnum; ++i) {
        if (section(i, 4) != 2) continue;  // SHT_SYMTAB
        // The link field of a symbol table holds the index of its string table, whose file offset
        // is then looked up.
        const std::uint32_t offset = section(i, 16), size = section(i, 20), strings = section(section(i, 24), 16);
        // A symbol takes 16 bytes: the name at 0, the value at 4, the type and binding at 12 and
        // the section index at 14.
        for (std::uint32_t s = 0; s + 16 <= size; s += 16) {
            const std::string name(reinterpret_cast<const char*>(elf.data() + strings + at<std::uint32_t>(elf, offset + s)));
            const auto value = at<std::uint32_t>(elf, offset + s + 4);
            const auto info = at<std::uint8_t>(elf, offset + s + 12);
            const auto shndx = at<std::uint16_t>(elf, offset + s + 14);
            if (shndx != text_index) continue;
            // The low four bits of info are the symbol type. A function with an odd address, which
            // marks Thumb code, is left out; its address is not rounded down.
            if ((info & 15) == 2 && (value & 1) == 0) out.functions[value] = name;
            // Besides the plain "$d", numbered forms such as "$d.1" count. The dot is part of the
            // test, so a symbol named "$data" is not taken for a mapping symbol.
            if (name == "$d" || name.rfind("$d.", 0) == 0) out.mapping[value] = true;
            if (name == "$a" || name.rfind("$a.", 0) == 0) out.mapping[value] = false;
        }
    }
    if (out.text_end == 0 || out.functions.empty()) throw std::runtime_error("no text symbols in " + path.string());
    return out;
}

// A mapping symbol holds from its address up to the next one. With $a at 0x100000 and $d at
// 0x100040, the word at 0x10003c is code and the one at 0x100044 is data. An address before the
// first mapping symbol counts as code.
bool is_data(const ElfSymbols& elf, std::uint32_t address) {
    auto it = elf.mapping.upper_bound(address);
    if (it == elf.mapping.begin()) return false;
    return std::prev(it)->second;
}

TEST(DemoTitleOracle, DecoderAgreesWithCapstoneOnEveryWordOfTheText) {
    const ElfSymbols elf = read_elf(DEMO_DIR / "demo_title.elf");
    const auto code = read_all(DEMO_DIR / "code.bin");
    kelvo_oracle::Capstone capstone;
    kelvo_oracle::Tally tally;
    std::size_t words = 0;
    for (std::uint32_t address = elf.text_start; address + 4 <= elf.text_end; address += 4, ++words) {
        const std::size_t offset = address - elf.text_start;
        std::uint32_t word;
        std::memcpy(&word, code.data() + offset, 4);
        // Data words are compared too, which puts the decoder to the test on bit patterns that no
        // compiler would emit. Only the validity check below is limited to code.
        kelvo_oracle::compare(capstone, word, address, tally);
        // Every instruction the compiler emitted decodes.
        if (!is_data(elf, address))
            EXPECT_TRUE(kelvo::decode_arm_word(word, address).valid()) << std::hex << address << ": " << word;
    }
    kelvo_oracle::report(tally, "demo title text", words);
}

// Runs the translator inside this process and reads its output file back. The two runs of the test
// below write to the same program.json, so each result is parsed before the next run starts.
json build(const std::filesystem::path& inventory, const std::filesystem::path& dir, std::uint32_t text_bytes) {
    char size[16];
    std::snprintf(size, sizeof size, "0x%x", text_bytes);
    std::ostringstream diagnostics;
    const int status = wap::main({"--code", (DEMO_DIR / "code.bin").string(), "--inventory", inventory.string(), "--base",
                                  "0x100000", "--executable-size", size, "--output", (dir / "program.json").string(),
                                  "--force"},
                                 diagnostics);
    // This can't be an ASSERT, which needs a function that returns void.
    EXPECT_EQ(status, 0) << diagnostics.str();
    return json::parse(vornak::testing::read_file(dir / "program.json"));
}

TEST(DemoTitleOracle, BuilderFindsEveryFunctionAndNeverDecodesData) {
    const ElfSymbols elf = read_elf(DEMO_DIR / "demo_title.elf");
    // build() and entry.csv both have this base address written into them, so the link address
    // must agree.
    ASSERT_EQ(elf.text_start, 0x00100000u);
    vornak::testing::TemporaryDirectory dir;
    std::string inventory = "entry,name\n";
    for (const auto& [entry, name] : elf.functions) {
        char line[128];
        std::snprintf(line, sizeof line, "0x%08x,%s\n", entry, name.c_str());
        inventory += line;
    }
    vornak::testing::write_file(dir / "symbols.csv", inventory);
    vornak::testing::write_file(dir / "entry.csv", "entry,name\n0x00100000,_start\n");

    // The first run is given all function symbols. The second gets only the entry point and has to
    // discover the other functions from the code.
    for (const char* seeds : {"symbols.csv", "entry.csv"}) {
        SCOPED_TRACE(seeds);
        const json program = build(dir / seeds, dir.path(), elf.text_end - elf.text_start);
        std::set<std::uint32_t> entries;
        std::size_t closed = 0;
        for (const json& f : program["functions"]) {
            entries.insert(f["entry"].get<std::uint32_t>());
            closed += f["closed_static_cfg"].get<bool>();
        }
        std::size_t found = 0, words = 0;
        for (const auto& [entry, name] : elf.functions) found += entries.contains(entry);
        // Holds for both runs: even when started from the entry point alone, the builder may not
        // report a function where the linker has no symbol.
        for (std::uint32_t entry : entries) EXPECT_TRUE(elf.functions.contains(entry)) << std::hex << entry;
        for (const json& block : program["blocks"]) {
            const auto pc = block["pc"].get<std::uint32_t>(), end = block["end_pc"].get<std::uint32_t>();
            EXPECT_GE(pc, elf.text_start);
            EXPECT_LE(end, elf.text_end);
            // end_pc is exclusive. The words are counted per block, so a word that lies in two
            // blocks counts twice.
            for (std::uint32_t a = pc; a < end; a += 4, ++words)
                EXPECT_FALSE(is_data(elf, a)) << "data word 0x" << std::hex << a << " decoded in a block";
        }
        std::printf("structural oracle (%s): %zu of %zu function symbols found, %zu functions, %zu closed, "
                    "%zu blocks, %zu instruction words, 0 data words\n",
                    seeds, found, elf.functions.size(), entries.size(), closed, program["blocks"].size(), words);
        // With all the symbols given, none may be lost. From the entry point alone, the test asks
        // only for more than one function, that is, for something beyond the seed. The name is
        // wrapped in std::string because comparing two char pointers would compare addresses.
        if (std::string(seeds) == "symbols.csv") EXPECT_EQ(found, elf.functions.size());
        else EXPECT_GT(found, 1u);
    }
}

#ifdef KELVO_STRUCTURAL_SAMPLE
// The same checks on a small program with the shapes that broke the builder
// before (tables guarded by hs, masked or spilled indexes, pools behind calls
// that do not return), compiled and linked by clang-19 at every level: every
// function symbol is found and closed, no other function is invented, and no
// data word is decoded.
TEST(DemoTitleOracle, BuilderReadsAProgramAtEveryOptimisationLevel) {
    vornak::testing::TemporaryDirectory dir;
    for (const char* level : {"-O0", "-O1", "-O2", "-O3", "-Os", "-Oz"}) {
        SCOPED_TRACE(level);
        const auto object = dir / "sample.o", elf_path = dir / "sample.elf", code = dir / "code.bin";
        // The lambda returns void, as ASSERT_EQ requires.
        auto run = [](const char* tool, const std::vector<std::string>& arguments) {
            const auto result = vornak::testing::run_process(tool, arguments);
            ASSERT_EQ(result.exit_status, 0) << tool << ": " << result.err;
        };
        // The link below has no C library, so the sample is compiled freestanding. -marm keeps it
        // in 32-bit instructions, the only ones whose function symbols read_elf() accepts.
        run(KELVO_ORACLE_CLANG, {"--target=armv6kz-none-eabihf", "-marm", "-mfpu=vfpv2", "-mfloat-abi=hard", "-std=c11",
                                 level, "-ffreestanding", "-fno-builtin", "-fno-pic", "-c", KELVO_STRUCTURAL_SAMPLE,
                                 "-o", object.string()});
        // -Ttext places the code at the base address that is passed to the translator and checked
        // below.
        run(KELVO_ORACLE_LLD, {"-static", "-nostdlib", "-e", "start", "--image-base=0", "-Ttext=0x100000",
                               "--no-rosegment", object.string(), "-o", elf_path.string()});
        // The raw image holds .text alone, so its byte 0 is the word at 0x100000.
        run(KELVO_ORACLE_OBJCOPY, {"-O", "binary", "--only-section=.text", elf_path.string(), code.string()});
        const ElfSymbols elf = read_elf(elf_path);
        ASSERT_EQ(elf.text_start, 0x00100000u);
        std::string inventory = "entry,name\n";
        for (const auto& [entry, name] : elf.functions) {
            char line[128];
            std::snprintf(line, sizeof line, "0x%08x,%s\n", entry, name.c_str());
            inventory += line;
        }
        vornak::testing::write_file(dir / "symbols.csv", inventory);
        char size[16];
        std::snprintf(size, sizeof size, "0x%x", elf.text_end - elf.text_start);
        std::ostringstream diagnostics;
        ASSERT_EQ(wap::main({"--code", code.string(), "--inventory", (dir / "symbols.csv").string(), "--base",
                             "0x100000", "--executable-size", size, "--output", (dir / "program.json").string(),
                             "--force"},
                            diagnostics),
                  0)
            << diagnostics.str();
        const json program = json::parse(vornak::testing::read_file(dir / "program.json"));
        std::set<std::uint32_t> entries;
        for (const json& f : program["functions"]) {
            const auto entry = f["entry"].get<std::uint32_t>();
            entries.insert(entry);
            EXPECT_TRUE(elf.functions.contains(entry)) << "invented function 0x" << std::hex << entry;
            EXPECT_EQ(f["closed_static_cfg"], true) << elf.functions.at(entry) << ": " << f["indirect_sites"];
        }
        // Each entry was checked against the symbols above, so equal sizes mean that the two sets
        // are the same and no function was missed.
        EXPECT_EQ(entries.size(), elf.functions.size());
        for (const json& block : program["blocks"])
            for (std::uint32_t a = block["pc"]; a < block["end_pc"].get<std::uint32_t>(); a += 4)
                EXPECT_FALSE(is_data(elf, a)) << "data word 0x" << std::hex << a << " decoded in a block";
    }
}
#endif

}  // namespace
