#include "foundation/paths.h"

#include <cstdlib>
#include <vector>

#ifdef _WIN32
#include <cwctype>
#include <windows.h>
#endif

namespace vornak {

namespace fs = std::filesystem;

namespace {

std::string home_directory() {
#ifdef _WIN32
    const char* home = std::getenv("USERPROFILE");
#else
    const char* home = std::getenv("HOME");
#endif
    return home != nullptr ? home : "";
}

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
    for (const fs::path& part : path.lexically_normal()) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

}  // namespace

fs::path expand_user(const fs::path& path) {
    const std::string text = path.string();
    if (text.empty() || text[0] != '~') {
        return path;
    }
    if (text.size() == 1) {
        return fs::path(home_directory());
    }
    if (text[1] == '/' || text[1] == static_cast<char>(fs::path::preferred_separator)) {
        return fs::path(home_directory()) / fs::path(text.substr(2));
    }
    return path;
}

fs::path resolve_path(const fs::path& path) {
    return fs::weakly_canonical(fs::absolute(path));
}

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
    return path.generic_string();
}

bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool is_link_or_junction(const fs::path& path) {
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(path, error))) {
        return true;
    }
#ifdef _WIN32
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
