// Turns the linked demo title (a 32-bit little-endian ARM ELF with three
// loadable segments) into what a 3DS application ships and what the
// translator's distribution data says about it:
//
//   code.bin           text, rodata and data pages back to back, as loaded
//   exheader.bin       the 0x800-byte ExHeader describing those segments
//   demo_title.json    segment addresses, sizes and page counts, entry, bss
//   codebin_function_inventory.csv, codebin_callable_boundary_residue_audit_166.csv
//   whole_aot_functions.json, whole_aot_product_manifest.json
//
// The CSV and JSON forms are described in the README beside the translator
// data (distribution/tools/kelvo/native_a32_runtime/README.md).
//
// Usage: demo_title_image --elf PATH --output-dir DIR
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/json.h"

namespace fs = std::filesystem;
using vornak::json;

namespace {

// Every alignment check, page count and padding step here uses this size, and a page holds 4096
// bytes.
constexpr std::uint32_t PAGE_SIZE = 0x1000;
constexpr std::uint32_t APPLICATION_BASE = 0x00100000;
constexpr std::uint32_t STACK_SIZE = 0x4000;
// Goes into the ExHeader as jump id and in the access control info, and also into demo_title.json,
// so all of them agree.
constexpr std::uint64_t PROGRAM_ID = 0x000400000F7D0000ull;
// The process name field at the start of the ExHeader is 8 bytes wide, so a replacement may have
// at most 8 characters.
constexpr char PROCESS_NAME[] = "KVDEMO";
constexpr char PRODUCT_ID[] = "kelvo_demo_title";

// Rounds up to whole pages but never returns 0, so an empty segment still takes one page: 0 gives
// 1, 0x1000 gives 1 and 0x1001 gives 2. The overlap check, code.bin, the ExHeader and the JSON all
// rely on this same rounding.
std::uint32_t pages_of(std::uint32_t bytes)
{
    return std::max<std::uint32_t>(1, (bytes + PAGE_SIZE - 1) / PAGE_SIZE);
}

std::string hex32(std::uint32_t value)
{
    // Exactly "0x", eight digits and the terminating NUL.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Owns the whole file and offers reads by file offset, not by load address. Every read passes
// through need(), so a header that points outside the file ends in a ValueError instead of a stray
// read.
class ElfImage {
public:
    explicit ElfImage(std::string bytes) : bytes_(std::move(bytes)) {}

    // Builds the value from single bytes, so neither the host's byte order nor the alignment of
    // the offset matters: bytes 34 12 00 00 give 0x1234.
    std::uint32_t u32(std::size_t offset) const
    {
        need(offset, 4);
        return static_cast<std::uint32_t>(byte(offset)) | static_cast<std::uint32_t>(byte(offset + 1)) << 8 |
               static_cast<std::uint32_t>(byte(offset + 2)) << 16 | static_cast<std::uint32_t>(byte(offset + 3)) << 24;
    }
    std::uint16_t u16(std::size_t offset) const
    {
        need(offset, 2);
        return static_cast<std::uint16_t>(byte(offset) | byte(offset + 1) << 8);
    }
    std::uint8_t byte(std::size_t offset) const
    {
        need(offset, 1);
        return static_cast<std::uint8_t>(bytes_[offset]);
    }
    // The view points into bytes_, so it must not outlive this object.
    std::string_view slice(std::size_t offset, std::size_t size) const
    {
        need(offset, size);
        return std::string_view(bytes_).substr(offset, size);
    }
    std::string c_string(std::size_t offset) const
    {
        // Rejects an offset at or past the end before the search; the search itself then insists
        // on a NUL inside the file.
        need(offset, 1);
        auto end = bytes_.find('\0', offset);
        if (end == std::string::npos)
            throw vornak::ValueError("ELF string runs past the end of the file");
        return bytes_.substr(offset, end - offset);
    }

private:
    void need(std::size_t offset, std::size_t size) const
    {
        // Subtracting after the first test keeps the check free of overflow, which offset + size
        // would not be. In a 100-byte file, offset 98 with size 4 fails because 4 > 2, while
        // offset 100 with size 0 passes.
        if (offset > bytes_.size() || size > bytes_.size() - offset)
            throw vornak::ValueError("ELF file is truncated");
    }
    std::string bytes_;
};

// One loadable segment. memory_size beyond file_size is zero-filled memory that has no bytes in
// the file; read_elf allows that for data alone.
struct Segment {
    std::string name;
    std::uint32_t address = 0;
    std::uint32_t file_offset = 0;
    std::uint32_t file_size = 0;
    std::uint32_t memory_size = 0;
    std::uint32_t flags = 0;
};

struct Symbol {
    std::string name;
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    std::uint8_t type = 0;
    // True for any binding other than local, so weak symbols count as global too.
    bool global = false;
};

// The result of read_elf. Other functions index segments directly with 0, 1 and 2, which works
// because read_elf returns only when exactly three are present in that order.
struct Title {
    std::uint32_t entry = 0;
    std::vector<Segment> segments;  // text, rodata, data
    std::vector<Symbol> symbols;
};

constexpr std::uint8_t STT_NOTYPE = 0;
constexpr std::uint8_t STT_FUNC = 2;

// Checks the layout that the later steps take for granted and throws ValueError at the first
// breach, so they need not test it again. Segments come from the program headers, symbols from the
// section headers.
Title read_elf(const ElfImage& elf)
{
    // The literal is split because E is a hexadecimal digit and would otherwise become part of the
    // \x7f escape. Byte 4 is the file class and byte 5 the byte order.
    if (elf.slice(0, 4) != "\x7f" "ELF" || elf.byte(4) != 1 || elf.byte(5) != 1)
        throw vornak::ValueError("not a 32-bit little-endian ELF file");
    if (elf.u16(18) != 40)
        throw vornak::ValueError("ELF file is not for ARM");
    Title title;
    title.entry = elf.u32(24);

    // File offset, entry size and entry count of the program header table.
    std::uint32_t phoff = elf.u32(28);
    std::uint16_t phentsize = elf.u16(42);
    std::uint16_t phnum = elf.u16(44);
    static const char* const NAMES[] = {"text", "rodata", "data"};
    static const std::uint32_t FLAGS[] = {5, 4, 6};  // R+X, R, R+W
    for (std::uint16_t i = 0; i < phnum; ++i) {
        std::size_t at = phoff + static_cast<std::size_t>(i) * phentsize;
        if (elf.u32(at) != 1)  // PT_LOAD
            continue;
        // A segment is known only by its position among the loadable ones: the first is text, the
        // second rodata, the third data. The permission test below catches a different order.
        std::size_t index = title.segments.size();
        if (index == 3)
            throw vornak::ValueError("ELF file has more than three loadable segments");
        // The fields follow the order of Segment, not of the file: address is at +8 and file
        // offset at +4, so those two reads look swapped but are not.
        Segment segment{NAMES[index], elf.u32(at + 8), elf.u32(at + 4), elf.u32(at + 16), elf.u32(at + 20), elf.u32(at + 24)};
        if (segment.flags != FLAGS[index])
            throw vornak::ValueError("loadable segment " + segment.name + " has unexpected permissions");
        if (segment.address % PAGE_SIZE != 0)
            throw vornak::ValueError("loadable segment " + segment.name + " is not page aligned");
        // The ExHeader carries a single bss size, which build_exheader takes from the data
        // segment, so zero-filled bytes elsewhere could not be described.
        if (index < 2 && segment.memory_size != segment.file_size)
            throw vornak::ValueError("only the data segment may hold zero-filled bytes");
        title.segments.push_back(segment);
    }
    if (title.segments.size() != 3)
        throw vornak::ValueError("ELF file must have text, rodata and data segments");
    if (title.segments[0].address != APPLICATION_BASE)
        throw vornak::ValueError("text segment does not start at the application base");
    for (std::size_t i = 1; i < 3; ++i) {
        const Segment& before = title.segments[i - 1];
        // Compares against the end rounded up to pages. Text at 0x00100000 with 0x1801 bytes takes
        // two pages, so rodata may start at 0x00102000 or later; a gap is accepted.
        if (before.address + pages_of(before.memory_size) * PAGE_SIZE > title.segments[i].address)
            throw vornak::ValueError("segment " + title.segments[i].name + " overlaps the one before it");
    }
    if (title.entry != title.segments[0].address)
        throw vornak::ValueError("entry point is not the first byte of the text segment");

    // File offset, entry size and entry count of the section header table.
    std::uint32_t shoff = elf.u32(32);
    std::uint16_t shentsize = elf.u16(46);
    std::uint16_t shnum = elf.u16(48);
    for (std::uint16_t i = 0; i < shnum; ++i) {
        std::size_t at = shoff + static_cast<std::size_t>(i) * shentsize;
        if (elf.u32(at + 4) != 2)  // SHT_SYMTAB
            continue;
        std::uint32_t offset = elf.u32(at + 16);
        std::uint32_t size = elf.u32(at + 20);
        std::uint32_t link = elf.u32(at + 24);
        std::uint32_t entsize = elf.u32(at + 36);
        // The link field of a symbol table is the section index of its string table; +16 in that
        // section's header is the file offset of the strings.
        std::uint32_t strtab = elf.u32(shoff + static_cast<std::size_t>(link) * shentsize + 16);
        // A size of 0 would keep the loop below from advancing, and the fields read there reach up
        // to byte 15 of an entry.
        if (entsize < 16)
            throw vornak::ValueError("ELF symbol table has a bad entry size");
        // Takes whole entries only; leftover bytes shorter than an entry at the end are ignored.
        for (std::uint32_t s = offset; s + entsize <= offset + size; s += entsize) {
            std::uint8_t info = elf.byte(s + 12);
            if (elf.u16(s + 14) == 0)  // undefined
                continue;
            // The low four bits of info are the type and the high four the binding, where 0 is
            // local: 0x12 is a global function.
            Symbol symbol{elf.c_string(strtab + elf.u32(s)), elf.u32(s + 4), elf.u32(s + 8),
                          static_cast<std::uint8_t>(info & 0xF), (info >> 4) != 0};
            title.symbols.push_back(std::move(symbol));
        }
    }
    // Also reached when a symbol table exists but defines nothing.
    if (title.symbols.empty())
        throw vornak::ValueError("ELF file has no symbol table");
    return title;
}

// code.bin: each segment's file bytes, zero-padded to its pages.
std::string build_code(const ElfImage& elf, const Title& title)
{
    std::string code;
    for (const Segment& segment : title.segments) {
        // Starts as zeros, so whatever the file bytes don't cover is the padding. Sized by
        // file_size, so bss adds no pages beyond those the stored bytes need, and an empty data
        // segment still yields one zero page.
        std::string pages(static_cast<std::size_t>(pages_of(segment.file_size)) * PAGE_SIZE, '\0');
        std::string_view bytes = elf.slice(segment.file_offset, segment.file_size);
        std::copy(bytes.begin(), bytes.end(), pages.begin());
        // Pages are joined without regard to address gaps, so an offset in code.bin follows from
        // the page counts of the earlier segments, not from the load addresses.
        code += pages;
    }
    return code;
}

// Stores the low byte first, so 0x4000 becomes 00 40 00 00. It overwrites in place, and the caller
// must make sure that four bytes exist at the offset.
void put32(std::string& buffer, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        buffer[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put64(std::string& buffer, std::size_t offset, std::uint64_t value)
{
    // The low word goes first to keep the whole value little-endian.
    put32(buffer, offset, static_cast<std::uint32_t>(value));
    put32(buffer, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

// The ExHeader (0x400 bytes) followed by its access descriptor (0x400 bytes),
// as a decrypted cartridge carries them. The code is stored compressed in the
// ExeFS, so the flag at 0x00D says so.
std::string build_exheader(const Title& title)
{
    std::string header(0x800, '\0');
    // The -1 leaves out the terminating NUL; the rest of the name field is already zero.
    std::copy(std::begin(PROCESS_NAME), std::end(PROCESS_NAME) - 1, header.begin());
    header[0x00D] = 0x01;  // ExeFS code is compressed
    // Each segment record is three words: address, page count and size. The fourth word of the
    // 16-byte row belongs to something else: the stack size at 0x01C and the bss size at 0x03C.
    const std::size_t SEGMENT_AT[] = {0x010, 0x020, 0x030};
    for (std::size_t i = 0; i < 3; ++i) {
        const Segment& segment = title.segments[i];
        put32(header, SEGMENT_AT[i], segment.address);
        // Counts the pages of file bytes, which matches what build_code emits for the segment.
        put32(header, SEGMENT_AT[i] + 4, pages_of(segment.file_size));
        put32(header, SEGMENT_AT[i] + 8, segment.file_size);
    }
    put32(header, 0x01C, STACK_SIZE);
    put32(header, 0x03C, title.segments[2].memory_size - title.segments[2].file_size);
    put64(header, 0x1C8, PROGRAM_ID);  // jump id

    // Access control info: program id, core version 2, memory mode 0,
    // priority 0x30, and a service list that a real application would carry.
    put64(header, 0x200, PROGRAM_ID);
    put32(header, 0x208, 2);
    header[0x20D] = 0x00;
    header[0x20E] = 0x00;
    header[0x20F] = 0x30;
    const char* const SERVICES[] = {"APT:U", "fs:USER", "gsp::Gpu", "hid:USER", "srv:"};
    // Names sit in 8-byte slots from 0x250 on. Shorter ones are zero-padded, while "gsp::Gpu" and
    // "hid:USER" fill their slot with no terminator.
    for (std::size_t i = 0; i < std::size(SERVICES); ++i) {
        std::string_view name = SERVICES[i];
        std::copy(name.begin(), name.end(), header.begin() + 0x250 + 8 * i);
    }
    for (std::size_t at = 0x370; at < 0x3E0; at += 4)  // unused kernel descriptors
        put32(header, at, 0xFFFFFFFF);
    // This is the last byte of the block at 0x200 to 0x3FF. Anything in that block must be set
    // before the copy below, or the duplicate at 0x600 would differ.
    header[0x3FF] = 0x02;  // ARM9 descriptor version
    // Access descriptor: signature and public key left zero, then a copy of
    // the access control info.
    std::copy(header.begin() + 0x200, header.begin() + 0x400, header.begin() + 0x600);
    return header;
}

// Mapping symbols mark where code or data begins. The name is '$' and the kind, alone or followed
// by a dot and a suffix: "$d" and "$d.12" match for 'd', "$data" does not.
bool is_mapping_symbol(const Symbol& symbol, char kind)
{
    const std::string& n = symbol.name;
    return symbol.type == STT_NOTYPE && n.size() >= 2 && n[0] == '$' && n[1] == kind && (n.size() == 2 || n[2] == '.');
}

// Covers the half-open range from entry up to, but not including, end.
struct Function {
    std::uint32_t entry = 0;
    std::uint32_t end = 0;
    std::string name;
};

// One function per address: aliases keep the global, then the smallest name.
std::vector<Function> text_functions(const Title& title)
{
    const Segment& text = title.segments[0];
    // The map sorts by address, so the returned functions are in entry order, which the padding
    // walk in boundary_audit_csv depends on. The pointers refer to title.symbols, which stays
    // unchanged meanwhile.
    std::map<std::uint32_t, const Symbol*> chosen;
    for (const Symbol& symbol : title.symbols) {
        if (symbol.type != STT_FUNC)
            continue;
        // Thumb functions carry bit 0 in their address, so the remainder test turns them away
        // along with misaligned ones.
        if (symbol.value % 4 != 0 || symbol.value < text.address || symbol.value >= text.address + text.file_size)
            throw vornak::ValueError("function " + symbol.name + " is not A32 code in the text segment");
        const Symbol*& slot = chosen[symbol.value];
        // With a local "a" and globals "z" and "m" at one address, "m" wins whatever order they
        // come in, so the output doesn't depend on symbol order.
        if (!slot || (symbol.global && !slot->global) ||
            (symbol.global == slot->global && symbol.name < slot->name))
            slot = &symbol;
    }
    std::vector<Function> functions;
    // A symbol without a size, as hand-written assembly may leave it, counts as a single 4-byte
    // instruction so that the range is not empty.
    for (const auto& [entry, symbol] : chosen)
        functions.push_back({entry, entry + std::max<std::uint32_t>(symbol->size, 4), symbol->name});
    return functions;
}

std::string inventory_csv(const std::vector<Function>& functions)
{
    std::string text = "entry,end,name,source\n";
    for (const Function& f : functions)
        text += hex32(f.entry) + "," + hex32(f.end) + "," + f.name + ",symbol\n";
    return text;
}

// Turns a load address into a file offset. The address must not lie below the text segment; with
// text stored at file offset 0x1000, address 0x00100010 is read from 0x1010.
std::uint32_t text_word(const ElfImage& elf, const Segment& text, std::uint32_t address)
{
    return elf.u32(text.file_offset + (address - text.address));
}

// Data inside functions (from the `$d` mapping symbols) and the bytes of the
// text pages outside every function.
std::string boundary_audit_csv(const ElfImage& elf, const Title& title, const std::vector<Function>& functions)
{
    const Segment& text = title.segments[0];
    // Rounded up to pages, so the zero fill after the last text byte is reported as padding as
    // well.
    const std::uint32_t text_end = text.address + pages_of(text.file_size) * PAGE_SIZE;
    std::vector<std::pair<std::uint32_t, char>> marks;  // address, 'a' or 'd'
    for (const Symbol& symbol : title.symbols) {
        for (char kind : {'a', 'd', 't'}) {
            // Thumb marks are stored as code too, since all that matters here is where data starts
            // and where it stops.
            if (is_mapping_symbol(symbol, kind) && symbol.value >= text.address && symbol.value < text_end)
                marks.emplace_back(symbol.value, kind == 'd' ? 'd' : 'a');
        }
    }
    // Address order lets the search below take the first later mark as the nearest one.
    std::sort(marks.begin(), marks.end());

    struct Range {
        std::uint32_t start, end;
        std::string kind, owner;
    };
    std::vector<Range> ranges;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (marks[i].second != 'd')
            continue;
        std::uint32_t start = marks[i].first;
        auto owner = std::find_if(functions.begin(), functions.end(),
                                  [&](const Function& f) { return f.entry <= start && start < f.end; });
        if (owner == functions.end())
            continue;  // outside every function: reported as padding below
        // Data runs to the next mark or to the end of its function, whichever comes first. In a
        // function from 0x00100000 to 0x00100040, a "$d" at 0x00100030 covers the last 16 bytes,
        // or only 8 if a "$a" follows at 0x00100038.
        std::uint32_t end = owner->end;
        for (std::size_t j = i + 1; j < marks.size(); ++j) {
            // Marks at the same address are passed over, as they would give an empty range.
            if (marks[j].first > start) {
                end = std::min(end, marks[j].first);
                break;
            }
        }
        if (end <= start)
            continue;
        // A table after `ldr pc, [rN, rM, lsl #2]` is a switch's jump table.
        bool table = start >= owner->entry + 4 &&
                     (text_word(elf, text, start - 4) & 0x0FF0FFF0u) == 0x0790F100u;
        // The mask drops the condition and both register numbers, so 0x979FF103 (ldrls pc, [pc,
        // r3, lsl #2]) reduces to 0x0790F100 and matches. The test on entry + 4 keeps the word
        // before the data inside the same function.
        ranges.push_back({start, end, table ? "jump_table" : "literal_pool", hex32(owner->entry)});
    }
    // The end of everything covered so far. Functions at 0x00100000..0x00100010 and
    // 0x00100020..0x00100030 leave 0x00100010..0x00100020 as padding.
    std::uint32_t cursor = text.address;
    for (const Function& f : functions) {
        if (f.entry > cursor)
            ranges.push_back({cursor, f.entry, "padding", ""});
        // The maximum keeps the cursor from moving back when a function lies inside an earlier,
        // longer one.
        cursor = std::max(cursor, f.end);
    }
    if (cursor < text_end)
        ranges.push_back({cursor, text_end, "padding", ""});
    // Data ranges and padding were collected separately; this merges them into address order.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });

    std::string out = "start,end,kind,owner\n";
    for (const Range& r : ranges)
        out += hex32(r.start) + "," + hex32(r.end) + "," + r.kind + "," + r.owner + "\n";
    return out;
}

// Here "size" is the exact number of stored bytes, while "file_size" is the padded length in
// code.bin: 0x1801 bytes give size 6145, pages 2 and file_size 8192.
json segment_json(const Segment& segment)
{
    return json{{"address", segment.address},
                {"size", segment.file_size},
                {"pages", pages_of(segment.file_size)},
                {"file_size", pages_of(segment.file_size) * PAGE_SIZE}};
}

void write_outputs(const ElfImage& elf, const Title& title, const fs::path& out)
{
    fs::create_directories(out);
    // Code, ExHeader and function list are built before the first write, so an error in any of
    // them leaves no output file behind.
    const std::string code = build_code(elf, title);
    const std::string exheader = build_exheader(title);
    const std::vector<Function> functions = text_functions(title);

    json selection_functions = json::array();
    for (const Function& f : functions)
        selection_functions.push_back(json{{"entry", f.entry}, {"name", f.name}});
    const json selection{{"format", "kelvo_whole_aot_function_selection_v1"},
                         {"functions", selection_functions},
                         {"external_functions", json::array()}};
    // Serialised once and used both for the hash in the manifest and for the file itself. Writing
    // the JSON by another route could change its bytes and break the match.
    const std::string selection_text = vornak::canonical_json_text(selection);

    // Hashes the same string that is written as code.bin; the record is shared by the manifest and
    // demo_title.json.
    const json code_record{{"bytes", code.size()}, {"sha256", vornak::sha256_bytes(code)}};
    const json exheader_record{{"bytes", exheader.size()}, {"sha256", vornak::sha256_bytes(exheader)}};
    const json manifest{{"format", "kelvo_whole_aot_product_manifest_v1"},
                        {"product", PRODUCT_ID},
                        {"base", title.segments[0].address},
                        {"entrypoint", title.entry},
                        {"code", code_record},
                        {"exheader", exheader_record},
                        {"selection_sha256", vornak::sha256_bytes(selection_text)},
                        {"required_functions", json::array({title.entry})}};
    const Segment& data = title.segments[2];
    const json description{{"format", "kelvo_demo_title_v1"},
                           {"name", PROCESS_NAME},
                           {"program_id", PROGRAM_ID},
                           {"entrypoint", title.entry},
                           {"base", title.segments[0].address},
                           {"page_size", PAGE_SIZE},
                           {"stack_size", STACK_SIZE},
                           {"bss_size", data.memory_size - data.file_size},
                           {"segments",
                            json{{"text", segment_json(title.segments[0])},
                                 {"rodata", segment_json(title.segments[1])},
                                 {"data", segment_json(data)}}},
                           {"code", code_record},
                           {"exheader", exheader_record},
                           {"functions", functions.size()}};

    vornak::atomic_write_bytes(out / "code.bin", code);
    vornak::atomic_write_bytes(out / "exheader.bin", exheader);
    vornak::atomic_write_json(out / "demo_title.json", description);
    vornak::atomic_write_bytes(out / "codebin_function_inventory.csv", inventory_csv(functions));
    vornak::atomic_write_bytes(out / "codebin_callable_boundary_residue_audit_166.csv",
                               boundary_audit_csv(elf, title, functions));
    vornak::atomic_write_bytes(out / "whole_aot_functions.json", selection_text);
    // Written after the three files whose hashes it holds.
    vornak::atomic_write_json(out / "whole_aot_product_manifest.json", manifest);
    // Atomic writes create private files; these are package data for everyone.
    for (const char* name : {"code.bin", "exheader.bin", "demo_title.json", "codebin_function_inventory.csv",
                             "codebin_callable_boundary_residue_audit_166.csv", "whole_aot_functions.json",
                             "whole_aot_product_manifest.json"})
        fs::permissions(out / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
}

}  // namespace

int main(int argc, char** argv)
{
    std::optional<fs::path> elf_path;
    std::optional<fs::path> output;
    // Reads options in pairs, so a last option without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--elf")
            elf_path = argv[i + 1];
        else if (option == "--output-dir")
            output = argv[i + 1];
    }
    // The count of 5 allows exactly two pairs. A repeated or unknown option leaves one of the
    // paths unset and ends here too.
    if (!elf_path || !output || argc != 5) {
        std::fprintf(stderr, "usage: demo_title_image --elf PATH --output-dir DIR\n");
        return 2;
    }
    // Reading, parsing and writing all report failure by exception, which becomes one message and
    // exit code 1; wrong usage gives 2.
    try {
        ElfImage elf(vornak::read_file_bytes(*elf_path));
        write_outputs(elf, read_elf(elf), *output);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "demo_title_image: %s: %s\n", elf_path->string().c_str(), error.what());
        return 1;
    }
    return 0;
}
