/*
 * Turns a decrypted NCSD or NCCH image, or a folder of already extracted files, into code.bin,
 * exheader.bin and romfs.bin with their digests, then files that set under a name made from its
 * contents. Extraction picks the first usable partition and checks the regions it needs against
 * the partition's bounds before reading them. Extraction and staging both write into a work
 * directory beside the output and give it the output's name as the last step. The records they
 * return feed publication, which derives the name from the three digests, then syncs and renames
 * the staging directory or keeps an equal set already in place.
 */
#include "inputs/cartridge.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "foundation/digest.h"
#include "foundation/native_file.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "inputs/hashing_copy.h"
#include "inputs/lzss.h"
#include "inputs/work_directory.h"

namespace vornak::inputs {

namespace fs = std::filesystem;

namespace {

// Hashed ahead of everything else in input_identity, so editing this text renames every set and
// leaves those already published unmatched.
constexpr std::string_view IDENTITY_DOMAIN = "velmora-extracted-title-inputs-v1";
constexpr std::array<std::string_view, 3> KINDS = {"code", "exheader", "romfs"};
// Work directories beside the output: ".{operation}.{random}.partial".
constexpr std::string_view EXTRACTION_WORK = "vornak-extract";
constexpr std::string_view STAGING_WORK = "vornak-stage";

// ---- reading the image ------------------------------------------------------

// A file opened for reading only, read at explicit offsets so that several
// regions can be visited without a shared position.
class InputFile {
public:
    // Both branches open the file and then ask for its size. If the second step fails, the handle
    // is closed here because a throwing constructor never reaches the destructor, and the error is
    // saved first because closing may overwrite it.
    explicit InputFile(const fs::path& path) : path_(path) {
#ifdef _WIN32
        // Sharing for reading only means that, while this handle is open, Windows refuses others
        // who want to write or delete the file. The POSIX branch takes no such lock.
        handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            throw fs::filesystem_error("cannot open file", path, last_system_error());
        }
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(handle_, &size)) {
            auto error = last_system_error();
            CloseHandle(handle_);
            throw fs::filesystem_error("cannot read file size", path, error);
        }
        size_ = static_cast<std::uint64_t>(size.QuadPart);
#else
        descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor_ < 0) {
            throw fs::filesystem_error("cannot open file", path, last_system_error());
        }
        struct stat status {};
        if (::fstat(descriptor_, &status) != 0) {
            auto error = last_system_error();
            ::close(descriptor_);
            throw fs::filesystem_error("cannot read file size", path, error);
        }
        // The size is taken once. Bounds checks rely on it, and a file that shrinks later shows up
        // as a short read.
        size_ = static_cast<std::uint64_t>(status.st_size);
        ::posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    }

    // No test for an unset handle is needed: the constructor either opens one or throws.
    ~InputFile() {
#ifdef _WIN32
        CloseHandle(handle_);
#else
        ::close(descriptor_);
#endif
    }
    // A copy would close the same handle a second time.
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::uint64_t size() const { return size_; }
    const fs::path& path() const { return path_; }
#ifdef _WIN32
    NativeHandle native() const { return handle_; }
#else
    NativeHandle native() const { return descriptor_; }
#endif

    // Reads until the buffer is full or the file ends; gives the count read.
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
        // The qualifier is required: inside the class the plain name finds this member and hides
        // the free function.
        return inputs::read_at(native(), offset, buffer.data(), buffer.size(), path_);
    }

    // Every read is exact: a short read means the image is truncated.
    void read_exact(std::uint64_t offset, std::span<std::uint8_t> buffer, std::string_view label) const {
        if (read_at(offset, buffer) != buffer.size()) {
            throw CtrRomError("the ROM is truncated while reading " + std::string(label));
        }
    }

    std::vector<std::uint8_t> read_exact(std::uint64_t offset, std::uint64_t count, std::string_view label) const {
        // The full count is allocated before the first byte is read, so callers bound it first, by
        // a fixed size or by a region already checked against the partition.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
        read_exact(offset, bytes, label);
        return bytes;
    }

private:
    fs::path path_;
    std::uint64_t size_ = 0;
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int descriptor_ = -1;
#endif
};

// Reads a little-endian value whatever the host's byte order, starting from the last byte: 78 56
// 34 12 grows as 0x12, 0x1234, 0x123456, 0x12345678. Nothing is checked, so the caller must have
// four bytes at the offset.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | bytes[offset + static_cast<std::size_t>(i)];
    }
    return value;
}

std::uint64_t u64_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // The low word comes first. The cast precedes the shift because shifting a 32-bit value by 32
    // is undefined.
    return static_cast<std::uint64_t>(u32_at(bytes, offset + 4)) << 32 | u32_at(bytes, offset);
}

bool magic_at(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view magic) {
    // The length test comes first, so a buffer too short for the magic gives false and memcmp does
    // not read past its end.
    return bytes.size() >= offset + magic.size() && std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

// Region rule: a region is accepted only when it lies wholly inside the
// bounds and is not empty.
void check_region(std::string_view label, std::uint64_t offset, std::uint64_t size, std::uint64_t lower,
                  std::uint64_t upper) {
    // The room is computed as upper - offset because offset + size could wrap around; the
    // subtraction cannot, as offset > upper was ruled out before it. With bounds 0 to 1000 and
    // offset 900, a size of 100 passes and 101 fails. An offset equal to upper leaves no room, so
    // no size passes.
    if (offset < lower || offset > upper || size == 0 || size > upper - offset) {
        throw CtrRomError(std::string(label) + " lies outside the selected title partition");
    }
}

// Where the title lies in the image. Never leaves this file.
struct NcchLayout {
    std::string container_kind;
    int partition_index = 0;
    std::uint64_t partition_base = 0;
    std::uint64_t partition_end = 0;
    std::uint64_t program_id = 0;
    bool code_compressed = false;
    std::uint64_t code_offset = 0;
    std::uint64_t code_size = 0;
    std::uint64_t exheader_offset = 0;
    std::uint64_t romfs_offset = 0;
    std::uint64_t romfs_size = 0;
};

NcchLayout parse_ncch(const InputFile& image, std::uint64_t base, std::uint64_t size, int index,
                      std::string_view container_kind) {
    const std::string partition = "partition " + std::to_string(index);
    // This cannot wrap: table values are 32-bit counts of 512-byte units, so base and size each
    // stay below 2^41, and a bare NCCH starts at 0.
    const std::uint64_t end = base + size;
    const std::string header_label = partition + " NCCH header";
    // The header is judged against the image alone. A partition too short for what follows the
    // header is refused by the ExHeader check, which uses the partition's own end.
    check_region(header_label, base, NCCH_HEADER_SIZE, 0, image.size());
    if (end > image.size()) {
        throw CtrRomError(partition + " exceeds the ROM size");
    }
    std::array<std::uint8_t, NCCH_HEADER_SIZE> header{};
    image.read_exact(base, header, header_label);
    if (!magic_at(header, 0x100, "NCCH")) {
        throw CtrRomError(partition + " is not an NCCH title");
    }
    // In an NCSD image this refusal only skips the partition: find_title catches it and tries the
    // next one.
    if ((header[0x18D] & 0x02) == 0) {
        throw CtrRomError(partition + " is not executable");
    }

    // Only zero is judged here. Whatever other value the field holds, the fixed EXHEADER_SIZE
    // bytes directly behind the NCCH header are read.
    if (u32_at(header, 0x180) == 0) {
        throw CtrRomError(partition + " has no ExHeader");
    }
    const std::uint64_t exheader_offset = base + NCCH_HEADER_SIZE;
    check_region("ExHeader", exheader_offset, EXHEADER_SIZE, base, end);
    // Only the compression flag is taken from these bytes; extract_decrypted_rom reads the
    // ExHeader again for its output file.
    const std::vector<std::uint8_t> exheader = image.read_exact(exheader_offset, EXHEADER_SIZE, "ExHeader");

    const std::uint64_t exefs_units = u32_at(header, 0x1A0);
    const std::uint64_t exefs_size_units = u32_at(header, 0x1A4);
    if (exefs_units == 0 || exefs_size_units == 0) {
        throw CtrRomError(partition + " has no ExeFS");
    }
    // Header positions count media units from the partition's start: with base 16384 and 5 units
    // the ExeFS starts at 16384 + 5 * 512 = 18944. The unit counts are held in 64 bits so that the
    // products keep their high bits.
    const std::uint64_t exefs_start = base + exefs_units * MEDIA_UNIT;
    const std::uint64_t exefs_end = exefs_start + exefs_size_units * MEDIA_UNIT;
    check_region("ExeFS", exefs_start, exefs_size_units * MEDIA_UNIT, base, end);
    std::array<std::uint8_t, EXEFS_HEADER_SIZE> exefs{};
    image.read_exact(exefs_start, exefs, "ExeFS");

    // An encrypted ExeFS header has no readable names, so no ".code" is found.
    std::optional<std::size_t> code_entry;
    // Each table entry takes 16 bytes: the name in the first 8, the offset at 8 and the size at
    // 12. Entry 2 therefore starts at byte 32.
    for (int k = 0; k < EXEFS_SECTION_COUNT; ++k) {
        const char* name = reinterpret_cast<const char*>(exefs.data() + 16 * k);
        // A name that fills all 8 bytes has no terminating zero, so the length scan stops at 8.
        if (std::string_view(name, strnlen(name, 8)) == ".code") {
            code_entry = static_cast<std::size_t>(16 * k);
            break;
        }
    }
    if (!code_entry) {
        throw CtrRomError(partition + " has no readable ExeFS .code section; the ROM may still be encrypted");
    }
    // The entry's offset counts from the end of the ExeFS header, not from its start. An entry
    // offset of 0 means exefs_start + 512, which is also the lower bound in the check below.
    const std::uint64_t code_offset = exefs_start + EXEFS_HEADER_SIZE + u32_at(exefs, *code_entry + 8);
    const std::uint64_t code_size = u32_at(exefs, *code_entry + 12);
    check_region("ExeFS .code", code_offset, code_size, exefs_start + EXEFS_HEADER_SIZE, exefs_end);

    const std::uint64_t romfs_units = u32_at(header, 0x1B0);
    const std::uint64_t romfs_size_units = u32_at(header, 0x1B4);
    if (romfs_units == 0 || romfs_size_units == 0) {
        throw CtrRomError(partition + " has no RomFS");
    }
    const std::uint64_t romfs_offset = base + romfs_units * MEDIA_UNIT;
    const std::uint64_t romfs_size = romfs_size_units * MEDIA_UNIT;
    check_region("RomFS", romfs_offset, romfs_size, base, end);
    std::array<std::uint8_t, 4> romfs_magic{};
    // The region holds at least one 512-byte unit at this point, so the four bytes belong to it.
    image.read_exact(romfs_offset, romfs_magic, "RomFS header");
    if (!magic_at(romfs_magic, 0, "IVFC")) {
        throw CtrRomError("the selected title RomFS is not decrypted or has an invalid IVFC header");
    }

    NcchLayout layout;
    layout.container_kind = container_kind;
    layout.partition_index = index;
    layout.partition_base = base;
    layout.partition_end = end;
    // Taken from the NCCH header. stage_directory has no such header and reads its program ID from
    // the ExHeader instead.
    layout.program_id = u64_at(header, 0x118);
    // Decides in read_code whether the section is decompressed. The content-family identity clears
    // this same bit before hashing, so the flag does not affect that digest.
    layout.code_compressed = (exheader[0x0D] & 0x01) != 0;
    layout.code_offset = code_offset;
    layout.code_size = code_size;
    layout.exheader_offset = exheader_offset;
    layout.romfs_offset = romfs_offset;
    layout.romfs_size = romfs_size;
    return layout;
}

NcchLayout find_title(const InputFile& image) {
    std::array<std::uint8_t, NCSD_HEADER_SIZE> header{};
    image.read_exact(0, header, "container header");
    // Both formats keep their magic at 0x100. A bare NCCH is treated as one partition that spans
    // the file, and its refusal goes straight to the caller instead of being collected.
    if (magic_at(header, 0x100, "NCCH")) {
        return parse_ncch(image, 0, image.size(), 0, "NCCH");
    }
    if (!magic_at(header, 0x100, "NCSD")) {
        throw CtrRomError("the selected file is not a Nintendo 3DS NCSD/NCCH image");
    }
    // The first partition that parses is the title; the reasons of the ones
    // before it explain a failure when none does.
    std::string detail;
    for (int index = 0; index < 8; ++index) {
        // Table entries are 8 bytes, offset then size, both in media units: index 1 is read from
        // 0x128 and 0x12C.
        const std::uint64_t offset = static_cast<std::uint64_t>(u32_at(header, 0x120 + 8 * index)) * MEDIA_UNIT;
        const std::uint64_t size = static_cast<std::uint64_t>(u32_at(header, 0x124 + 8 * index)) * MEDIA_UNIT;
        // An unused slot adds nothing to the detail text, so a table of nothing but such slots
        // ends in the "partition table is empty" message.
        if (offset == 0 || size == 0) {
            continue;
        }
        try {
            return parse_ncch(image, offset, size, index, "NCSD");
        } catch (const CtrRomError& error) {
            // Only refusals of the image are collected. An error of another type, such as a
            // filesystem_error, ends the search at once.
            detail += (detail.empty() ? "" : "; ") + std::string(error.what());
        }
    }
    throw CtrRomError("no usable decrypted application partition was found: " +
                      (detail.empty() ? std::string("the partition table is empty") : detail));
}

// The decoded .code. A section that cannot yield at most
// MAX_DECOMPRESSED_CODE_SIZE bytes is refused before it is read: compressed
// code by its footer, raw code by its size.
std::vector<std::uint8_t> read_code(const InputFile& image, const NcchLayout& layout) {
    if (!layout.code_compressed) {
        if (layout.code_size > MAX_DECOMPRESSED_CODE_SIZE) {
            throw CtrRomError("uncompressed ExeFS .code exceeds 512 MiB");
        }
        return image.read_exact(layout.code_offset, layout.code_size, "ExeFS .code");
    }
    std::array<std::uint8_t, 8> footer{};
    // For a section shorter than 8 bytes the subtraction would point in front of the section, so
    // the read is skipped and the zeroed footer goes on with the true size.
    if (layout.code_size >= footer.size()) {
        image.read_exact(layout.code_offset + layout.code_size - footer.size(), footer, "ExeFS .code");
    }
    // The result is dropped on purpose: the call is made for its refusal, before the whole section
    // is allocated.
    decompressed_code_size(layout.code_size, footer);
    return decompress_exefs_code(image.read_exact(layout.code_offset, layout.code_size, "ExeFS .code"));
}

// ---- writing the staged files ----------------------------------------------

// A new file in a staging directory, created exclusively. Staging files are
// scratch until publication: a failure removes the whole directory, and
// publication makes the files durable before they become visible, so no sync
// is paid here for files that an adapter may still replace.
class StagedFile {
public:
    explicit StagedFile(const fs::path& path) : path_(path) {
#ifdef _WIN32
        // CREATE_NEW fails if the name exists, so nothing is overwritten. A share mode of 0 keeps
        // others from opening the file until it is closed, so a staged file can be read back only
        // after close().
        handle_ = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            throw fs::filesystem_error("cannot create file", path, last_system_error());
        }
#else
        // O_EXCL makes the open fail on an existing name, even one that is a dangling symbolic
        // link. The process's umask may narrow the mode.
        descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (descriptor_ < 0) {
            throw fs::filesystem_error("cannot create file", path, last_system_error());
        }
#endif
    }
    // A failed close goes unreported here, since a destructor must not throw; writers call close()
    // on the success path to learn of it.
    ~StagedFile() { close_handle(); }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    void write(std::span<const std::uint8_t> bytes) {
#ifdef _WIN32
        write_all(handle_, bytes.data(), bytes.size(), path_);
#else
        write_all(descriptor_, bytes.data(), bytes.size(), path_);
#endif
    }

#ifdef _WIN32
    NativeHandle native() const { return handle_; }
#else
    NativeHandle native() const { return descriptor_; }
#endif

    // Some file systems report a delayed write error only at this point. The member is reset
    // before the result is judged, so that after a throw the destructor does not close the same
    // handle again. Call it once, after the last use of native().
    void close() {
#ifdef _WIN32
        const bool closed = CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
#else
        const bool closed = ::close(descriptor_) == 0;
        descriptor_ = -1;
#endif
        if (!closed) {
            throw fs::filesystem_error("cannot close file", path_, last_system_error());
        }
    }

private:
    void close_handle() noexcept {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
#else
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
#endif
    }

    fs::path path_;
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int descriptor_ = -1;
#endif
};

// Copies a region of an input file into a new staged file.
ExtractedFile copy_region(const InputFile& input, std::uint64_t offset, std::uint64_t size, const fs::path& target) {
    StagedFile output(target);
    // The digest comes back from the copying call itself, so the target need not be read again to
    // hash it.
    std::string digest = copy_hashing(input.native(), input.path(), offset, size, output.native(), target);
    // Stamped after the last write and through the handle that is still open, so the stamp belongs
    // to the file just written even if the name were replaced meanwhile.
    const FileStamp written = file_stamp(output.native(), target);
    output.close();
    return ExtractedFile{resolve_path(target), size, std::move(digest), written};
}

// For content already in memory. The digest is taken from the buffer, and a write that fails
// throws before any record is returned.
ExtractedFile write_whole(const fs::path& target, std::span<const std::uint8_t> bytes) {
    StagedFile output(target);
    output.write(bytes);
    const FileStamp written = file_stamp(output.native(), target);
    output.close();
    return ExtractedFile{resolve_path(target), bytes.size(), sha256_bytes(bytes), written};
}

// Brings a file or directory's content to stable storage.
void sync_path(const fs::path& path, bool directory) {
#ifdef _WIN32
    // Windows syncs files through a writable handle; directory entries are
    // made durable by the file system's own journal.
    if (directory) {
        return;
    }
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error("cannot open file", path, last_system_error());
    }
    const bool synced = FlushFileBuffers(handle) != 0;
    // Fetched before the handle is closed, since closing may replace the last error. After a
    // successful flush the value is not used.
    const auto error = last_system_error();
    CloseHandle(handle);
    if (!synced) {
        throw fs::filesystem_error("cannot sync file", path, error);
    }
#else
    // A read-only descriptor is enough for fsync. O_DIRECTORY makes the open fail if the path is
    // not a directory; syncing a directory stores its entries, which are the names of the files in
    // it.
    const int descriptor = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw fs::filesystem_error("cannot open file", path, last_system_error());
    }
    const bool synced = ::fsync(descriptor) == 0;
    const auto error = last_system_error();
    ::close(descriptor);
    if (!synced) {
        throw fs::filesystem_error("cannot sync file", path, error);
    }
#endif
}

// A dangling symbolic link counts as existing, because the link itself is examined. A failed
// lookup counts as absent.
bool exists_no_follow(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// A symbolic link is refused even when it leads to a regular file, and a failed lookup gives
// false.
bool is_plain_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

// The same record with its three files in another directory.
ExtractedTitleInputs moved_to(ExtractedTitleInputs inputs, const fs::path& directory) {
    // Moves nothing on disk; it runs after the directory has its new name, or to point at a copy
    // that is kept. Only the directory part changes, so digests, sizes and stamps are carried
    // over.
    for (ExtractedFile* file : {&inputs.code, &inputs.exheader, &inputs.romfs}) {
        file->path = resolve_path(directory / file->path.filename());
    }
    return inputs;
}

// Turns 64 hexadecimal digits into 32 bytes, two digits each: "a7" gives 10 << 4 | 7 = 167. Both
// letter cases are accepted and give the same bytes, so the spelling of a digest cannot change the
// identity.
std::array<std::uint8_t, 32> digest_bytes(const std::string& hex, std::string_view kind) {
    std::array<std::uint8_t, 32> bytes{};
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Tested before the loop, whose highest index is 2 * 31 + 1 = 63.
    if (hex.size() != 64) {
        throw CtrRomError("extracted " + std::string(kind) + " input has an invalid SHA-256 digest");
    }
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = nibble(hex[2 * i]);
        const int low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            throw CtrRomError("extracted " + std::string(kind) + " input has an invalid SHA-256 digest");
        }
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

}  // namespace

std::map<std::string, ExtractedFile> ExtractedTitleInputs::by_kind() const {
    // std::map orders its keys, and the three names sort in walking order.
    return {{"code", code}, {"exheader", exheader}, {"romfs", romfs}};
}

bool is_supported_rom_path(const fs::path& path) {
    // Only the last suffix counts: "GAME.3DS" passes and "game.3ds.zip" does not. A file named
    // just ".3ds" has no extension by the library's rule and is refused.
    const std::string suffix = ascii_lower(path.extension().string());
    return std::find(SUPPORTED_ROM_SUFFIXES.begin(), SUPPORTED_ROM_SUFFIXES.end(), suffix) !=
           SUPPORTED_ROM_SUFFIXES.end();
}

ExtractedTitleInputs extract_decrypted_rom(const fs::path& rom_path, const fs::path& output_directory,
                                           bool require_rom_suffix) {
    const fs::path expanded = expand_user(rom_path);
    // Has to come before resolve_path, which would replace a link by its target and hide it from
    // this test.
    if (is_link_or_junction(expanded)) {
        throw CtrRomError("the selected ROM must be a regular local file");
    }
    const fs::path rom = resolve_path(expanded);
    std::error_code error;
    if (!fs::is_regular_file(rom, error)) {
        throw CtrRomError("the selected ROM does not exist: " + rom.string());
    }
    if (require_rom_suffix && !is_supported_rom_path(rom)) {
        throw CtrRomError("Vornak accepts decrypted ROMs with .3ds or .cci extension");
    }

    const fs::path output = resolve_path(expand_user(output_directory));
    const std::string exists_message = "ROM extraction directory already exists: " + output.string();
    // Refuses early, before any extraction work. The deciding test is publish_as below, since the
    // name can be taken in the meantime.
    if (exists_no_follow(output)) {
        throw CtrRomError(exists_message);
    }
    // The files are written in a work directory beside the output, which
    // takes the output's name only when complete: a killed run leaves no
    // partial output, and a later run removes its work directory.
    WorkDirectory work(output.parent_path(), EXTRACTION_WORK);

    const InputFile image(rom);
    // Throws unless a partition passes every check, so the offsets used from here on lie inside
    // it.
    const NcchLayout layout = find_title(image);

    const std::vector<std::uint8_t> exheader = image.read_exact(layout.exheader_offset, EXHEADER_SIZE, "ExHeader");
    const std::vector<std::uint8_t> code = read_code(image, layout);

    ExtractedTitleInputs inputs;
    inputs.container_kind = layout.container_kind;
    inputs.partition_index = layout.partition_index;
    inputs.program_id = layout.program_id;
    inputs.exheader = write_whole(work.path() / "exheader.bin", exheader);
    inputs.code = write_whole(work.path() / "code.bin", code);
    // The RomFS is handed over as a region of the open image and is not loaded whole, unlike the
    // two smaller inputs.
    inputs.romfs = copy_region(image, layout.romfs_offset, layout.romfs_size, work.path() / "romfs.bin");
    // False means that another run took the name after the first test, so the message is the same.
    if (!work.publish_as(output)) {
        throw CtrRomError(exists_message);
    }
    // The records still name files in the work directory, which has just taken the output's name.
    return moved_to(std::move(inputs), output);
}

ExtractedTitleInputs stage_directory(const fs::path& source, const fs::path& output_path) {
    const fs::path expanded = expand_user(source);
    std::error_code error;
    if (is_link_or_junction(expanded) || !fs::is_directory(expanded, error)) {
        throw CtrRomError("Select a regular extracted-data directory");
    }
    const fs::path folder = resolve_path(expanded);

    // Checked first for all three kinds because file_size follows links and would report a missing
    // file with a less helpful error.
    for (std::string_view kind : KINDS) {
        if (!is_plain_file(folder / (std::string(kind) + ".bin"))) {
            throw CtrRomError("Extracted data requires a local " + std::string(kind) + ".bin file");
        }
    }
    // The sizes judged here are the sizes copied; a file that shrinks in
    // between ends the copy with an error.
    std::map<std::string_view, std::uint64_t> sizes;
    sizes["exheader"] = fs::file_size(folder / "exheader.bin");
    if (sizes["exheader"] != EXHEADER_SIZE) {
        throw CtrRomError("Extracted ExHeader must contain exactly 2048 bytes");
    }
    sizes["code"] = fs::file_size(folder / "code.bin");
    // The limit is the one read_code applies to code taken from an image, so both routes accept
    // the same range: 1 byte up to the maximum.
    if (sizes["code"] == 0 || sizes["code"] > MAX_DECOMPRESSED_CODE_SIZE) {
        throw CtrRomError("Extracted code.bin has an invalid size");
    }
    // No size limit of its own applies; a file under four bytes is refused by the magic test that
    // follows.
    sizes["romfs"] = fs::file_size(folder / "romfs.bin");
    {
        const InputFile romfs(folder / "romfs.bin");
        std::array<std::uint8_t, 4> magic{};
        // Uses read_at and compares the count, so that a file that is too short gets the folder's
        // message and not the one about a truncated ROM.
        if (romfs.read_at(0, magic) != magic.size() || !magic_at(magic, 0, "IVFC")) {
            throw CtrRomError("Extracted romfs.bin must be a decrypted IVFC image");
        }
    }

    const fs::path output = resolve_path(expand_user(output_path));
    // Both paths are resolved before they are compared, so a relative spelling of the output is
    // judged by where it leads.
    if (is_inside(output, folder)) {
        throw CtrRomError("Staging must be outside the source directory");
    }
    // Shared by the early test and the final publish step. This is a filesystem_error, while
    // extract_decrypted_rom throws CtrRomError for the same situation, so a caller of both must
    // handle both types.
    auto exists_error = [&] {
        return fs::filesystem_error("staging directory already exists", output,
                                    std::make_error_code(std::errc::file_exists));
    };
    if (exists_no_follow(output)) {
        throw exists_error();
    }
    WorkDirectory work(output.parent_path(), STAGING_WORK);

    auto stage = [&](std::string_view kind) {
        const std::string name = std::string(kind) + ".bin";
        // The temporary InputFile lives until the end of the full expression, so the source stays
        // open for the whole copy. The three sizes were stored above; a kind missing from the map
        // would read as 0.
        return copy_region(InputFile(folder / name), 0, sizes[kind], work.path() / name);
    };
    ExtractedTitleInputs inputs;
    inputs.container_kind = "EXTRACTED";
    // A folder has no partition table, so the index is fixed.
    inputs.partition_index = 0;
    inputs.code = stage("code");
    inputs.exheader = stage("exheader");
    inputs.romfs = stage("romfs");
    {
        // Closed before the directory moves, which Windows requires.
        const InputFile staged(work.path() / "exheader.bin");
        // Read from the staged copy, whose bytes the digest describes, and not from the source
        // folder, which may have changed since. Bytes 512 to 519 lie well inside the 2048 copied.
        std::array<std::uint8_t, 8> program_id{};
        staged.read_exact(512, program_id, "ExHeader");
        inputs.program_id = u64_at(program_id, 0);
    }
    if (!work.publish_as(output)) {
        throw exists_error();
    }
    return moved_to(std::move(inputs), output);
}

// Hashes the domain text and a zero byte, then for each kind its name, a zero byte and the 32 raw
// digest bytes: for "code" that is 4 + 1 + 32 = 37 bytes. Paths, sizes, container kind and program
// ID stay out, so an image and a folder with equal contents get the same name.
std::string input_identity(const ExtractedTitleInputs& inputs) {
    Sha256 hash;
    hash.update(IDENTITY_DOMAIN);
    // The explicit length of 1 is needed: built from the literal alone, the view would stop at the
    // zero and be empty.
    hash.update(std::string_view("\0", 1));
    for (const auto& [kind, file] : inputs.by_kind()) {
        hash.update(kind);
        hash.update(std::string_view("\0", 1));
        hash.update(digest_bytes(file.sha256, kind));
    }
    return hash.hex_digest();
}

ExtractedTitleInputs publish_extracted_inputs(const ExtractedTitleInputs& inputs, const fs::path& source_root) {
    const fs::path root = resolve_path(expand_user(source_root));
    fs::create_directories(root);

    // This whole directory is later renamed or deleted, so it must hold nothing but the staged
    // set. Inputs spread over several directories are refused because a single rename could not
    // publish them together.
    const fs::path staging = inputs.code.path.parent_path();
    if (inputs.exheader.path.parent_path() != staging || inputs.romfs.path.parent_path() != staging) {
        throw CtrRomError("extracted title inputs do not share one staging directory");
    }
    // The name rests on the digests in the record; the staged files are not hashed again, so
    // whoever replaces one of them must update its record first.
    const fs::path destination = root / input_identity(inputs);
    const auto by_kind = inputs.by_kind();

    std::error_code error;
    const fs::file_status status = fs::symlink_status(destination, error);
    if (fs::exists(status)) {
        if (fs::is_symlink(status) || !fs::is_directory(status)) {
            throw CtrRomError("private title source path is invalid: " + destination.string());
        }
        // An identical set is already published: keep it, drop the new copy.
        // Each kept file is stamped before it is hashed, so its digest holds
        // only while nothing has touched it since.
        std::map<std::string, FileStamp> stamps;
        for (const auto& [kind, file] : by_kind) {
            const fs::path existing = destination / file.path.filename();
            // The size is compared before hashing, so an obvious mismatch costs no read of the
            // file. A refusal here leaves the staging directory as it was.
            if (!is_plain_file(existing) || fs::file_size(existing) != file.bytes) {
                throw CtrRomError("existing private " + kind + " input does not match its content identity");
            }
            stamps[kind] = file_stamp(existing);
            if (sha256_file(existing) != file.sha256) {
                throw CtrRomError("existing private " + kind + " input does not match its content identity");
            }
        }
        fs::remove_all(staging);
        ExtractedTitleInputs kept = moved_to(inputs, destination);
        // The copied record still carries the stamps of the staged files. They are replaced by
        // those of the kept files, which are different files with the same contents.
        kept.code.written = stamps["code"];
        kept.exheader.written = stamps["exheader"];
        kept.romfs.written = stamps["romfs"];
        return kept;
    } else {
        // The staged files were written without syncing; they reach stable
        // storage before their directory takes its published name.
        for (const auto& entry : fs::directory_iterator(staging)) {
            // is_regular_file follows links, so the second test is what leaves symbolic links out.
            if (entry.is_regular_file() && !entry.is_symlink()) {
                sync_path(entry.path(), false);
            }
        }
        // The directory is synced before the rename so that its entries are stored before the
        // published name exists. Syncing root afterwards stores that name.
        sync_path(staging, true);
        // Staging and root must be on one file system, or the rename throws. It also throws if a
        // non-empty directory has appeared at the destination since the status was read.
        fs::rename(staging, destination);
        sync_path(root, true);
    }

    return moved_to(inputs, destination);
}

}  // namespace vornak::inputs
