/*
 * Builds a title's guest memory from a JSON manifest and the code file it names.
 * load_process_image first checks the code against its digest, then reserves the address space and
 * maps segments, stack, thread-local storage and system regions through one helper that records
 * each range. Contents are written while a region is still writable, and read-only regions are
 * locked afterwards. A guest address is an offset from memory.base. If a step throws, the image
 * may be partly filled, and its destructor releases the memory.
 */
#include "process_image.h"

#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "launch_profile.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::size_t MANIFEST_LIMIT = 16 << 20;
constexpr std::size_t CODE_LIMIT = 256u << 20;

[[noreturn]] void refuse(const std::string& problem) { throw std::runtime_error("process manifest is malformed: " + problem); }

// The key is tested first because indexing a const document with a missing key is undefined in
// nlohmann::json. The result refers into the document, which must outlive it.
const json& member(const json& object, const char* key, const std::string& where) {
    if (!object.is_object() || !object.contains(key)) refuse(where + " has no " + key);
    return object[key];
}

// A true integer (never a boolean) that fits in 32 bits.
std::uint32_t u32(const json& object, const char* key, const std::string& where) {
    const json& value = member(object, key, where);
    // Integers of 2^63 and above turn negative in the signed conversion, so the first comparison
    // refuses them. A value such as 4.0 is not an integer here.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 0xFFFFFFFFll)
        refuse(where + "." + key + " is not a 32-bit integer");
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
}

bool flag(const json& object, const char* key, const std::string& where) {
    const json& value = member(object, key, where);
    if (!value.is_boolean()) refuse(where + "." + key + " is not a boolean");
    return value.get<bool>();
}

// The digits are lower case, so the manifest must write its digest in lower case to match.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* const DIGITS = "0123456789abcdef";
    std::string text;
    // The high half of a byte comes first: 0xa5 gives "a5".
    for (unsigned int i = 0; i < length; ++i) text += {DIGITS[digest[i] >> 4], DIGITS[digest[i] & 15]};
    return text;
}

// Maps a range writable (for its initial contents), refusing overlaps: a
// second mapping would silently replace what the first one holds.
void map(ProcessImage& image, std::uint32_t address, std::uint32_t size, const std::string& what) {
    // Rounds the start down and the end up to whole pages. If a page were 0x1000 bytes, address
    // 0x1800 with size 0x1000 would cover 0x1000 to 0x3000.
    const std::uint32_t start = address & ~(KELVO_GUEST_PAGE_SIZE - 1);
    // Computed in 64 bits, so that a region ending at the very top gives 2^32 and not 0.
    const std::uint64_t end = (std::uint64_t{address} + size + KELVO_GUEST_PAGE_SIZE - 1) & ~std::uint64_t{KELVO_GUEST_PAGE_SIZE - 1};
    if (size == 0 || end > (std::uint64_t{1} << 32)) refuse(what + " lies outside the 32-bit address space");
    // Ends are exclusive, so regions may touch. The comparison uses rounded ranges, so two regions
    // that share just one page are refused as well.
    for (const ProcessImage::Range& range : image.mapped)
        if (start < range.end && range.address < end) refuse(what + " overlaps another region");
    if (const int error = kelvo_guest_memory_map(&image.memory, address, size, 1))
        throw std::runtime_error("cannot map guest memory for " + what + ": " + std::strerror(error));
    // Recorded after the mapping succeeded, so that readable() does not report a range that was
    // not mapped.
    image.mapped.push_back({start, end});
}

// Call it after the contents are written: map() leaves the range writable, and a read-only one is
// locked here.
void protect(ProcessImage& image, std::uint32_t address, std::uint32_t size, bool writable) {
    if (!writable) kelvo_guest_memory_protect(&image.memory, address, size, 0);
}

fs::path code_path(const json& source, const std::string& manifest_path) {
    const json& value = member(source, "code_bin_path", "source");
    if (!value.is_string()) refuse("source.code_bin_path is not text");
    fs::path path = value.get<std::string>();
    // Stored references are relative to the prepared title directory, which holds the manifest.
    if (path.is_relative()) path = fs::absolute(manifest_path).parent_path() / path;
    return path;
}

}  // namespace

// The bytes must lie within one recorded range; a span across two touching regions gives false.
// The 64-bit end keeps a span near the top from wrapping to a low address.
bool ProcessImage::readable(std::uint32_t address, std::uint32_t size) const {
    const std::uint64_t end = std::uint64_t{address} + size;
    for (const Range& range : mapped)
        if (address >= range.address && end <= range.end) return true;
    return false;
}

void load_process_image(const std::string& manifest_path, ProcessImage& image) {
    const json manifest = parse_document(read_small_file(manifest_path, MANIFEST_LIMIT, "process manifest"));
    if (!manifest.is_object() || manifest.value("format", json()) != "kelvo_native_process_manifest_v1")
        refuse("not a kelvo_native_process_manifest_v1 document");
    const json& source = member(manifest, "source", "manifest");
    const json& process = member(manifest, "process", "manifest");
    const json& thread = member(manifest, "primary_thread", "manifest");

    const std::string code = read_small_file(code_path(source, manifest_path).string(), CODE_LIMIT, "title code");
    const json& digest = member(source, "code_bin_sha256", "source");
    // Checked before memory is reserved, so a wrong code file leaves the image untouched.
    if (!digest.is_string() || sha256_hex(code) != digest.get<std::string>())
        throw std::runtime_error("code.bin does not match the digest in its process manifest");

    // Has to come before the first map(), which places regions inside this reservation.
    if (const int error = kelvo_guest_memory_reserve(&image.memory))
        throw std::runtime_error(std::string("cannot reserve the guest address space: ") + std::strerror(error));

    const json& segments = member(process, "segments", "process");
    if (!segments.is_array() || segments.empty()) refuse("process.segments is not a list of segments");
    for (const json& segment : segments) {
        const std::string where = "segment " + segment.value("name", std::string("?"));
        const std::uint32_t address = u32(segment, "address", where), mapped_size = u32(segment, "mapped_size", where);
        const std::uint32_t offset = u32(segment, "file_offset", where), file_size = u32(segment, "file_size", where);
        // The first test keeps the copy inside the mapping, the second inside the code file.
        // Widening the sum matters: offset 0xFFFFFFFF plus 1 would be 0 in 32 bits and pass.
        if (file_size > mapped_size || std::uint64_t{offset} + file_size > code.size())
            refuse(where + " reaches beyond code.bin or its mapping");
        map(image, address, mapped_size, where);
        // The rest of the mapping (the BSS of the data segment) stays zero.
        std::memcpy(image.memory.base + address, code.data() + offset, file_size);
        protect(image, address, mapped_size, flag(segment, "writable", where));
    }

    // The address just past the stack, where a downward-growing stack begins: base 0x0FFFC000 and
    // size 0x4000 give 0x10000000.
    image.stack_top = u32(thread, "stack_base_address", "primary_thread") + u32(thread, "stack_size", "primary_thread");
    map(image, u32(thread, "stack_base_address", "primary_thread"), u32(thread, "stack_size", "primary_thread"), "main stack");
    image.thread_pointer = u32(thread, "thread_pointer", "primary_thread");
    map(image, u32(thread, "tls_base_address", "primary_thread"), u32(thread, "tls_size", "primary_thread"),
        "thread-local storage");
    image.argument0 = u32(thread, "argument0", "primary_thread");
    image.initial_cpsr = u32(thread, "initial_cpsr", "primary_thread");
    image.initial_fpscr = u32(thread, "initial_fpscr", "primary_thread");

    const json& regions = member(process, "system_regions", "process");
    if (!regions.is_array()) refuse("process.system_regions is not a list");
    for (const json& region : regions) {
        const std::string where = "system region " + region.value("name", std::string("?"));
        const std::uint32_t address = u32(region, "address", where), size = u32(region, "mapped_size", where);
        // System regions go through the same overlap test as the segments, the stack and the
        // thread-local storage mapped before them.
        map(image, address, size, where);
        const json& values = member(region, "initial_values", where);
        if (!values.is_array()) refuse(where + ".initial_values is not a list");
        for (const json& value : values) {
            const std::uint32_t offset = u32(value, "offset", where), width = u32(value, "size", where);
            const json& number = member(value, "value", where);
            // A value takes 1 to 8 bytes, as many as the 64-bit number below can supply, and must
            // end within the region's stated size, not merely within its rounded pages.
            if (width == 0 || width > 8 || std::uint64_t{offset} + width > size || !number.is_number_integer())
                refuse(where + " has an invalid initial value");
            // A negative number becomes its two's complement, so -1 with size 4 writes four 0xff
            // bytes.
            const std::uint64_t bits = number.get<std::uint64_t>();
            // Lowest byte first: 0x1234 with size 2 is stored as 34 12. Bits beyond the given
            // width are dropped.
            for (std::uint32_t i = 0; i < width; ++i)
                image.memory.base[address + offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
        }
        // Locked after the loop above, since its writes need the region writable.
        protect(image, address, size, flag(region, "writable", where));
    }
    image.entrypoint = u32(process, "entrypoint", "process");
}

}  // namespace velmora
