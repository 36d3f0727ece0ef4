/*
 * Builds the bytes of a module container in memory. build_vlm checks the request's values, reads
 * the images, describes them in a JSON metadata text, and hands that text and the images to
 * lay_out as sections. lay_out fixes the offsets, fills the header and section table through
 * put_le, and copies each payload into place beside its SHA-256. Services and regions are sorted
 * on the way, so the order in which a caller lists them does not change the output.
 */
#include "content/module_container.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "foundation/version.h"

namespace vornak::content {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t UINT32_LIMIT = 0xFFFFFFFF;
constexpr std::int64_t ADDRESS_SPACE_END = 0x100000000;
constexpr const char* QUERY_SYMBOL = "VelmoraQueryModuleV1";
constexpr const char* METADATA_FORMAT = "velmora_module_metadata_v1";

// Fields are 64-bit so that a 32-bit base plus a 32-bit size cannot wrap.
struct Region {
    std::int64_t physical_base;
    std::int64_t guest_base;
    std::int64_t bytes;
    auto key() const { return std::tie(physical_base, guest_base, bytes); }
};

bool blank(std::string_view text) {
    // Empty text counts as blank, since all_of is true for no characters. The cast matters because
    // isspace is undefined for a negative char, which a UTF-8 byte can be.
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

std::string checked_identity(const std::string& identity, const char* message) {
    // Lowering first accepts either case yet keeps one stored form, so the same digest in capitals
    // gives the same metadata.
    const std::string lowered = ascii_lower(identity);
    const bool hex = lowered.size() == 64 && std::all_of(lowered.begin(), lowered.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!hex) {
        throw ValueError(message);
    }
    return lowered;
}

bool overlap(std::int64_t a, std::int64_t a_size, std::int64_t b, std::int64_t b_size) {
    // Ranges that merely touch do not overlap: for [0, 0x1000) and [0x1000, 0x2000) the second
    // test, 0x1000 < 0x1000, is false.
    return a < b + b_size && b < a + a_size;
}

std::vector<Region> normalised_regions(const json& regions) {
    if (!regions.is_array()) {
        throw ValueError("physical memory regions must contain three integers");
    }
    if (regions.size() > MAXIMUM_PHYSICAL_MEMORY_REGIONS) {
        throw ValueError("too many physical memory regions");
    }
    std::vector<Region> parsed;
    for (const json& region : regions) {
        // The size is tested before indexing, because reading a const array past its end is
        // undefined. An unsigned value too large for int64 saturates in json_integer and then
        // fails the range check below.
        const bool triple = region.is_array() && region.size() == 3 && json_integer(region[0]) &&
                            json_integer(region[1]) && json_integer(region[2]);
        if (!triple) {
            throw ValueError("physical memory regions must contain three integers");
        }
        parsed.push_back({*json_integer(region[0]), *json_integer(region[1]), *json_integer(region[2])});
    }
    for (const Region& region : parsed) {
        // The separate bounds come before the sums, so neither addition can overflow. A region may
        // end exactly at the top: base 0xFFFFF000 with 0x1000 bytes gives 0x100000000 and passes,
        // with 0x1001 bytes it fails.
        const bool inside = region.physical_base >= 0 && region.physical_base <= UINT32_LIMIT &&
                            region.guest_base >= 0 && region.guest_base <= UINT32_LIMIT && region.bytes >= 1 &&
                            region.bytes <= UINT32_LIMIT && region.physical_base + region.bytes <= ADDRESS_SPACE_END &&
                            region.guest_base + region.bytes <= ADDRESS_SPACE_END;
        if (!inside) {
            throw ValueError("physical memory region is outside the 32-bit address space");
        }
    }
    // At most 64 regions: comparing every pair is cheap and obviously right.
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        for (std::size_t j = i + 1; j < parsed.size(); ++j) {
            const Region& a = parsed[i];
            const Region& b = parsed[j];
            if (overlap(a.physical_base, a.bytes, b.physical_base, b.bytes) ||
                overlap(a.guest_base, a.bytes, b.guest_base, b.bytes)) {
                throw ValueError("physical memory regions overlap");
            }
        }
    }
    // Regions that do not overlap have different physical bases, so the same set comes out in the
    // same order whatever the input order was.
    std::sort(parsed.begin(), parsed.end(), [](const Region& a, const Region& b) { return a.key() < b.key(); });
    return parsed;
}

std::string read_image(const fs::path& path, const char* empty_message) {
    std::string bytes = read_file_bytes(path);
    if (bytes.empty()) {
        throw ValueError(empty_message);
    }
    return bytes;
}

// Writes over bytes already in the string and never grows it, so offset + width must lie within
// out. The value 0x0102 in two bytes is stored as 02 01.
void put_le(std::string& out, std::size_t offset, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

std::uint64_t aligned(std::uint64_t offset) {
    // Rounds up to a multiple of 16 and leaves exact multiples alone: 192 stays 192, 193 becomes
    // 208.
    return (offset + SECTION_ALIGNMENT - 1) / SECTION_ALIGNMENT * SECTION_ALIGNMENT;
}

// The payload is borrowed, so the string must outlive the call to lay_out.
struct Section {
    std::uint32_t kind;
    std::uint32_t flags;
    const std::string* payload;
};

std::string lay_out(const std::vector<Section>& sections, bool has_title_aot) {
    // Offsets are fixed first because the header holds the total size. With two sections the table
    // ends at 64 + 2 * 64 = 192, where the first payload starts; if that has 700 bytes it ends at
    // 892 and the second starts at 896.
    const std::uint64_t table_end = HEADER_SIZE + SECTION_ENTRY_SIZE * sections.size();
    std::vector<std::uint64_t> offsets;
    std::uint64_t end = table_end;
    for (const Section& section : sections) {
        offsets.push_back(aligned(end));
        end = offsets.back() + section.payload->size();
    }

    // The zero fill supplies the padding between payloads and the header and entry bytes that no
    // field below writes.
    std::string out(end, '\0');
    out.replace(0, MAGIC.size(), MAGIC);
    put_le(out, 8, FORMAT_MAJOR, 2);
    // A container without a title AOT section is marked 1.0, one with it 1.1.
    put_le(out, 10, has_title_aot ? FORMAT_MINOR : 0, 2);
    put_le(out, 12, HEADER_SIZE, 2);
    put_le(out, 14, SECTION_ENTRY_SIZE, 2);
    put_le(out, 16, RUNTIME_ABI_V1, 4);
    put_le(out, 20, sections.size(), 4);
    put_le(out, 24, end, 8);
    put_le(out, 32, HEADER_SIZE, 8);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const std::size_t entry = HEADER_SIZE + SECTION_ENTRY_SIZE * i;
        const std::string& payload = *sections[i].payload;
        put_le(out, entry, sections[i].kind, 4);
        put_le(out, entry + 4, sections[i].flags, 4);
        put_le(out, entry + 8, offsets[i], 8);
        put_le(out, entry + 16, payload.size(), 8);
        Sha256 hash;
        hash.update(payload);
        const std::array<std::uint8_t, 32> digest = hash.digest();
        std::copy(digest.begin(), digest.end(), out.begin() + static_cast<std::ptrdiff_t>(entry + 24));
        std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(offsets[i]));
    }
    return out;
}

}  // namespace

VlmContainer build_vlm(const VlmRequest& request) {
    const fs::path native_path = resolve_path(expand_user(request.native_image));
    std::error_code ignored;
    if (!fs::is_regular_file(native_path, ignored)) {
        throw ValueError("native module image does not exist: " + native_path.string());
    }
    if (blank(request.recipe) || blank(request.target_triple)) {
        throw ValueError("recipe and target triple must not be empty");
    }
    if (std::find(SUPPORTED_TARGET_TRIPLES.begin(), SUPPORTED_TARGET_TRIPLES.end(), request.target_triple) ==
        SUPPORTED_TARGET_TRIPLES.end()) {
        throw ValueError("unsupported target triple: " + request.target_triple);
    }
    const std::string source_identity =
        checked_identity(request.source_identity, "source identity must be a lowercase or uppercase SHA-256");
    const std::string translator_identity =
        checked_identity(request.translator_identity, "translator identity must be a lowercase or uppercase SHA-256");
    if (request.runtime_abi != RUNTIME_ABI_V1) {
        throw ValueError("unsupported runtime ABI: " + std::to_string(request.runtime_abi));
    }

    std::vector<std::int64_t> services = request.required_services;
    // Sorting brings duplicates together so that unique can drop them, and the shorter list then
    // gives them away: {5, 5, 7} shrinks to two entries against three requested. The binary_search
    // below needs the order too.
    std::sort(services.begin(), services.end());
    services.erase(std::unique(services.begin(), services.end()), services.end());
    const bool invalid = std::any_of(services.begin(), services.end(),
                                     [](std::int64_t id) { return id <= 0 || id > UINT32_LIMIT; });
    if (services.size() != request.required_services.size() || invalid) {
        throw ValueError("required service IDs must be unique nonzero uint32 values");
    }

    const std::vector<Region> regions = normalised_regions(request.physical_memory_regions);
    if (std::binary_search(services.begin(), services.end(), PICA_SERVICE_V1) && regions.empty()) {
        throw ValueError("PICA service requires at least one physical memory region");
    }

    // The image is read once; the same string is hashed for the metadata and copied into its
    // section, so the two agree even if the file changes meanwhile.
    const std::string native_image = read_image(native_path, "native module image is empty");
    std::optional<std::string> title_aot_image;
    if (request.title_aot_image) {
        const fs::path aot_path = resolve_path(expand_user(*request.title_aot_image));
        if (!fs::is_regular_file(aot_path, ignored)) {
            throw ValueError("title AOT image does not exist: " + aot_path.string());
        }
        title_aot_image = read_image(aot_path, "title AOT image is empty");
    }

    json required_services = json::array();
    for (std::int64_t id : services) {
        required_services.push_back({{"id", id}, {"schema_version", 1}});
    }
    json physical_memory_regions = json::array();
    for (const Region& region : regions) {
        physical_memory_regions.push_back(
            {{"physical_base", region.physical_base}, {"guest_base", region.guest_base}, {"bytes", region.bytes}});
    }
    json metadata = {
        {"format", METADATA_FORMAT},
        {"private_local_artifact", true},
        {"redistributable", false},
        {"runtime_abi", RUNTIME_ABI_V1},
        {"query_symbol", QUERY_SYMBOL},
        {"recipe", request.recipe},
        {"target_triple", request.target_triple},
        {"source_identity_sha256", source_identity},
        {"translator_identity_sha256", translator_identity},
        {"native_image", {{"bytes", native_image.size()}, {"sha256", sha256_bytes(native_image)}}},
        {"vornak_tool_version", TOOL_VERSION},
        {"required_services", std::move(required_services)},
        {"physical_memory_regions", std::move(physical_memory_regions)},
    };
    if (title_aot_image) {
        // The key is absent without a title AOT image, so a caller may look it up only when it
        // passed one.
        metadata["title_aot_image"] = {
            {"abi", 1}, {"bytes", title_aot_image->size()}, {"sha256", sha256_bytes(*title_aot_image)}};
    }
    // Serialised before metadata is moved into the result, so the section and the returned object
    // hold the same values.
    const std::string metadata_payload = compact_json_text(metadata) + "\n";

    std::vector<Section> sections = {
        {SECTION_METADATA_JSON, SECTION_REQUIRED, &metadata_payload},
        {SECTION_NATIVE_IMAGE, SECTION_REQUIRED | SECTION_EXECUTABLE, &native_image},
    };
    if (title_aot_image) {
        sections.push_back({SECTION_TITLE_AOT_IMAGE, SECTION_REQUIRED | SECTION_EXECUTABLE, &*title_aot_image});
    }
    return VlmContainer{lay_out(sections, title_aot_image.has_value()), std::move(metadata)};
}

}  // namespace vornak::content
