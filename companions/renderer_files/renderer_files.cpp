/*
 * Reads files under a size limit, replaces files in one step, and converts bytes to digests,
 * hexadecimal text and little-endian integers. System call failures become filesystem_error
 * carrying errno, while refusals such as an oversized file become ToolError, so callers can tell
 * them apart. Both file routines hold their descriptor in a small owner that closes it even when
 * an exception is thrown. The functions share no state.
 */
#include "renderer_files.h"

#include <cerrno>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace velmora::renderer {

namespace fs = std::filesystem;

namespace {

// Reads errno itself, so call it straight after the failing call, before anything else can change
// errno.
[[noreturn]] void fail_system(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Closes the descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string read_bounded(const fs::path& path, std::uintmax_t limit) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        throw ToolError("not a regular file: " + path.string());
    }
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) {
        throw fs::filesystem_error("cannot measure", path, error);
    }
    if (size > limit) {
        throw ToolError("file is larger than " + std::to_string(limit) + " bytes: " + path.string());
    }
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) fail_system("cannot open", path);
    // One byte more than allowed shows a file that grew after it was measured.
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t filled = 0;
    // A read may return less than asked, so it repeats until the buffer is full or the file ends.
    // An interrupted read is tried again.
    while (filled < bytes.size()) {
        const ssize_t count = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) fail_system("cannot read", path);
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    // With a limit of 100 and a measured size of 100, the buffer holds 101 bytes; filling all of
    // them proves the file grew past the limit.
    if (filled > limit) {
        throw ToolError("file is larger than " + std::to_string(limit) + " bytes: " + path.string());
    }
    // Drops the spare byte, and more if the file shrank after it was measured.
    bytes.resize(filled);
    return bytes;
}

void write_atomically(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::random_device random;
    // The temporary file sits in the target's own directory because rename cannot cross file
    // systems. The random part keeps writers apart, and O_EXCL makes a name clash fail instead of
    // overwriting another file.
    const fs::path temporary =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(random()) + ".tmp");
    {
        Descriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
        if (file.fd < 0) fail_system("cannot create", temporary);
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t count = ::write(file.fd, bytes.data() + written, bytes.size() - written);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                // unlink may change errno, so the write's error is kept and put back for
                // fail_system to report.
                const int saved = errno;
                ::unlink(temporary.c_str());
                errno = saved;
                fail_system("cannot write", temporary);
            }
            written += static_cast<std::size_t>(count);
        }
        // The flush comes before the rename; otherwise a crash could leave the target's name on
        // data that never reached the disk.
        if (::fsync(file.fd) != 0) {
            const int saved = errno;
            ::unlink(temporary.c_str());
            errno = saved;
            fail_system("cannot flush", temporary);
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        fail_system("cannot replace", path);
    }
}

std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw ToolError("SHA-256 is unavailable");
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        // Without the unsigned cast, a byte such as 0xAF could be negative and index outside
        // DIGITS; with it, 0xAF gives "af".
        const auto value = static_cast<unsigned char>(byte);
        text.push_back(DIGITS[value >> 4]);
        text.push_back(DIGITS[value & 0xF]);
    }
    return text;
}

void put_u32(std::string& bytes, std::uint32_t value) {
    // Lowest byte first whatever the host's byte order: 0x12345678 is appended as 78 56 34 12.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // at() throws std::out_of_range when fewer than four bytes remain. The unsigned cast stops
        // a high byte from spreading its sign into the upper bits.
        value |= std::uint32_t{static_cast<unsigned char>(bytes.at(offset + i))} << (8 * i);
    }
    return value;
}

fs::path resolved(const fs::path& path) {
    // Made absolute first, because weakly_canonical may leave a relative path relative when no
    // part of it exists.
    return fs::weakly_canonical(fs::absolute(path)).lexically_normal();
}

}  // namespace velmora::renderer
