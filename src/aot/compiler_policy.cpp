/*
 * Builds Clang driver arguments, filters the environment and checks a Windows sysroot before a
 * build uses it. load_sysroot reads the manifest, checks its versions, compares the listed files
 * with the disk in both directions and only then gives a WindowsSysroot. compiler_sysroot decides
 * which directory to check, or accepts one that was checked earlier. The sysroot's arguments hold
 * the text /vctoolsdir, and tool_environment looks for exactly that text to decide whether to
 * filter, so the two must change together.
 */
#include "aot/compiler_policy.h"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "foundation/paths.h"
#include "foundation/platform.h"
#include "foundation/text.h"

namespace vornak::aot {

namespace fs = std::filesystem;

namespace {

// Variables through which a compiler or linker picks up headers, libraries or
// options from outside the sysroot.
constexpr std::array<std::string_view, 17> FOREIGN_BUILD_VARIABLES = {
    "CL",      "LIB",         "LINK",         "_CL_",          "CPATH",           "_LINK_",
    "INCLUDE", "LIBPATH",     "UCRTVERSION",  "VCINSTALLDIR",  "WINDOWSSDKDIR",   "C_INCLUDE_PATH",
    "VCTOOLSINSTALLDIR",      "WINDOWSSDKVERSION",             "CPLUS_INCLUDE_PATH", "UNIVERSALCRTSDKDIR",
    "CCC_OVERRIDE_OPTIONS",
};

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// Dot-separated components, each one or more decimal digits.
std::optional<std::vector<std::string>> numeric_components(std::string_view text) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (true) {
        // Without a further dot, find gives npos, which min turns into the end of the text.
        // "10.0.1" gives three parts, while "10." and "1..2" fail on an empty part.
        const std::size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view part = text.substr(start, dot - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        components.emplace_back(part);
        if (dot == text.size()) {
            return components;
        }
        start = dot + 1;
    }
}

// The manifest's `files` keys in the order they are written (the sorted
// document does not keep it), so the first changed file is the one named.
std::vector<std::string> keys_in_manifest_order(const fs::path& manifest_path) {
    std::string text = read_file_bytes(manifest_path);
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.erase(0, 3);
    }
    std::vector<std::string> keys;
    const ordered_json document = ordered_json::parse(text);
    for (const auto& [key, value] : document.at("files").items()) {
        keys.push_back(key);
    }
    return keys;
}

// symlink_status looks at the entry itself, so a link fails even when its target has the right
// bytes, and the inside check catches a path that leaves the root through a linked directory. The
// size is compared first, so a file of the wrong length is not hashed.
bool listed_file_matches(const fs::path& root, const std::string& relative, const json& descriptor) {
    const fs::path candidate = root / fs::path(relative);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(candidate, error);
    if (error || !fs::is_regular_file(status) || !is_inside(resolve_path(candidate), root) || !descriptor.is_object()) {
        return false;
    }
    const auto bytes = descriptor.find("bytes");
    const auto digest = descriptor.find("sha256");
    return bytes != descriptor.end() && json_size_equals(*bytes, fs::file_size(candidate)) &&
           digest != descriptor.end() && digest->is_string() && digest->get<std::string>() == sha256_file(candidate);
}

// Every entry below the root that is not a directory, as a relative path with
// forward slashes. Links are not followed and count as files, so a stray
// link is as unindexed as a stray file.
std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // is_directory follows links, so a link to a directory needs the second test to be
        // recorded.
        if (!it->is_directory() || it->is_symlink()) {
            found.insert(forward_slash_text(it->path().lexically_relative(root)));
        }
    }
    return found;
}

}  // namespace

std::vector<std::string> WindowsSysroot::arguments() const {
    return {"/vctoolsdir",
            (root / "msvc").make_preferred().string(),
            "/winsdkdir",
            (root / "sdk").make_preferred().string(),
            "/winsdkversion",
            sdk_version,
            "-resource-dir=" + (root / "clang").make_preferred().string(),
            "-fms-compatibility-version=" + msvc_compatibility_version};
}

// A Windows target gets no driver mode, which leaves the mode to the name the compiler is called
// by; for other targets g++ mode is set whatever that name is.
std::vector<std::string> cxx_driver_arguments(std::string_view target) {
    const ReleasePlatform platform = for_target(target);
    if (is_windows(platform)) {
        return {"--target=" + std::string(platform.target)};
    }
    return {"--driver-mode=g++", "--target=" + std::string(platform.target)};
}

Environment build_environment(const Environment& base) {
    Environment environment;
    for (const auto& [name, value] : base) {
        const std::string upper = ascii_upper(name);
        // Windows ignores case in variable names, so Include must be dropped like INCLUDE. The
        // entries that stay keep their own spelling.
        if (std::find(FOREIGN_BUILD_VARIABLES.begin(), FOREIGN_BUILD_VARIABLES.end(), upper) ==
            FOREIGN_BUILD_VARIABLES.end()) {
            environment.emplace(name, value);
        }
    }
    return environment;
}

Environment tool_environment(const std::vector<std::string>& command, const Environment& base) {
    if (std::find(command.begin(), command.end(), "/vctoolsdir") != command.end()) {
        return build_environment(base);
    }
    return base;
}

WindowsSysroot load_sysroot(const fs::path& given) {
    // A missing root fails with the system's not-found error.
    const fs::path root = fs::canonical(fs::absolute(expand_user(given)));
    const fs::path manifest_path = root / "sysroot.json";
    const json manifest = load_json_object(manifest_path);

    const auto format = manifest.find("format");
    if (format == manifest.end() || !format->is_string() || format->get<std::string>() != SYSROOT_FORMAT) {
        throw ValueError("Unsupported Vornak Windows sysroot manifest");
    }
    const auto sdk = manifest.find("sdk_version");
    if (sdk == manifest.end() || !sdk->is_string() || !numeric_components(sdk->get<std::string>())) {
        throw ValueError("Invalid Windows SDK version");
    }
    const std::string sdk_version = sdk->get<std::string>();
    std::string msvc_version;
    // A version that is not text is taken as its JSON text. A number such as 14.3 has too few
    // parts for the test below, and a missing version leaves the text empty, so both are refused
    // there.
    if (const auto msvc = manifest.find("msvc_version"); msvc != manifest.end()) {
        msvc_version = msvc->is_string() ? msvc->get<std::string>() : msvc->dump();
    }
    const auto msvc_components = numeric_components(msvc_version);
    // "14.38.33130" passes, and its middle part later gives the compatibility version 19.38.
    if (!msvc_components || msvc_components->size() != 3 || (*msvc_components)[0] != "14") {
        throw ValueError("Unsupported MSVC toolset version");
    }
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_object() || files->empty()) {
        throw ValueError("Empty Vornak Windows sysroot inventory");
    }

    for (const std::string& key : keys_in_manifest_order(manifest_path)) {
        // The normalized form serves the path and the message; the descriptor is still looked up
        // under the key as written.
        const std::string relative = normalize_relative_path(key);
        if (!listed_file_matches(root, relative, files->at(key))) {
            throw ValueError("Vornak sysroot file is missing or changed: " + relative);
        }
    }

    std::set<std::string> indexed{"sysroot.json"};
    std::set<std::string> folded;
    for (const auto& [key, descriptor] : files->items()) {
        indexed.insert(key);
    }
    // The manifest is expected on disk without an entry of its own. Keys go in as written, so one
    // that is spelled differently from the relative path found on disk fails here even if its file
    // passed the check above.
    if (files_below(root) != indexed) {
        throw ValueError("Vornak sysroot contains unindexed files");
    }
    for (const auto& [key, descriptor] : files->items()) {
        // A.h and a.h are two keys but one file where case does not count. The folded set also
        // serves the lookup of the required files below.
        if (!folded.insert(ascii_lower(key)).second) {
            throw ValueError("Ambiguous Windows sysroot filenames");
        }
    }
    const std::string required[] = {
        "msvc/include/vector",
        "msvc/lib/x64/libcmt.lib",
        "sdk/Include/" + sdk_version + "/ucrt/stdio.h",
        "sdk/Lib/" + sdk_version + "/ucrt/x64/libucrt.lib",
        "sdk/Lib/" + sdk_version + "/um/x64/kernel32.lib",
        "clang/include/stddef.h",
    };
    for (const std::string& path : required) {
        if (!folded.contains(ascii_lower(path))) {
            throw ValueError("Incomplete Vornak sysroot: " + path);
        }
    }

    // The identity is taken from the parsed manifest, so its layout and key order do not affect
    // it.
    return WindowsSysroot{root, sdk_version, sha256_bytes(compact_json_text(manifest)),
                          "19." + (*msvc_components)[1]};
}

std::optional<WindowsSysroot> compiler_sysroot(const fs::path& compiler, const std::optional<fs::path>& explicit_root,
                                               const std::optional<WindowsSysroot>& verified) {
    const fs::path candidate =
        explicit_root ? expand_user(*explicit_root) : resolve_path(expand_user(compiler)).parent_path() / "sysroot";
    if (verified) {
        const fs::path resolved = resolve_path(candidate);
        // Two directories that each lie inside the other are the same directory.
        if (!is_inside(resolved, verified->root) || !is_inside(verified->root, resolved)) {
            throw ValueError("Verified sysroot does not match the requested toolchain");
        }
        return verified;
    }
    // Only the implied directory may be absent. An explicit root goes on to load_sysroot and fails
    // there when it does not exist.
    if (!explicit_root && !path_exists(candidate)) {
        return std::nullopt;
    }
    return load_sysroot(candidate);
}

}  // namespace vornak::aot
