/*
 * Builds the process manifest of a 3DS title from its ExHeader, code image and RomFS, and checks a
 * manifest against the verified inputs and the recipe. The build reads the files, rejects an
 * inconsistent segment, stack or memory-mode layout, and only then assembles the JSON. The check
 * does not assume that this builder made the manifest: it reads each field it needs anew and
 * throws on a mismatch. From the linear heap and VRAM entries it derives the physical memory
 * regions it returns, so those field names bind the two halves together.
 */
#include "content/process_manifest.h"

#include <cstring>
#include <fstream>
#include <limits>
#include <optional>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vornak::content {

namespace fs = std::filesystem;

namespace {

// Larger than the highest offset read below, 0x20F, so once this size is met the fixed-offset
// reads need no bounds checks of their own.
constexpr std::size_t EXHEADER_MINIMUM_SIZE = 1024;
constexpr std::uint32_t LEVEL3_HEADER_LENGTH = 0x28;
constexpr std::uint64_t FCRAM_PHYSICAL_BASE = 0x20000000;
constexpr std::uint64_t VRAM_PHYSICAL_BASE = 0x18000000;

// Stored in every manifest; the same build always writes the same text.
constexpr const char* LAYOUT_AUTHORITY =
    "CTR ExHeader: segments, page rounding, BSS, main stack and TLS follow the semantics of a reference "
    "3DS loader";

// Reads a little-endian word: the bytes 28 00 00 00 give 0x28. There is no bounds check, so the
// caller must know that offset + 4 bytes are present. The cast through unsigned char keeps bytes
// above 0x7F from being sign-extended into the higher bits.
std::uint32_t u32_at(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

// Zero stays zero, 1 becomes one page, and an exact multiple of the page size is unchanged.
std::uint64_t round_up_to_page(std::uint64_t value) {
    return (value + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
}

// The longest result is "0x", 16 digits and the terminator, 19 bytes, which fits the buffer.
std::string hex_number(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The fields are read as 32-bit words but held in 64 bits, so that page products and end addresses
// cannot wrap in the layout checks.
struct Segment {
    const char* name;
    std::uint64_t address;
    std::uint64_t pages;
    std::uint64_t code_size;
    std::uint64_t mapped() const { return pages * PAGE_SIZE; }
};

// Takes three consecutive words: address, page count and code size. The fourth word of each group
// is not part of the segment; build_manifest reads it separately at 0x1C for the stack size and at
// 0x3C for the BSS size.
Segment read_segment(std::string_view exheader, const char* name, std::size_t offset) {
    return {name, u32_at(exheader, offset), u32_at(exheader, offset + 4), u32_at(exheader, offset + 8)};
}

// Both values are in bytes; the offset counts from the start of the image file.
struct ServiceWindow {
    std::uint64_t offset;
    std::uint64_t size;
};

// The part of the RomFS image that the runtime's file service exposes: the
// Level-3 view, behind the IVFC superblock of a raw NCCH RomFS.
ServiceWindow romfs_service_window(const fs::path& romfs, std::uint64_t size) {
    std::ifstream stream = open_input_file(romfs);
    char head[4] = {};
    // A file shorter than four bytes gives a shorter view, which matches neither form and ends in
    // the last throw.
    stream.read(head, 4);
    const std::string_view first(head, static_cast<std::size_t>(stream.gcount()));
    if (first == "IVFC") {
        // This also keeps the subtraction in the returned window from wrapping and guarantees a
        // window of at least one byte.
        if (size <= NCCH_ROMFS_SUPERBLOCK_SIZE) {
            throw ValueError("raw NCCH RomFS is smaller than its IVFC superblock");
        }
        char level3[4] = {};
        stream.clear();
        stream.seekg(NCCH_ROMFS_SUPERBLOCK_SIZE);
        stream.read(level3, 4);
        // The byte count is tested first, so a short read never has its header length interpreted.
        if (stream.gcount() != 4 || u32_at(std::string_view(level3, 4), 0) != LEVEL3_HEADER_LENGTH) {
            throw ValueError("raw NCCH RomFS has no Level-3 header after its IVFC superblock");
        }
        return {NCCH_ROMFS_SUPERBLOCK_SIZE, size - NCCH_ROMFS_SUPERBLOCK_SIZE};
    }
    if (first.size() == 4 && u32_at(first, 0) == LEVEL3_HEADER_LENGTH) {
        return {0, size};
    }
    throw ValueError("RomFS image is neither raw NCCH IVFC nor a Level-3 service view");
}

json initial_value(std::uint64_t offset, std::uint64_t size, std::uint64_t value) {
    return json{{"offset", offset}, {"size", size}, {"value", value}};
}

json system_region(const char* name, std::uint64_t address, std::uint64_t size, bool writable, json values) {
    return json{{"name", name},         {"address", address},   {"mapped_size", size},
                {"writable", writable}, {"executable", false}, {"initial_values", std::move(values)}};
}

// Indexes the size table without a check, so the caller must have rejected unsupported modes
// first. The application size stored here comes from the same table row as the linear heap size
// and the memory limit in build_manifest, which keeps the three in agreement.
json system_regions(std::uint32_t memory_mode) {
    const MemoryRegionSizes& sizes = CTR_MEMORY_REGION_SIZES[memory_mode];
    json config = json::array({
        initial_value(0x01, 1, 58),
        initial_value(0x03, 1, 2),
        initial_value(0x08, 8, 0x0004013000008002ULL),
        initial_value(0x10, 4, 2),
        initial_value(0x14, 1, 1),
        initial_value(0x16, 1, 1),
        initial_value(0x18, 4, 0xF450),
        initial_value(0x30, 4, memory_mode),
        initial_value(0x40, 4, sizes.application),
        initial_value(0x44, 4, sizes.system),
        initial_value(0x48, 4, sizes.base),
        initial_value(0x62, 1, 58),
        initial_value(0x63, 1, 2),
        initial_value(0x64, 4, 2),
        initial_value(0x68, 4, 0xF450),
    });
    json shared = json::array({
        initial_value(0x04, 1, 1),
        initial_value(0x66, 1, 3),
        initial_value(0x67, 1, 2),
        initial_value(0x85, 1, 23),
        initial_value(0x86, 1, 1),
    });
    // check_process_manifest finds the VRAM entry by the name "ctr_vram", so the two places must
    // change together.
    return json::array({
        system_region("ctr_vram", VRAM_VADDR, VRAM_SIZE, true, json::array()),
        system_region("ctr_dsp_ram", DSP_RAM_VADDR, DSP_RAM_SIZE, true, json::array()),
        system_region("ctr_config_memory", CONFIG_MEMORY_VADDR, PAGE_SIZE, false, std::move(config)),
        system_region("ctr_shared_page", SHARED_PAGE_VADDR, PAGE_SIZE, false, std::move(shared)),
    });
}

// The mapped size is passed separately because it can exceed the bytes backed by the file. With
// two data pages and one byte of BSS, data_bss maps three pages while file_size stays at two.
json segment_object(const char* name, const Segment& segment, std::uint64_t mapped, std::uint64_t file_offset,
                    bool writable, bool executable) {
    return json{{"name", name},
                {"address", segment.address},
                {"mapped_size", mapped},
                {"declared_code_size", segment.code_size},
                {"file_offset", file_offset},
                {"file_size", segment.mapped()},
                {"writable", writable},
                {"executable", executable}};
}

// A missing key is read as null and so goes through the same integer test as a present value. The
// first argument must already be known to be an object.
std::int64_t required_integer(const json& object, const char* key, const std::string& message) {
    const std::optional<std::int64_t> value = json_integer(object.value(key, json()));
    if (!value) {
        throw VornakError(message);
    }
    return *value;
}

}  // namespace

ordered_json PhysicalMemoryRegion::to_json() const {
    ordered_json object = ordered_json::object();
    object["physical_base"] = physical_base;
    object["guest_base"] = guest_base;
    object["bytes"] = bytes;
    return object;
}

json build_manifest(const fs::path& exheader_path, const fs::path& code_path, const fs::path& romfs_path) {
    const fs::path exheader_file = resolve_path(expand_user(exheader_path));
    const fs::path code_file = resolve_path(expand_user(code_path));
    const fs::path romfs_file = resolve_path(expand_user(romfs_path));
    const std::string exheader = read_file_bytes(exheader_file);
    const std::string code = read_file_bytes(code_file);
    if (exheader.size() < EXHEADER_MINIMUM_SIZE) {
        throw ValueError("ExHeader is truncated");
    }

    // The error code overload turns a failed lookup into false, so it is reported by the message
    // below and not by a filesystem exception.
    std::error_code ignored;
    if (!fs::is_regular_file(romfs_file, ignored)) {
        throw ValueError("RomFS image does not exist: " + romfs_file.string());
    }
    const std::uint64_t romfs_size = fs::file_size(romfs_file);
    if (romfs_size == 0) {
        throw ValueError("RomFS image is empty");
    }
    const ServiceWindow window = romfs_service_window(romfs_file, romfs_size);

    const Segment text = read_segment(exheader, "text", 0x10);
    const Segment ro = read_segment(exheader, "ro", 0x20);
    const Segment data = read_segment(exheader, "data", 0x30);
    for (const Segment& segment : {text, ro, data}) {
        const std::string name = segment.name;
        if (segment.address % PAGE_SIZE != 0) {
            throw ValueError(name + " address is not page aligned");
        }
        if (segment.pages == 0) {
            throw ValueError(name + " has no physical pages");
        }
        if (segment.code_size > segment.mapped()) {
            throw ValueError(name + " code size exceeds mapped pages");
        }
    }
    // The code image holds the full pages of text, ro and data back to back, without BSS. The file
    // offsets written later depend on this: with 3, 1 and 2 pages the image must be 6 pages long,
    // and the segments start at pages 0, 3 and 4.
    const std::uint64_t page_total = text.mapped() + ro.mapped() + data.mapped();
    if (code.size() != page_total) {
        throw ValueError("decompressed code size " + hex_number(code.size()) + " does not match ExHeader page total " +
                         hex_number(page_total));
    }
    // Touching ranges are allowed; overlapping ones are not.
    if (text.address + text.mapped() > ro.address) {
        throw ValueError("text and ro virtual ranges overlap");
    }
    // Together with the check above this also fixes the order text, ro, data, so text and data
    // need no comparison of their own.
    if (ro.address + ro.mapped() > data.address) {
        throw ValueError("ro and data virtual ranges overlap");
    }

    const std::uint64_t stack_size = u32_at(exheader, 0x1C);
    const std::uint64_t bss_size = u32_at(exheader, 0x3C);
    if (stack_size == 0 || stack_size % PAGE_SIZE != 0) {
        throw ValueError("main stack size is zero or not page aligned");
    }
    // BSS is rounded on its own and placed after the last data page; unused bytes at the end of
    // that page do not reduce it.
    const std::uint64_t bss_mapped = round_up_to_page(bss_size);
    const std::uint64_t data_mapped = data.mapped() + bss_mapped;
    // Signed: a stack larger than the space below its top leaves no room at all.
    const std::int64_t stack_base = static_cast<std::int64_t>(HEAP_VADDR_END) - static_cast<std::int64_t>(stack_size);
    // Data is the highest segment, so testing its end covers the whole image. Unlike neighbouring
    // segments, the image may not even touch the stack base.
    if (static_cast<std::int64_t>(data.address + data_mapped) >= stack_base) {
        throw ValueError("process image collides with the main stack");
    }

    // The name ends at the first NUL or after eight bytes, so a full-length name needs no
    // terminator. Bytes after the NUL are not examined, and an empty name is accepted.
    std::string name;
    for (std::size_t i = 0; i < 8 && exheader[i] != '\0'; ++i) {
        if (static_cast<unsigned char>(exheader[i]) > 0x7F) {
            throw ValueError("ExHeader process name is not ASCII");
        }
        name.push_back(exheader[i]);
    }

    // Only the low four bits count: 0x23 gives mode 3. Both rejections below must come before the
    // mode is used as a table index.
    const std::uint32_t memory_mode = static_cast<unsigned char>(exheader[0x20D]) & 0x0F;
    if (memory_mode >= 8) {
        throw ValueError("unsupported CTR memory mode " + std::to_string(memory_mode));
    }
    if (memory_mode == 1) {
        throw ValueError("unused CTR memory mode " + std::to_string(memory_mode));
    }
    const MemoryRegionSizes& sizes = CTR_MEMORY_REGION_SIZES[memory_mode];
    const std::uint32_t priority = static_cast<unsigned char>(exheader[0x20F]);

    json segments = json::array({
        segment_object("text", text, text.mapped(), 0, false, true),
        segment_object("rodata", ro, ro.mapped(), text.mapped(), false, false),
        segment_object("data_bss", data, data_mapped, text.mapped() + ro.mapped(), true, false),
    });

    // Counts the rounded BSS and the stack as well as the file-backed pages, as all of them are
    // mapped at start.
    const std::uint64_t initial_commit = text.mapped() + ro.mapped() + data_mapped + stack_size;
    // The two arrays are parallel, slot by slot: the second slot pairs the application memory
    // limit with the bytes committed at start.
    const json resource_limit = {
        {"limit_values", json::array({24, sizes.application, 32, 32, 32, 8, 8, 16, 2, 0})},
        {"initial_values", json::array({0, initial_commit, 1, 0, 0, 0, 0, 0, 0, 0})},
    };

    // The digests are taken from the same bytes that were parsed above, so they describe exactly
    // the data behind this layout. RomFS is recorded by size and window only, without a digest.
    json source = {
        {"exheader_path", exheader_file.string()},
        {"code_bin_path", code_file.string()},
        {"romfs_image_path", romfs_file.string()},
        {"exheader_sha256", sha256_bytes(exheader)},
        {"code_bin_sha256", sha256_bytes(code)},
        {"code_bin_size", code.size()},
        {"romfs_image_file_size", romfs_size},
        {"romfs_service_offset", window.offset},
        {"romfs_service_size", window.size},
        {"layout_authority", LAYOUT_AUTHORITY},
    };
    json process = {
        {"name", name},
        {"entrypoint", text.address},
        {"page_size", PAGE_SIZE},
        {"bss_declared_size", bss_size},
        {"bss_mapped_size", bss_mapped},
        {"segments", std::move(segments)},
        {"system_regions", system_regions(memory_mode)},
        {"resource_limit", resource_limit},
        {"linear_heap", {{"base_address", LEGACY_LINEAR_HEAP_VADDR}, {"size", sizes.application}}},
        {"heap", {{"base_address", HEAP_VADDR}, {"size", HEAP_SIZE}}},
    };
    // The subtraction cannot wrap, because the collision check has already shown that the stack
    // base lies above the end of the image.
    json primary_thread = {
        {"stack_base_address", HEAP_VADDR_END - stack_size},
        {"stack_size", stack_size},
        {"tls_base_address", TLS_AREA_VADDR},
        {"tls_size", TLS_PAGE_SIZE},
        {"thread_pointer", TLS_AREA_VADDR},
        {"argument0", 0},
        {"initial_cpsr", USER32_CPSR},
        {"initial_fpscr", CTR_MAIN_FPSCR},
        {"priority", priority},
    };
    return json{{"format", PROCESS_MANIFEST_FORMAT},
                {"source", std::move(source)},
                {"process", std::move(process)},
                {"primary_thread", std::move(primary_thread)}};
}

// Throws at the first mismatch; otherwise returns exactly two regions, FCRAM first and VRAM
// second.
std::vector<PhysicalMemoryRegion> check_process_manifest(const json& manifest, const json& recipe,
                                                         const VerifiedSources& inputs) {
    if (!manifest.is_object()) {
        throw VornakError("process manifest builder did not return an object");
    }
    if (manifest.value("format", json()) != PROCESS_MANIFEST_FORMAT) {
        throw VornakError("process manifest builder returned an unsupported format");
    }
    // An absent key becomes null, which the object test below rejects along with values of the
    // wrong type.
    const json source = manifest.value("source", json());
    const json process = manifest.value("process", json());
    if (!source.is_object() || !process.is_object()) {
        throw VornakError("process manifest is missing source or process metadata");
    }

    const std::pair<const char*, const VerifiedInput*> digests[] = {
        {"exheader_sha256", &inputs.exheader},
        {"code_bin_sha256", &inputs.code},
    };
    for (const auto& [field, input] : digests) {
        const json value = source.value(field, json());
        // The type test must come first, since get would throw its own exception on a non-string.
        // Case is ignored, so "AB12" matches "ab12".
        if (!value.is_string() || ascii_lower(value.get<std::string>()) != ascii_lower(input->sha256)) {
            throw VornakError(std::string("process manifest ") + field + " does not match verified input");
        }
    }

    // The entrypoint is compared only when the recipe has a process object; other recipes skip
    // this step.
    if (recipe.contains("process") && recipe["process"].is_object()) {
        const std::int64_t expected =
            required_integer(recipe["process"], "entrypoint", "recipe process entrypoint is not an integer");
        const std::int64_t actual =
            required_integer(process, "entrypoint", "process manifest entrypoint is not an integer");
        if (expected != actual) {
            throw VornakError("process manifest entrypoint does not match recipe");
        }
    }

    const json linear_heap = process.value("linear_heap", json());
    const json regions = process.value("system_regions", json());
    if (!linear_heap.is_object() || !regions.is_array()) {
        throw VornakError("process manifest has no physical-memory layout");
    }
    const std::int64_t heap_base =
        required_integer(linear_heap, "base_address", "linear heap base address is not an integer");
    const std::int64_t heap_size = required_integer(linear_heap, "size", "linear heap size is not an integer");

    // Points into the local copy of the regions, which outlives each use. If the name occurs
    // twice, the first entry wins.
    const json* vram = nullptr;
    for (const json& region : regions) {
        if (region.is_object() && region.value("name", json()) == "ctr_vram") {
            vram = &region;
            break;
        }
    }
    if (vram == nullptr) {
        throw VornakError("process manifest has no CTR VRAM region");
    }
    const std::int64_t vram_base = required_integer(*vram, "address", "CTR VRAM address is not an integer");
    const std::int64_t vram_size = required_integer(*vram, "mapped_size", "CTR VRAM mapped size is not an integer");

    const std::pair<std::int64_t, std::int64_t> mappings[] = {{heap_base, heap_size}, {vram_base, vram_size}};
    for (const auto& [guest_base, bytes] : mappings) {
        // Limits the base to 0 through 0xFFFFFFFF and the size to 1 through 0xFFFFFFFF, so the
        // unsigned casts below cannot change a value.
        if (guest_base < 0 || guest_base > 0xFFFFFFFF || bytes < 1 || bytes > 0xFFFFFFFF) {
            throw VornakError("process manifest physical-memory region is invalid");
        }
    }
    // The physical bases are fixed constants; only the guest addresses and sizes come from the
    // manifest.
    return {
        {FCRAM_PHYSICAL_BASE, static_cast<std::uint64_t>(heap_base), static_cast<std::uint64_t>(heap_size)},
        {VRAM_PHYSICAL_BASE, static_cast<std::uint64_t>(vram_base), static_cast<std::uint64_t>(vram_size)},
    };
}

}  // namespace vornak::content
