/*
 * Cleans relative paths, reads whole files, publishes new content by rename and checks files
 * against catalog records. The atomic writers all end in AtomicFile: its constructor claims a
 * temporary beside the target, writes go to that temporary, and commit closes it before renaming,
 * so every write must come before commit. The JSON writers build their text first, so a value that
 * cannot be serialised fails before a temporary exists. checked_file chains path cleaning, link
 * checks, a containment test and, last, size and digest.
 */
#include "foundation/files.h"

#include <cerrno>
#include <cstdio>
#include <random>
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
#include "foundation/errors.h"
#include "foundation/native_file.h"
#include "foundation/paths.h"

namespace vornak {

namespace fs = std::filesystem;

namespace {

// Each thread seeds its own generator once and keeps it, so threads draw names without a lock.
// There are 36 to the power of 12, about 4.7e18, names, and both users still create exclusively
// and draw again when a name is taken.
std::string random_part() {
    static constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // Both bounds are included: 35 reaches the final 'z', and the terminating zero at index 36 is
    // never picked.
    std::uniform_int_distribution<int> pick(0, 35);
    std::string text(12, '0');
    for (char& c : text) {
        c = DIGITS[pick(generator)];
    }
    return text;
}

}  // namespace

std::ifstream open_input_file(const fs::path& path) {
    // A stream reports failure only through its state, so errno is cleared first; otherwise a
    // stale value from earlier work would pass for the reason. If errno stays zero, the file is
    // reported as missing.
    errno = 0;
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        std::error_code reason = errno != 0 ? std::error_code(errno, std::generic_category())
                                            : std::make_error_code(std::errc::no_such_file_or_directory);
        throw fs::filesystem_error("cannot open file", path, reason);
    }
    return stream;
}

std::string read_file_bytes(const fs::path& path) {
    std::ifstream stream = open_input_file(path);
    std::string bytes;
    std::vector<char> chunk(1 << 16);
    // The last read comes up short and sets eof and fail, but gcount still tells how many bytes
    // arrived, so they are appended before the loop ends. A file of 70000 bytes gives 65536 and
    // then 4464; an empty one gives an empty string.
    while (stream) {
        stream.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        bytes.append(chunk.data(), static_cast<std::size_t>(stream.gcount()));
    }
    // Reaching the end sets eof and fail but not bad, so only a real read error throws.
    if (stream.bad()) {
        throw fs::filesystem_error("cannot read file", path, std::error_code(errno, std::generic_category()));
    }
    return bytes;
}

std::string quoted_value(std::string_view value) {
    std::string text = "'";
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': text += "\\\\"; break;
        case '\'': text += "\\'"; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        default:
            // The comparison needs the unsigned byte: where char is signed, UTF-8 bytes from 0x80
            // up would be negative, fall below 0x20 and be escaped. As it is they pass unchanged,
            // while the byte 1 becomes \x01.
            if (byte < 0x20 || byte == 0x7F) {
                char escaped[5];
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
    auto refuse = [&] { return ValueError("unsafe relative path: " + quoted_value(value)); };
    std::string text(value);
    // Backslashes become separators before any test, so a\..\b is refused just like a/../b, and a
    // leading backslash counts as a leading slash.
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    // Refusing every colon rules out Windows drive prefixes such as C: and alternate stream names.
    if (text.empty() || text.front() == '/' || text.find(':') != std::string::npos) {
        throw refuse();
    }
    std::string normalized;
    std::size_t start = 0;
    // Each turn takes the text up to the next slash; after the last component start steps past the
    // size and the loop ends. "a//./b/" splits into "a", "", ".", "b" and "", which join as "a/b".
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view component(text.data() + start, end - start);
        if (component == "..") {
            throw refuse();
        }
        if (!component.empty() && component != ".") {
            if (!normalized.empty()) {
                normalized += '/';
            }
            normalized += component;
        }
        start = end + 1;
    }
    // Input such as "./" leaves no component and stands for the base directory itself.
    return normalized.empty() ? "." : normalized;
}

// ---- atomic publication ----------------------------------------------------

AtomicFile::AtomicFile(const fs::path& target, std::string_view suffix) : target_(target) {
    // The temporary must share the target's directory so that the rename stays within one file
    // system. A bare file name has an empty parent and uses the current directory.
    fs::path directory = target.parent_path();
    if (!directory.empty()) {
        fs::create_directories(directory);
    }
    std::string name = target.filename().string();
    // Only a name that is already taken is tried again, with a new random part and at most 100
    // attempts in all; every other failure throws at once.
    for (int attempt = 0;; ++attempt) {
        temporary_ = directory / ("." + name + "." + random_part() + std::string(suffix));
#ifdef _WIN32
        // Share mode 0 keeps other programs from opening the temporary while this handle is open.
        handle_ = CreateFileW(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
        if (handle_ != INVALID_HANDLE_VALUE) {
            return;
        }
        bool exists = GetLastError() == ERROR_FILE_EXISTS;
#else
        descriptor_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor_ >= 0) {
            return;
        }
        bool exists = errno == EEXIST;
#endif
        if (!exists || attempt == 99) {
            throw fs::filesystem_error("cannot create temporary file", temporary_, last_system_error());
        }
    }
}

// Also covers a commit that threw: committed_ is set only after the rename succeeded, so a failed
// publication still removes its temporary.
AtomicFile::~AtomicFile() {
    if (!committed_) {
        discard();
    }
}

// The handle is closed before the removal because Windows does not delete a file that is open
// without delete sharing. A handle that commit already closed holds the invalid value and is
// skipped.
void AtomicFile::discard() noexcept {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
#else
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
#endif
    std::error_code ignored;
    fs::remove(temporary_, ignored);
}

void AtomicFile::write(std::span<const std::uint8_t> bytes) {
#ifdef _WIN32
    write_all(handle_, bytes.data(), bytes.size(), temporary_);
#else
    write_all(descriptor_, bytes.data(), bytes.size(), temporary_);
#endif
}

void AtomicFile::write_at(std::uint64_t offset, std::string_view bytes) {
#ifdef _WIN32
    write_all_at(handle_, offset, bytes.data(), bytes.size(), temporary_);
#else
    write_all_at(descriptor_, offset, bytes.data(), bytes.size(), temporary_);
#endif
}

void AtomicFile::write(std::string_view bytes) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void AtomicFile::commit(bool durable) {
    // The data reaches stable storage before the name does, so a crash shows
    // either the old file or the complete new one.
#ifdef _WIN32
    if (durable && !FlushFileBuffers(handle_)) {
        throw fs::filesystem_error("cannot sync file", temporary_, last_system_error());
    }
    // The handle shares nothing, so the move would fail while it is still open.
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    if (!MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw fs::filesystem_error("cannot replace file", temporary_, target_, last_system_error());
    }
#else
    if (durable && ::fsync(descriptor_) != 0) {
        throw fs::filesystem_error("cannot sync file", temporary_, last_system_error());
    }
    // The member is cleared before close so that the destructor cannot close the same number
    // again; even a failing close may have released it, and another thread may have received it
    // since.
    int descriptor = descriptor_;
    descriptor_ = -1;
    // close can report a delayed write error, so the rename goes ahead only when it succeeds.
    if (::close(descriptor) != 0) {
        throw fs::filesystem_error("cannot close file", temporary_, last_system_error());
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        throw fs::filesystem_error("cannot replace file", temporary_, target_, last_system_error());
    }
#endif
    committed_ = true;
}

// Leaves commit at its default, so each call waits until the data is synced.
void atomic_write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
    AtomicFile file(path);
    file.write(bytes);
    file.commit();
}

void atomic_write_bytes(const fs::path& path, std::string_view bytes) {
    AtomicFile file(path);
    file.write(bytes);
    file.commit();
}

void atomic_write_json(const fs::path& path, const json& value) {
    atomic_write_bytes(path, canonical_json_text(value));
}

bool atomic_write_json_if_changed(const fs::path& path, const json& value) {
    const std::string text = canonical_json_text(value);
    std::error_code error;
    // The size is compared first, so the file is read only when it could match. symlink_status
    // does not follow links, so a link leads to a write even when its target holds the same text.
    if (fs::is_regular_file(fs::symlink_status(path, error)) && fs::file_size(path, error) == text.size() && !error) {
        try {
            if (read_file_bytes(path) == text) {
                return false;
            }
        } catch (const std::exception&) {
            // An unreadable file is replaced like any other.
        }
    }
    atomic_write_bytes(path, text);
    return true;
}

// ---- catalog file records ----------------------------------------------------

fs::path checked_file(const fs::path& root, const json& record) {
    std::string path_text;
    // A missing path stays empty and is refused by normalize_relative_path; a value that is no
    // string is used as its JSON text, so the number 7 names the file 7.
    if (auto found = record.find("path"); found != record.end()) {
        path_text = found->is_string() ? found->get<std::string>() : found->dump();
    }
    const std::string relative = normalize_relative_path(path_text);
    const fs::path resolved_root = resolve_path(root);
    const fs::path candidate = resolved_root / fs::path(relative);

    // A link anywhere below the root could redirect the check to another file,
    // even when it points back inside the root.
    for (fs::path step = candidate; step != resolved_root && step.has_relative_path();
         step = step.parent_path()) {
        if (is_link_or_junction(step)) {
            throw ValueError("Linked precompiled artifact is forbidden: " + relative);
        }
    }

    const fs::path resolved = resolve_path(candidate);
    std::error_code error;
    if (!is_inside(resolved, resolved_root) || !fs::is_regular_file(resolved, error)) {
        throw ValueError("Precompiled artifact is missing: " + relative);
    }

    // The size is compared before the digest, so a file of the wrong length is refused without
    // being hashed. Missing or wrongly typed fields count as a mismatch.
    const auto expected_bytes = record.find("bytes");
    const auto expected_digest = record.find("sha256");
    if (expected_bytes == record.end() || !json_size_equals(*expected_bytes, fs::file_size(resolved)) ||
        expected_digest == record.end() || !expected_digest->is_string() ||
        expected_digest->get<std::string>() != sha256_file(resolved)) {
        throw ValueError("Precompiled artifact failed integrity validation: " + relative);
    }
    return candidate;
}

ScopedDirectory::ScopedDirectory(const fs::path& parent, std::string_view prefix) {
    // Twelve characters of 36 make a collision so rare that a few attempts
    // only guard against a name some other program chose.
    for (int attempt = 0;; ++attempt) {
        path_ = parent / (std::string(prefix) + random_part());
        std::error_code error;
        // create_directory gives false without an error when a directory of that name exists, and
        // only that case is retried, up to 17 attempts in all. A missing parent sets the error and
        // throws at once.
        if (fs::create_directory(path_, error)) {
            return;
        }
        if (error || attempt == 16) {
            throw fs::filesystem_error("cannot create a private directory",
                                       path_, error ? error : std::make_error_code(std::errc::file_exists));
        }
    }
}

// Errors are ignored because a destructor must not throw; what cannot be deleted stays behind.
ScopedDirectory::~ScopedDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace vornak
