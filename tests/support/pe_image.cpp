/*
 * Maps a PE32+ DLL held in memory into this process and resolves its named exports to callable
 * addresses. PeImage::load runs in a fixed order: read_headers checks the layout against the file,
 * headers and sections are copied into a writable mapping, dependencies are refused, relocations
 * are applied and exports are collected. Page protections come last, because the earlier steps
 * write to the mapping. Bytes gives bounds-checked reads of both the file and the mapped image.
 * Headers carries the parsed values between the steps, and the later raw copies rely on the checks
 * made while it was filled.
 */
#include "support/pe_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "foundation/errors.h"

namespace vornak::testing {
namespace {

constexpr std::uint16_t MACHINE_AMD64 = 0x8664;
constexpr std::uint16_t MAGIC_PE32_PLUS = 0x20B;
constexpr std::uint16_t FILE_RELOCS_STRIPPED = 0x0001;
constexpr std::uint16_t FILE_LARGE_ADDRESS_AWARE = 0x0020;
constexpr std::uint32_t SCN_MEM_EXECUTE = 0x20000000;
constexpr std::uint32_t SCN_MEM_READ = 0x40000000;
constexpr std::uint32_t SCN_MEM_WRITE = 0x80000000;
constexpr std::size_t MAX_SECTIONS = 96;
constexpr std::uint32_t MAX_IMAGE_SIZE = 256u << 20;  // far above any test plugin
// Limit for one name with its terminator, so the longest accepted name has 4095 characters.
constexpr std::size_t MAX_NAME = 4096;

// Positions in the optional header's data directory table, as fixed by the PE format.
enum Directory : std::uint32_t { EXPORTS = 0, IMPORTS = 1, RELOCATIONS = 5, TLS = 9, DELAY_IMPORTS = 13 };

[[noreturn]] void refuse(const std::string& why) { throw ValueError("PE image: " + why); }

std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Little-endian reads that refuse anything past the end of the bytes.
struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    const char* what;  // "file" or "image", for messages

    // Compares by subtraction because offset + length could wrap around for huge values. With size
    // 100, offset 96 and length 8, the test is 8 <= 4 and fails; an empty range at the very end
    // passes.
    bool holds(std::uint64_t offset, std::uint64_t length) const
    {
        return offset <= size && length <= size - offset;
    }
    // Builds the value from its highest byte down, so the result does not depend on host byte
    // order or alignment. The bytes 4D 5A with width 2 give 0x5A4D. The width must not exceed 8.
    std::uint64_t read(std::uint64_t offset, unsigned width, const char* field) const
    {
        if (!holds(offset, width))
            refuse(std::string(field) + " lies outside the " + what);
        std::uint64_t value = 0;
        for (unsigned i = width; i-- > 0;)
            value = value << 8 | data[offset + i];
        return value;
    }
    std::uint16_t u16(std::uint64_t offset, const char* field) const
    {
        return static_cast<std::uint16_t>(read(offset, 2, field));
    }
    std::uint32_t u32(std::uint64_t offset, const char* field) const
    {
        return static_cast<std::uint32_t>(read(offset, 4, field));
    }
    std::string text(std::uint64_t offset, const char* field) const
    {
        if (offset >= size)
            refuse(std::string(field) + " lies outside the " + what);
        // The search for the terminator stops at the end of the bytes or after MAX_NAME, whichever
        // comes first, so an unterminated name is refused instead of being read past the buffer.
        std::size_t limit = std::min<std::size_t>(size - offset, MAX_NAME);
        const void* end = std::memchr(data + offset, 0, limit);
        if (!end)
            refuse(std::string(field) + " is not terminated");
        return std::string(reinterpret_cast<const char*>(data + offset),
                           static_cast<const char*>(end) - reinterpret_cast<const char*>(data + offset));
    }
};

struct DataDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

// raw_size counts bytes stored in the file, virtual_size bytes occupied in memory. Where
// virtual_size is zero, the code below takes raw_size as the section's extent.
struct Section {
    std::string name;
    std::uint32_t virtual_address, virtual_size, raw_size, raw_offset, characteristics;
};

struct Headers {
    std::uint16_t file_characteristics;
    std::uint64_t image_base;
    std::uint32_t section_alignment, image_size, headers_size;
    std::vector<DataDirectory> directories;
    std::vector<Section> sections;

    DataDirectory directory(Directory index) const
    {
        // A table may hold fewer than 16 entries. An index past its end gives a zero entry, which
        // the callers treat as an absent directory.
        return index < directories.size() ? directories[index] : DataDirectory{};
    }
};

std::uint64_t page_size() { return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)); }

// Works for any nonzero alignment, not just powers of two; a value already aligned stays as it is.
// 0x1234 rounded to 0x1000 gives 0x2000.
std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// Parses and checks everything that load later uses without further tests: the header size, and
// each section's range in the file and in the image. A check removed here would leave the copies
// in load unbounded.
Headers read_headers(const Bytes& file)
{
    if (file.size < 2 || file.data[0] != 'M' || file.data[1] != 'Z')
        refuse("not an MZ executable");
    const std::uint32_t pe = file.u32(0x3C, "PE header offset");
    if (file.u32(pe, "PE signature") != 0x00004550)
        refuse("no PE signature at " + hex(pe));
    // Widened to 64 bits so that a PE offset near 4 GiB cannot wrap around and pass the bounds
    // checks.
    const std::uint64_t coff = std::uint64_t{pe} + 4;
    if (file.u16(coff, "COFF header") != MACHINE_AMD64)
        refuse("not an x86-64 image");
    const std::uint16_t section_count = file.u16(coff + 2, "COFF header");
    const std::uint16_t optional_size = file.u16(coff + 16, "COFF header");
    Headers headers;
    headers.file_characteristics = file.u16(coff + 18, "COFF header");

    const std::uint64_t optional = coff + 20;
    // The fixed part of a PE32+ optional header takes 112 bytes, and the data directories follow
    // it. Sixteen entries of 8 bytes bring the size to 240.
    if (optional_size < 112 || !file.holds(optional, optional_size))
        refuse("optional header is truncated");
    if (file.u16(optional, "optional header") != MAGIC_PE32_PLUS)
        refuse("not a PE32+ image");
    headers.image_base = file.read(optional + 24, 8, "optional header");
    headers.section_alignment = file.u32(optional + 32, "optional header");
    headers.image_size = file.u32(optional + 56, "optional header");
    headers.headers_size = file.u32(optional + 60, "optional header");
    const std::uint32_t directory_count = file.u32(optional + 108, "optional header");
    if (directory_count > 16 || 112 + std::uint64_t{directory_count} * 8 > optional_size)
        refuse("data directories are malformed");
    for (std::uint32_t i = 0; i < directory_count; ++i)
        headers.directories.push_back(
            {file.u32(optional + 112 + i * 8, "data directory"), file.u32(optional + 116 + i * 8, "data directory")});

    // Sections must start on page boundaries because mprotect works on whole pages. It also keeps
    // two sections from sharing a page, where the protections of the later one would replace those
    // of the first.
    if (headers.section_alignment == 0 || headers.section_alignment % page_size() != 0)
        refuse("section alignment " + hex(headers.section_alignment) + " is not a multiple of the page size");
    if (headers.image_size == 0 || headers.image_size > MAX_IMAGE_SIZE)
        refuse("image size " + hex(headers.image_size) + " is out of range");
    // Bounded by both sizes, since load copies this many bytes from the file to the start of the
    // image.
    if (headers.headers_size > headers.image_size || headers.headers_size > file.size)
        refuse("headers lie outside the file");
    if (section_count == 0 || section_count > MAX_SECTIONS)
        refuse("section count " + std::to_string(section_count) + " is out of range");

    // The section table starts after the declared optional header size, not after the directories
    // that were read, so extra bytes between them are skipped.
    const std::uint64_t table = optional + optional_size;
    // Lowest address the next section may use. It starts past the headers and moves past each
    // section, so sections must be listed by ascending address and cannot overlap. After one at
    // 0x1000 with extent 0x1234 and alignment 0x1000, the next may start at 0x3000.
    std::uint64_t next_free = round_up(headers.headers_size, headers.section_alignment);
    for (std::uint16_t i = 0; i < section_count; ++i) {
        const std::uint64_t at = table + i * 40u;
        if (!file.holds(at, 40))
            refuse("section table is truncated");
        Section section;
        // A section name fills up to 8 bytes and has no terminator when it uses all of them, hence
        // strnlen.
        section.name.assign(reinterpret_cast<const char*>(file.data + at),
                            strnlen(reinterpret_cast<const char*>(file.data + at), 8));
        section.virtual_size = file.u32(at + 8, "section header");
        section.virtual_address = file.u32(at + 12, "section header");
        section.raw_size = file.u32(at + 16, "section header");
        section.raw_offset = file.u32(at + 20, "section header");
        section.characteristics = file.u32(at + 36, "section header");
        const std::uint32_t extent = section.virtual_size ? section.virtual_size : section.raw_size;
        if (section.virtual_address % headers.section_alignment != 0 || section.virtual_address < next_free ||
            std::uint64_t{section.virtual_address} + extent > headers.image_size)
            refuse("section " + section.name + " lies outside the image or overlaps another");
        // Checks the same number of bytes that load copies. File padding beyond the extent is not
        // needed, so it may be cut off.
        if (section.raw_size && !file.holds(section.raw_offset, std::min(section.raw_size, extent)))
            refuse("section " + section.name + " lies outside the file");
        next_free = round_up(std::uint64_t{section.virtual_address} + extent, headers.section_alignment);
        headers.sections.push_back(std::move(section));
    }
    return headers;
}

// The first imported module's name, for the refusal of an image with imports.
std::string first_import(const Bytes& image, DataDirectory imports)
{
    // An unreadable descriptor still leads to a refusal by the caller, just with a vaguer text.
    // Offset 12 of the 20-byte descriptor holds the RVA of the module name.
    if (!image.holds(imports.rva, 20))
        return "another module";
    return image.text(image.u32(imports.rva + 12, "import descriptor"), "imported module name");
}

// Needs the sections in place, because the import names are found by RVA in the mapped image. A
// nonzero address or size is enough to count a directory as present.
void refuse_dependencies(const Headers& headers, const Bytes& image)
{
    if (DataDirectory imports = headers.directory(IMPORTS); imports.rva || imports.size)
        refuse("the DLL imports from " + first_import(image, imports) + "; only self-contained DLLs are mapped");
    if (DataDirectory delayed = headers.directory(DELAY_IMPORTS); delayed.rva || delayed.size)
        refuse("the DLL has delay-loaded imports; only self-contained DLLs are mapped");
    if (DataDirectory tls = headers.directory(TLS); tls.rva || tls.size)
        refuse("the DLL uses thread-local storage, which is not supported");
}

// Adds delta to every address the relocation table names.
void apply_relocations(const Headers& headers, std::uint8_t* memory, std::uint64_t delta)
{
    // The delta is the mapped base minus the preferred base, modulo 2^64. A mapping below the
    // preferred base gives a huge delta, and the additions wrap around to the right address. The
    // memory must still be writable here.
    const Bytes image{memory, headers.image_size, "image"};
    const DataDirectory table = headers.directory(RELOCATIONS);
    if (!image.holds(table.rva, table.size))
        refuse("relocation table lies outside the image");
    // Without relocations the image works only at its preferred base, so it is accepted just when
    // the mapping happens to land there.
    if (delta != 0 && (headers.file_characteristics & FILE_RELOCS_STRIPPED))
        refuse("the DLL cannot move from its preferred base (relocations stripped)");
    std::uint64_t at = table.rva;
    const std::uint64_t end = std::uint64_t{table.rva} + table.size;
    while (at < end) {
        const std::uint32_t page = image.u32(at, "relocation block");
        const std::uint32_t block_size = image.u32(at + 4, "relocation block");
        // The size includes the 8-byte block header. A smaller value, above all zero, would keep
        // the loop from moving forward, and a larger one than the rest of the table would run past
        // its end.
        if (block_size < 8 || block_size % 2 != 0 || block_size > end - at)
            refuse("relocation block at " + hex(at) + " has a bad size");
        for (std::uint64_t entry = at + 8; entry < at + block_size; entry += 2) {
            const std::uint16_t value = image.u16(entry, "relocation entry");
            // The low 12 bits are an offset from the block's page, the top 4 the type. Entry
            // 0xA010 in the block for page 0x3000 is type 10 at target 0x3010.
            const std::uint64_t target = std::uint64_t{page} + (value & 0x0FFF);
            switch (value >> 12) {
            case 0:  // ABSOLUTE: padding
                break;
            case 3: {  // HIGHLOW
                if (!image.holds(target, 4))
                    refuse("relocation target " + hex(target) + " lies outside the image");
                std::uint32_t word;
                // Copied in and out because a relocation target need not be aligned for its type.
                std::memcpy(&word, memory + target, 4);
                // The sum is formed in 64 bits to reveal an address that no longer fits. With
                // preferred base 0x10000000 and the image at 0x41000000, 0x10002000 becomes
                // 0x41002000; an image above 4 GiB ends in the refusal.
                const std::uint64_t moved = word + delta;
                if (moved > 0xFFFFFFFFu)
                    refuse("32-bit relocation at " + hex(target) + " cannot reach the image mapped at " +
                           hex(reinterpret_cast<std::uintptr_t>(memory)));
                word = static_cast<std::uint32_t>(moved);
                std::memcpy(memory + target, &word, 4);
                break;
            }
            case 10: {  // DIR64
                if (!image.holds(target, 8))
                    refuse("relocation target " + hex(target) + " lies outside the image");
                std::uint64_t word;
                std::memcpy(&word, memory + target, 8);
                word += delta;
                std::memcpy(memory + target, &word, 8);
                break;
            }
            default:
                refuse("unsupported relocation type " + std::to_string(value >> 12) + " at " + hex(target));
            }
        }
        at += block_size;
    }
}

void protect(void* address, std::uint64_t length, int protection)
{
    // An empty section has no pages to change. The address must lie on a page boundary, which the
    // alignment check in read_headers ensures for sections.
    if (length && mprotect(address, length, protection) != 0)
        throw std::system_error(errno, std::generic_category(), "mprotect");
}

void apply_protections(const Headers& headers, std::uint8_t* memory)
{
    // Sets the whole mapping to read-only first, which covers the headers and the gaps between
    // sections. The loop then sets each section's own rights; in the reverse order this call would
    // undo them.
    protect(memory, round_up(headers.image_size, page_size()), PROT_READ);
    for (const Section& section : headers.sections) {
        // A section without any of the three flags ends up inaccessible.
        int protection = PROT_NONE;
        if (section.characteristics & SCN_MEM_READ)
            protection |= PROT_READ;
        if (section.characteristics & SCN_MEM_WRITE)
            protection |= PROT_WRITE;
        if (section.characteristics & SCN_MEM_EXECUTE)
            protection |= PROT_EXEC;
        const std::uint32_t extent = section.virtual_size ? section.virtual_size : section.raw_size;
        protect(memory + section.virtual_address, round_up(extent, page_size()), protection);
    }
}

}  // namespace

PeImage PeImage::load(std::string_view bytes)
{
    const Bytes file{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), "file"};
    const Headers headers = read_headers(file);

    // An image that is not large-address-aware may hold 32-bit addresses of
    // itself, so it goes below 2 GiB as Windows would place it.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (!(headers.file_characteristics & FILE_LARGE_ADDRESS_AWARE))
        flags |= MAP_32BIT;
    const std::size_t mapped_size = round_up(headers.image_size, page_size());
    void* mapping = mmap(nullptr, mapped_size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (mapping == MAP_FAILED)
        throw std::system_error(errno, std::generic_category(), "mmap");
    // The result owns the mapping from here on, so any refusal thrown below unmaps it through the
    // destructor.
    PeImage result;
    result.memory_ = mapping;
    result.size_ = mapped_size;
    result.preferred_base_ = headers.image_base;

    auto* memory = static_cast<std::uint8_t*>(mapping);
    std::memcpy(memory, file.data, headers.headers_size);
    for (const Section& section : headers.sections) {
        const std::uint32_t extent = section.virtual_size ? section.virtual_size : section.raw_size;
        // The smaller size wins. With raw size 0x200 and extent 0x3000 the rest stays zero, as
        // fresh anonymous memory is; with raw size 0x1400 and extent 0x1234 the file padding is
        // left out.
        std::memcpy(memory + section.virtual_address, file.data + section.raw_offset,
                    std::min(section.raw_size, extent));
    }
    const Bytes image{memory, headers.image_size, "image"};
    refuse_dependencies(headers, image);
    apply_relocations(headers, memory, reinterpret_cast<std::uintptr_t>(memory) - headers.image_base);

    if (DataDirectory exports = headers.directory(EXPORTS); exports.rva || exports.size) {
        if (exports.size < 40 || !image.holds(exports.rva, exports.size))
            refuse("export directory lies outside the image");
        const std::uint32_t function_count = image.u32(exports.rva + 0x14, "export directory");
        const std::uint32_t name_count = image.u32(exports.rva + 0x18, "export directory");
        const std::uint32_t functions = image.u32(exports.rva + 0x1C, "export directory");
        const std::uint32_t names = image.u32(exports.rva + 0x20, "export directory");
        const std::uint32_t ordinals = image.u32(exports.rva + 0x24, "export directory");
        // Checking the three tables as a whole also keeps the 32-bit index sums in the loop from
        // wrapping, since each table ends within the image.
        if (!image.holds(functions, std::uint64_t{function_count} * 4) ||
            !image.holds(names, std::uint64_t{name_count} * 4) || !image.holds(ordinals, std::uint64_t{name_count} * 2))
            refuse("export tables lie outside the image");
        for (std::uint32_t i = 0; i < name_count; ++i) {
            std::string name = image.text(image.u32(names + i * 4u, "export name"), "export name");
            // Name i is paired with ordinal i, and the ordinal is a zero-based index into the
            // function table. If the third name has ordinal 5, its address is function entry 5,
            // not entry 2. Functions exported without a name are not collected.
            const std::uint16_t ordinal = image.u16(ordinals + i * 2u, "export ordinal");
            if (ordinal >= function_count)
                refuse("export " + name + " has no address");
            const std::uint32_t rva = image.u32(functions + ordinal * 4u, "export address");
            // By the PE format, an address inside the export directory itself points to a
            // forwarder text such as "MODULE.Function", not to code.
            if (rva >= exports.rva && rva - exports.rva < exports.size)
                refuse("export " + name + " is forwarded to another module");
            if (rva == 0 || rva >= headers.image_size)
                refuse("export " + name + " lies outside the image");
            // Both lists grow together, because symbol uses a name's position to find its address.
            result.names_.push_back(std::move(name));
            result.name_rvas_.push_back(rva);
        }
    }
    apply_protections(headers, memory);
    return result;
}

// Leaves the source without a mapping, so its destructor does not unmap memory that now belongs to
// this object.
PeImage::PeImage(PeImage&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      preferred_base_(other.preferred_base_),
      names_(std::move(other.names_)),
      name_rvas_(std::move(other.name_rvas_))
{
}

PeImage& PeImage::operator=(PeImage&& other) noexcept
{
    // The other image takes this one's mapping and releases it.
    std::swap(memory_, other.memory_);
    std::swap(size_, other.size_);
    std::swap(preferred_base_, other.preferred_base_);
    std::swap(names_, other.names_);
    std::swap(name_rvas_, other.name_rvas_);
    return *this;
}

// Addresses obtained from symbol are dangling once the image is destroyed.
PeImage::~PeImage()
{
    if (memory_)
        munmap(memory_, size_);
}

void* PeImage::symbol(std::string_view name) const
{
    // Compares names one by one and takes the first match; the comparison is exact, including
    // case.
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name)
            return static_cast<std::uint8_t*>(memory_) + name_rvas_[i];
    }
    return nullptr;
}

// Turns a missing name into a refusal, so that call does not jump through a null pointer.
void* PeImage::required_symbol(std::string_view name) const
{
    void* address = symbol(name);
    if (!address)
        refuse("no export named " + std::string(name));
    return address;
}

}  // namespace vornak::testing
