/*
 * Converts, expands, resolves and compares file paths the same way on Windows and POSIX. Text is
 * UTF-8 on Windows and plain bytes on POSIX, and path_from_utf8 and path_text are the two
 * directions of that conversion. Expanding "~" looks in the given environment first and, on POSIX,
 * then in the password database. Containment is judged on path components alone, without touching
 * the disk, so callers for whom links matter need resolved paths. The yes-or-no queries at the end
 * answer false on a file-system error instead of throwing.
 */
#include "foundation/paths.h"

#include <vector>

#ifdef _WIN32
#include <cwctype>
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include "foundation/errors.h"
#include "foundation/text.h"

namespace vornak {

namespace fs = std::filesystem;

namespace {

// Gives an empty string for an unset variable, so callers treat unset and empty alike.
std::string variable(const Environment& environment, const char* name) {
    const auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
}

[[noreturn]] void unknown_home(std::string_view given, const std::string& reason) {
    throw ValueError("Cannot expand " + quoted_utf8(given) + ": " + reason);
}

#ifndef _WIN32
// The home directory in the password database: of the current user when name
// is empty, else of the named user. Empty when there is no entry.
std::string password_home(const std::string& name) {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion; 16384 bytes are used then.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const int status = name.empty() ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)
                                    : getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // A missing entry leaves found null even with status 0, so both are checked. A lookup error
    // also ends as an empty result.
    if (status != 0 || found == nullptr || found->pw_dir == nullptr) {
        return {};
    }
    // pw_dir points into the local buffer, so it is copied into the returned string before the
    // buffer goes.
    return found->pw_dir;
}
#endif

// The home directory of the current user (name empty) or of the named user.
fs::path home_directory(std::string_view given, const std::string& name, const Environment& environment) {
#ifdef _WIN32
    (void)name;  // "~name" is not expanded on Windows
    std::string home = variable(environment, "USERPROFILE");
    if (home.empty()) {
        const std::string drive = variable(environment, "HOMEDRIVE");
        const std::string directory = variable(environment, "HOMEPATH");
        // The two variables count only together: "C:" and "\Users\x" give "C:\Users\x", while one
        // alone counts as unknown.
        home = drive.empty() || directory.empty() ? std::string() : drive + directory;
    }
    if (home.empty()) {
        unknown_home(given, "the home directory is unknown (USERPROFILE is not set)");
    }
    return path_from_utf8(home);
#else
    // A named user is looked up only in the password database; HOME describes the current user.
    if (!name.empty()) {
        const std::string home = password_home(name);
        if (home.empty()) {
            unknown_home(given, "no such user: " + quoted_utf8(name));
        }
        return fs::path(home);
    }
    std::string home = variable(environment, "HOME");
    if (home.empty()) {
        home = password_home("");
    }
    if (home.empty()) {
        unknown_home(given, "the home directory is unknown (HOME is not set)");
    }
    return fs::path(home);
#endif
}

// On Windows both "/" and "\" count; on POSIX the two comparisons are the same.
bool is_separator(char c) {
    return c == '/' || c == static_cast<char>(fs::path::preferred_separator);
}

// Letter case is ignored on Windows, one UTF-16 unit at a time, and matters elsewhere.
bool same_component(const fs::path& left, const fs::path& right) {
#ifdef _WIN32
    const std::wstring& a = left.native();
    const std::wstring& b = right.native();
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) {
            return false;
        }
    }
    return true;
#else
    return left == right;
#endif
}

// Components of a path with the empty component of a trailing separator
// dropped.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> parts;
    // Normalising folds "." and ".." by text alone: "a/./b/../c/" gives "a" and "c".
    for (const fs::path& part : path.lexically_normal()) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

}  // namespace

fs::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
    // A plain char string would be read in the system's code page on Windows; char8_t marks the
    // bytes as UTF-8.
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
#else
    return fs::path(std::string(text));
#endif
}

std::string path_text(const fs::path& path) {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
}

// Only a leading "~" is expanded. "~bob/x" splits into the name "bob" and the rest "x"; "~/x" has
// an empty name, meaning the current user. Throws ValueError when the home directory cannot be
// found.
fs::path expand_user(const fs::path& path, const std::optional<Environment>& environment) {
    const std::string text = path_text(path);
    if (text.empty() || text[0] != '~') {
        return path;
    }
    std::size_t end = 1;
    while (end < text.size() && !is_separator(text[end])) {
        ++end;
    }
    const std::string name = text.substr(1, end - 1);
#ifdef _WIN32
    // "~name" comes back unchanged on Windows, since no lookup by user name exists there.
    if (!name.empty()) {
        return path;
    }
#endif
    const fs::path home = home_directory(text, name, environment ? *environment : process_environment());
    if (end == text.size()) {
        return home;
    }
    // Skips the separator at end; for "~/" the rest is empty, which substr allows at exactly the
    // text's length.
    return home / path_from_utf8(std::string_view(text).substr(end + 1));
}

void require_utf8_path(const fs::path& path) {
    // The resolved form is checked as well, because the current directory or a link's target can
    // bring in names that the given path does not show.
    for (const fs::path& form : {path, resolve_path(path)}) {
#ifdef _WIN32
        // Native paths are UTF-16; an unpaired surrogate has no UTF-8 form.
        const std::wstring& units = form.native();
        for (std::size_t i = 0; i < units.size(); ++i) {
            const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
            const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
            // A low surrogate reached here has no high one before it, since the step below skips
            // the second half of each pair. A high one needs a low one right after it: D83D DE00
            // passes, D83D alone is refused.
            if (low || (high && (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF))) {
                throw ValueError("Path is not valid UTF-8: a Windows path with an unpaired surrogate");
            }
            i += high ? 1 : 0;
        }
#else
        if (!is_valid_utf8(form.native())) {
            throw ValueError("Path is not valid UTF-8: " + quoted_utf8(form.native()));
        }
#endif
    }
}

fs::path resolve_path(const fs::path& path) {
    // Links are resolved in the part that exists and the rest is normalised as text, so the path
    // need not exist. It is made absolute first because weakly_canonical can leave a relative path
    // relative when nothing of it exists.
    return fs::weakly_canonical(fs::absolute(path));
}

// The root counts as inside itself. Whole components are compared, so "/a/bc" is not inside
// "/a/b", as a text prefix test would claim.
bool is_inside(const fs::path& path, const fs::path& root) {
    const std::vector<fs::path> inner = components(path);
    const std::vector<fs::path> outer = components(root);
    if (outer.size() > inner.size()) {
        return false;
    }
    for (std::size_t i = 0; i < outer.size(); ++i) {
        if (!same_component(inner[i], outer[i])) {
            return false;
        }
    }
    return true;
}

std::string forward_slash_text(const fs::path& path) {
#ifdef _WIN32
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
#else
    return path.generic_string();
#endif
}

bool is_file(const fs::path& path) {
    std::error_code error;
    // Links are followed, so a link to a regular file counts.
    return fs::is_regular_file(path, error);
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    // Links are followed here too, so a link whose target is missing counts as absent.
    return fs::exists(path, error);
}

bool is_link_or_junction(const fs::path& path) {
    std::error_code error;
    // symlink_status looks at the entry itself; status would describe the link's target.
    if (fs::is_symlink(fs::symlink_status(path, error))) {
        return true;
    }
#ifdef _WIN32
    // Junctions are a different kind of reparse point from symbolic links, so they are recognised
    // by their tag. dwReserved0 holds that tag only when the reparse attribute is set, which is
    // why the attribute is tested first.
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(path.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(search);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
#else
    return false;
#endif
}

}  // namespace vornak
