// Kelvo translator file helpers.
#include "kelvo_pack/support_files.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Reads and writes whole files, and cleans up text for messages and relative paths. Writing goes
// to a randomly named temporary in the target's directory, which then takes the target's name, so
// readers of the target see no half-written content. Stream failures go through one helper that
// picks up errno, so it must be called right after the failing operation, before another call can
// change it.
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Staying in the target's directory keeps the later rename within one file system. The two 8-digit
// numbers and the terminator need 17 of the 20 bytes.
fs::path temporary_beside(const fs::path& path) {
    std::random_device random;
    char suffix[20];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
    return path.parent_path() / ("." + path.filename().string() + "." + suffix + ".tmp");
}

}  // namespace

// As many bytes as the file's size first, straight into the string, then
// whatever follows (a file that grew, or one of unknown size).
std::string read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open", path);
    std::error_code unknown;
    const std::uintmax_t size = fs::file_size(path, unknown);
    // With an unknown size the string starts empty, the first read asks for nothing, and the loop
    // below does all the work.
    std::string bytes(unknown ? 0 : static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Cuts off the zero filling if the file turned out shorter than its reported size; that short
    // read also fails the stream, so the loop is skipped.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    std::array<char, 65536> piece;
    while (in) {
        in.read(piece.data(), piece.size());
        bytes.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) fail("cannot read", path);
    return bytes;
}

void write_file_atomically(const fs::path& path, const std::function<void(std::ostream&)>& write) {
    const fs::path temporary = temporary_beside(path);
    try {
        {
            // The inner scope closes the stream before the rename.
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out) fail("cannot create", temporary);
            write(out);
            out.flush();
            // Buffered bytes may fail only when flushed, so this check must follow the flush and
            // precede the rename.
            if (!out) fail("cannot write", temporary);
        }
        fs::rename(temporary, path);
    } catch (...) {
        std::error_code ignored;
        // The error_code overload does not throw on a failed removal, so the original exception is
        // the one passed on.
        fs::remove(temporary, ignored);
        throw;
    }
}

void write_file_atomically(const fs::path& path, std::string_view bytes) {
    write_file_atomically(path, [&](std::ostream& out) { out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); });
}

std::string quoted_value(std::string_view value) {
    std::string text = "'";
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': text += "\\\\"; break;
        case '\'': text += "\\'"; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                char escaped[5];
                // Byte 0x1B becomes \x1b, which with its terminator fills the five bytes exactly.
                std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                text += escaped;
            } else {
                text += c;
            }
        }
    }
    return text + "'";
}

std::string normalize_relative_path(std::string_view value) {
    // Built before the backslashes are replaced, so that the message shows the path as it was
    // given.
    const InputError refusal("unsafe relative path: " + quoted_value(value));
    std::string text(value);
    // Must come before the split, or "a\..\b" would pass as a single component instead of being
    // refused for its "..".
    for (char& c : text)
        if (c == '\\') c = '/';
    if (text.empty() || text.front() == '/' || text.find(':') != std::string::npos) throw refusal;
    std::string normalized;
    std::size_t start = 0;
    // Empty and "." components are dropped: "a//./b/" becomes "a/b". Taking the end of the text as
    // a separator moves start past the size, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view component(text.data() + start, end - start);
        if (component == "..") throw refusal;
        if (!component.empty() && component != ".") {
            if (!normalized.empty()) normalized += '/';
            normalized += component;
        }
        start = end + 1;
    }
    // Reached by input such as "." or "./", which has components but names nothing.
    if (normalized.empty()) throw refusal;
    return normalized;
}

std::string ascii_lower(std::string text) {
    // Works on ASCII letters alone, whatever the locale, so the bytes of UTF-8 sequences stay as
    // they are.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace kelvo
