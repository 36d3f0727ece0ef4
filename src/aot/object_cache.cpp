/*
 * Turns a directory of generated C++ units into one static archive, through a disk cache whose
 * entries are named by digests of their inputs. The generated files are checked first; then units,
 * dependencies, tools and arguments are hashed into one key per object and one for the archive,
 * and the cache is consulted. An intact archive ends the work there. Otherwise, under a build
 * lock, missing objects are compiled in parallel and the archiver joins them with the reused ones.
 * Objects and archives become visible by a rename that follows their metadata, so a killed build
 * leaves no half-written entry under a final name.
 */
#include "aot/object_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "aot/compile_launcher.h"
#include "aot/fault_points.h"
#include "foundation/build_progress.h"
#include "foundation/cache_lock.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/host.h"
#include "foundation/paths.h"
#include "foundation/platform.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "foundation/thread_pool.h"

namespace vornak::aot {

namespace fs = std::filesystem;

namespace {

// A compile that runs longer than this is stopped and fails the build.
constexpr double COMMAND_TIMEOUT_SECONDS = 3600.0;
// Diagnostics kept per stream of a tool run.
constexpr std::size_t DIAGNOSTIC_LIMIT_BYTES = 64 * 1024;

// Packs two hex digits into each byte, so "0aff" becomes the bytes 0x0a and 0xff and a SHA-256
// shrinks from 64 characters to 32 bytes. That fixed width lets the key functions append digests
// one after another without separators. An odd last digit would be dropped, and std::stoi throws
// when a pair does not start with a hex digit.
std::string raw_digest(const std::string& hex) {
    std::string raw;
    raw.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return raw;
}

// The hashed record of a file: role, NUL, decimal size, NUL, raw digest.
std::string file_record(const std::string& role, std::uint64_t bytes, const std::string& sha256) {
    // The NUL is appended as a char on purpose: a "\0" literal would be read as an empty C string
    // and add nothing, leaving role and size to run together.
    return role + '\0' + std::to_string(bytes) + '\0' + raw_digest(sha256);
}

// Opening bytes of the toolchain, object and archive digests. The kind keeps equal inputs of two
// different kinds from giving the same key, and the format string makes a change of format move
// every key, so entries of an older format are not found.
std::string tagged(std::string_view kind) {
    return std::string(OBJECT_CACHE_FORMAT) + '\0' + std::string(kind) + '\0';
}

std::string trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// Takes stderr if it holds more than blanks, else stdout, else a fixed sentence, so the message of
// a failed step never ends in nothing. The two streams are not joined.
std::string diagnostics(const CommandResult& result) {
    for (const std::string* stream : {&result.err, &result.out}) {
        if (std::string text = trimmed(*stream); !text.empty()) {
            return text;
        }
    }
    return "no compiler diagnostics";
}

// Whole nanoseconds since the Unix epoch, for an exact integer comparison with the "mtime_ns" of
// the metadata. Both branches throw when the file cannot be examined.
std::int64_t modification_time_ns(const fs::path& path) {
#ifdef _WIN32
    // The file clock may count from another epoch, so the time is converted to system time before
    // it is counted.
    const auto system = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    return std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
#else
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), path.string());
    }
    // The seconds are widened to 64 bits before the multiplication; 12 s and 5 ns give
    // 12000000005.
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
#endif
}

// Matches the names made by build_directory: a dot at 0, sixteen lowercase hex digits at 1 to 16,
// a dot at 17 and at least one character after it. Directories with such a name are deleted by the
// sweep, so this pattern and build_directory must change together.
bool is_build_temporary_name(const std::string& name) {
    return name.size() > 18 && name[0] == '.' && name[17] == '.' &&
           std::all_of(name.begin() + 1, name.begin() + 17,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the temporary build directories that killed builds left directly
// in `parent`. Only called while holding the build lock, so no live build
// owns any of them.
void remove_dead_temporaries_in(const fs::path& parent) {
    std::error_code error;
    // A cache that has not yet stored anything lacks this directory, which simply means there is
    // nothing to sweep.
    if (!fs::is_directory(parent, error)) {
        return;
    }
    for (const auto& entry : fs::directory_iterator(parent)) {
        // is_directory follows links, hence the separate symlink test: a link that happens to bear
        // such a name is left alone.
        if (entry.is_directory() && !entry.is_symlink() && is_build_temporary_name(entry.path().filename().string())) {
            fs::remove_all(entry.path());
        }
    }
}

// The same for the archive directory and every object directory.
void remove_dead_temporaries(const fs::path& cache_root) {
    remove_dead_temporaries_in(cache_root / "archives");
    std::error_code error;
    if (fs::is_directory(cache_root / "objects", error)) {
        for (const auto& entry : fs::directory_iterator(cache_root / "objects")) {
            if (entry.is_directory() && !entry.is_symlink()) {
                remove_dead_temporaries_in(entry.path());
            }
        }
    }
}

// A private directory for one compile or archive step beside the entry it
// publishes: ".{first 16 digits of the key}.{random}", which the sweep of
// killed builds recognises.
ScopedDirectory build_directory(const fs::path& parent, const std::string& key) {
    // The parent may not exist before the first entry of its group. The temporary must lie in the
    // same directory as the final file, because the rename in publish has to stay within one file
    // system.
    fs::create_directories(parent);
    return ScopedDirectory(parent, "." + key.substr(0, 16) + ".");
}

// Checks a cached file against its metadata. Nothing when the file was never
// published; the metadata when it is intact; a refusal naming it otherwise.
std::optional<json> validate_cached(const fs::path& file, const fs::path& metadata_path, const std::string& key) {
    // Links are not followed, so a symlink in place of the cached file counts as existing but then
    // fails the regular-file test below.
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    const bool file_exists = fs::exists(status);
    const bool metadata_exists = fs::exists(fs::symlink_status(metadata_path, error));
    // The metadata is written before the file's final rename, so metadata
    // without its file is a publication that never completed.
    if (!file_exists) {
        return std::nullopt;
    }
    // Since publish writes the metadata first, a file without metadata cannot come from an
    // interrupted publication. It is refused rather than rebuilt over.
    if (!fs::is_regular_file(status) || !metadata_exists) {
        throw WholeAotObjectError("native object cache entry is incomplete: " + file.string());
    }
    json metadata = load_json_object(metadata_path);
    // The key is in the file name as well; comparing it here catches metadata that was copied or
    // renamed from another entry. A missing field reads as null and so fails the comparison.
    if (metadata.value("format", json()) != OBJECT_CACHE_FORMAT || metadata.value("cache_key", json()) != key) {
        throw WholeAotObjectError("native object cache identity mismatch: " + file.string());
    }
    // The size is compared first because it costs no reading of the file, and a truncated file is
    // refused here without being hashed.
    if (!json_size_equals(metadata.value("bytes", json()), fs::file_size(file)) ||
        !metadata.value("sha256", json()).is_string()) {
        throw WholeAotObjectError("native object cache entry changed: " + file.string());
    }
    const std::int64_t mtime = modification_time_ns(file);
    // An equal time ends the check without hashing, which keeps reuse of large entries cheap. A
    // different time, or a recorded one that is missing or no integer, leads to a full hash.
    if (json_integer(metadata.value("mtime_ns", json())) != mtime) {
        if (metadata.value("sha256", json()) != sha256_file(file)) {
            throw WholeAotObjectError("native object cache entry changed: " + file.string());
        }
        // The content is unchanged and just the time moved, as after copying the cache. Recording
        // the new time spares the next run the hash.
        metadata["mtime_ns"] = mtime;
        atomic_write_json(metadata_path, metadata);
    }
    return metadata;
}

// Builds the metadata that validate_cached later reads; the field names and their meaning must
// stay the same in both. The file is read in full for its digest, so it must be finished by now.
json describe_file(const fs::path& file, const std::string& key) {
    return json{{"format", OBJECT_CACHE_FORMAT},
                {"cache_key", key},
                {"bytes", fs::file_size(file)},
                {"mtime_ns", modification_time_ns(file)},
                {"sha256", sha256_file(file)}};
}

// Publishes a finished temporary: its metadata first (a rename keeps the
// modification time), then the file by one rename. A kill in between leaves
// metadata without a file, which counts as never published.
void publish(const fs::path& temporary, const fs::path& destination, const fs::path& metadata_path,
             const std::string& key, const char* metadata_point, const char* published_point) {
    fs::create_directories(destination.parent_path());
    // The description is taken from the temporary, before it has its final name. Renaming first
    // would expose a file without metadata, which validate_cached refuses, and a kill at that
    // moment would block later builds.
    atomic_write_json(metadata_path, describe_file(temporary, key));
    aot_fault_point(metadata_point);
    fs::rename(temporary, destination);
    aot_fault_point(published_point);
}

// What the checks of the generated directory yield. The units keep the manifest's order, which
// fixes the order of object keys and archive members. The two program digests are carried as plain
// JSON into the build record, null if the manifest lacks them, and enter no key.
struct GeneratedDirectory {
    fs::path directory;
    std::vector<GeneratedSource> units;
    json program_sha256;
    json code_sha256;
};

GeneratedDirectory load_generated_sources(const fs::path& given, unsigned threads) {
    GeneratedDirectory generated;
    generated.directory = resolve_path(expand_user(given));
    std::error_code error;
    if (!fs::is_directory(generated.directory, error)) {
        throw WholeAotObjectError("generated whole-AOT directory is invalid: " + generated.directory.string());
    }
    json manifest;
    try {
        manifest = load_json_object(generated.directory / "whole_aot_cpp_manifest.json");
    } catch (const std::exception& failure) {
        throw WholeAotObjectError(std::string("generated whole-AOT manifest is invalid: ") + failure.what());
    }
    if (manifest.value("format", json()) != GENERATED_CPP_FORMAT) {
        throw WholeAotObjectError("unsupported generated whole-AOT format");
    }
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_object()) {
        throw WholeAotObjectError("generated whole-AOT file map is malformed");
    }
    // The files are checked and hashed several at a time (one thread for
    // every few files, up to `threads`); a failure is reported for the first
    // failing file in manifest order.
    std::vector<std::pair<std::string, const json*>> entries;
    // Names are copied, but digests are kept as pointers into `manifest`, which therefore must
    // stay alive and unmodified until the parallel check is done.
    for (const auto& [name, digest] : files->items()) {
        entries.emplace_back(name, &digest);
    }
    std::vector<GeneratedSource> checked(entries.size());
    constexpr std::size_t FILES_PER_THREAD = 8;
    // With 8 threads allowed, 5 files give 5 / 8 = 0, raised to 1 worker; 40 files give 5; 200
    // files give 25, cut to 8.
    const auto workers =
        static_cast<unsigned>(std::clamp<std::size_t>(entries.size() / FILES_PER_THREAD, 1, threads));
    parallel_for(entries.size(), workers, [&](std::size_t index, unsigned) {
        const auto& [name, digest] = entries[index];
        // The name comes from the manifest and is normalized before it is joined to the directory.
        // The normalized form is also what the compiler is later given as its input.
        const std::string relative = normalize_relative_path(name);
        const fs::path path = generated.directory / fs::path(relative);
        std::error_code missing;
        if (!fs::is_regular_file(fs::symlink_status(path, missing))) {
            throw WholeAotObjectError("generated whole-AOT file is missing: " + path.string());
        }
        std::string actual = sha256_file(path);
        // The manifest may write its digests in upper case; the computed one is compared as lower
        // case.
        if (!digest->is_string() || actual != ascii_lower(digest->get<std::string>())) {
            throw WholeAotObjectError("generated whole-AOT file changed: " + path.string());
        }
        // Each call writes the slot of its own index in a vector that was sized beforehand, so the
        // workers need no lock and the order does not depend on their timing.
        checked[index] = {relative, path, std::move(actual)};
    });
    // Other listed files, such as headers, have been verified by now but are not compiled on their
    // own. Headers influence the object keys through the dependency list instead.
    for (GeneratedSource& source : checked) {
        if (source.name.ends_with(".cpp")) {
            generated.units.push_back(std::move(source));
        }
    }
    const json shard_value = manifest.value("shard_count", json(-1));
    const std::optional<std::int64_t> shards = json_integer(shard_value);
    if (!shards) {
        throw WholeAotObjectError("generated whole-AOT shard count is not an integer");
    }
    // A single shard is one source; several shards come with one source more, so 4 shards need 5
    // .cpp files. A missing count reads as -1 and is refused by the test below, which also covers
    // zero and negative values.
    const std::size_t expected = *shards == 1 ? 1 : static_cast<std::size_t>(*shards) + 1;
    if (*shards < 1 || generated.units.size() != expected) {
        throw WholeAotObjectError("generated whole-AOT source count does not match its manifest");
    }
    generated.program_sha256 = manifest.value("program_sha256", json());
    generated.code_sha256 = manifest.value("code_sha256", json());
    return generated;
}

// One hashed dependency. It holds the role but not the path, so the build record and the digest do
// not depend on where the file lay.
struct DependencyRecord {
    std::string role;
    std::uint64_t bytes;
    std::string sha256;
};

// The combined digest, which enters every object key, together with the records behind it, which
// go into the build record.
struct DependencyIdentity {
    std::string sha256;
    std::vector<DependencyRecord> records;
};

// Hashes the dependencies into one digest. Sorting by role makes the result independent of the
// order in which the caller listed them. Two files with the same role, a missing file and an empty
// list are refused. The list is taken by value because it is sorted in place.
DependencyIdentity dependency_identity(std::vector<DependencyFile> dependencies) {
    std::stable_sort(dependencies.begin(), dependencies.end(),
                     [](const DependencyFile& a, const DependencyFile& b) { return a.role < b.role; });
    DependencyIdentity identity;
    std::set<std::string> seen;
    Sha256 digest;
    for (const DependencyFile& dependency : dependencies) {
        const std::string role = normalize_relative_path(dependency.role);
        // Roles are compared after normalizing, so two spellings of one relative path count as a
        // duplicate too.
        if (!seen.insert(role).second) {
            throw WholeAotObjectError("duplicate native dependency role: " + role);
        }
        const fs::path path = resolve_path(expand_user(dependency.path));
        if (!is_file(path)) {
            throw WholeAotObjectError("native dependency is not a regular file: " + path.string());
        }
        DependencyRecord record{role, fs::file_size(path), sha256_file(path)};
        digest.update(file_record(record.role, record.bytes, record.sha256));
        identity.records.push_back(std::move(record));
    }
    if (identity.records.empty()) {
        throw WholeAotObjectError("native dependency identity is empty");
    }
    identity.sha256 = digest.hex_digest();
    return identity;
}

// Digest of what the tools contribute to the output: target, profile, sysroot and the contents of
// compiler and archiver. Their paths stay out, so moving the same tools keeps the cache usable,
// while replacing either binary moves every object and archive key.
std::string toolchain_identity(const fs::path& compiler, const fs::path& archiver, const NativeToolchain& toolchain,
                               const std::optional<WindowsSysroot>& sysroot) {
    const fs::path resolved_compiler = resolve_path(compiler);
    const fs::path resolved_archiver = resolve_path(archiver);
    if (!is_file(resolved_compiler)) {
        throw WholeAotObjectError("native compiler is not a regular file: " + resolved_compiler.string());
    }
    if (!is_file(resolved_archiver)) {
        throw WholeAotObjectError("native archiver is not a regular file: " + resolved_archiver.string());
    }
    Sha256 digest;
    digest.update(tagged("toolchain"));
    // A build without a sysroot contributes the fixed word "host-discovery" in place of an
    // identity.
    digest.update(toolchain.target_triple + '\0' + toolchain.profile + (sysroot ? sysroot->identity : "host-discovery") +
                  '\0');
    digest.update(file_record("compiler", fs::file_size(resolved_compiler), sha256_file(resolved_compiler)));
    digest.update(file_record("archiver", fs::file_size(resolved_archiver), sha256_file(resolved_archiver)));
    return digest.hex_digest();
}

// Builds the arguments shared by all units. They go both into the command and into
// source_object_key, so adding, dropping or reordering a flag makes every object compile anew.
// Compiler, output and input are added per unit later and are not part of the key. The order of
// the include directories is the order in which headers are searched.
std::vector<std::string> compile_arguments(bool windows, const std::string& target,
                                           const std::optional<WindowsSysroot>& sysroot,
                                           const std::vector<fs::path>& include_directories) {
    std::vector<std::string> arguments = cxx_driver_arguments(target);
    if (windows) {
        if (sysroot) {
            const std::vector<std::string> sysroot_arguments = sysroot->arguments();
            arguments.insert(arguments.end(), sysroot_arguments.begin(), sysroot_arguments.end());
        }
        arguments.insert(arguments.end(), {"/nologo", "/TP", "/DWIN32", "/D_WINDOWS", "/EHsc", "/O2", "/Ob2", "/DNDEBUG",
                                           "/std:c++20", "/MT", "/bigobj", "/fp:strict", "/w", "/Zc:preprocessor",
                                           "-flto=thin", "/DNOMINMAX", "/DKELVO_NATIVE_GENERATED_WHOLE_AOT=1"});
        for (const fs::path& directory : include_directories) {
            arguments.push_back("/I" + directory.string());
        }
        arguments.push_back("/c");
    } else {
        arguments.insert(arguments.end(), {"-x", "c++", "-std=c++20", "-O2", "-DNDEBUG", "-fPIC", "-fvisibility=hidden",
                                           "-ffp-model=strict", "-w", "-flto=thin", "-DNOMINMAX",
                                           "-DKELVO_NATIVE_GENERATED_WHOLE_AOT=1"});
        for (const fs::path& directory : include_directories) {
            arguments.push_back("-I" + directory.string());
        }
        arguments.push_back("-c");
    }
    return arguments;
}

// The order of the object keys counts, as it is the order in which objects are listed for the
// archiver. Dependencies and compile flags need no place here, because each object key already
// covers them.
std::string archive_key(const std::string& toolchain, const std::vector<std::string>& object_keys) {
    Sha256 digest;
    digest.update(tagged("archive"));
    digest.update(raw_digest(toolchain));
    for (const std::string& key : object_keys) {
        digest.update(raw_digest(key));
    }
    return digest.hex_digest();
}

// A path inside a response file. The GNU tokenizer of llvm-ar treats a
// backslash as an escape, so backslashes and quotes in a path are escaped
// there; Windows paths hold neither quotes nor meaningful escapes.
std::string response_file_entry(const fs::path& path, bool windows) {
    // On other systems than Windows a path a\b is written as "a\\b". The entry is always quoted,
    // so a path with spaces stays one argument.
    std::string text = path.string();
    if (!windows) {
        std::string escaped;
        for (char c : text) {
            if (c == '\\' || c == '"') {
                escaped += '\\';
            }
            escaped += c;
        }
        text = std::move(escaped);
    }
    return "\"" + text + "\"\n";
}

// The unit as the compiler is given it: its name relative to the generated
// directory, where the compiler runs. The compiler records that name in the
// object, which thereby is the same for every generated directory; a name
// that would read as an option is led by "./".
std::string unit_input(const std::string& name) {
    return name.starts_with('-') ? "./" + name : name;
}

}  // namespace

// Runs one tool and returns its status and both outputs. A nonzero status is not an exception
// here: the caller judges it and words the error. The null input keeps a tool that reads stdin
// from waiting for someone to type.
CommandResult run_build_command(const std::vector<std::string>& command, const fs::path& directory) {
    ProcessOptions options;
    options.working_directory = directory;
    options.environment = tool_environment(command);
    options.input = StreamTarget::null();
    options.output = StreamTarget::pipe();
    options.error = StreamTarget::pipe();
    options.text = true;
    options.capture_limit = DIAGNOSTIC_LIMIT_BYTES;
    Process process = start_process(command, options);
    ProcessOutput output = process.communicate(std::chrono::duration<double>(COMMAND_TIMEOUT_SECONDS));
    // The wait comes after communicate, which takes the output first; a child blocked on a full
    // pipe would otherwise never exit. The braces evaluate from left to right, so the status is
    // fetched before the outputs are moved.
    return {process.wait(), std::move(output.out), std::move(output.err)};
}

// The ordered type keeps the fields in the order they are added, so moving these lines changes the
// printed result.
ordered_json ObjectCacheResult::to_json() const {
    ordered_json result;
    result["status"] = status;
    result["backend"] = backend;
    result["archive"] = archive.string();
    result["archive_sha256"] = archive_sha256;
    result["archive_cache_key"] = archive_cache_key;
    result["toolchain_identity_sha256"] = toolchain_identity_sha256;
    result["sources"] = sources;
    result["objects_compiled"] = objects_compiled;
    result["objects_reused"] = objects_reused;
    result["elapsed_seconds"] = elapsed_seconds;
    return result;
}

// Collects the headers that units may include when the caller names none. Each file gets a role
// relative to its root, so that equal trees in different places give equal keys. The four fixed
// headers are not tested for existence here; dependency_identity does that. A header outside the
// places searched here does not influence the keys.
std::vector<DependencyFile> default_dependency_files(const fs::path& repo_root, const fs::path& generated_directory,
                                                     const fs::path& nlohmann_include) {
    const fs::path repo = resolve_path(expand_user(repo_root));
    const fs::path generated = resolve_path(expand_user(generated_directory));
    const fs::path json_root = resolve_path(expand_user(nlohmann_include));
    std::vector<fs::path> paths = {
        repo / "tools/kelvo/native_game_runtime/kelvo_native_whole_aot_runtime.h",
        repo / "tools/kelvo/native_game_runtime/kelvo_native_a32_memory.h",
        repo / "tools/kelvo/native_a32_runtime/kelvo_aot_architectural_state.h",
        repo / "tools/kelvo/native_a32_runtime/kelvo_native_a32_vfp_ops.h",
    };
    std::error_code error;
    // These two directories are searched one level deep, unlike the JSON library below, whose
    // headers lie in nested directories.
    for (const fs::path& directory : {repo / "tools/kelvo/native_a32_runtime/upstream/recomp", generated}) {
        if (fs::is_directory(directory, error)) {
            for (const auto& entry : fs::directory_iterator(directory)) {
                if (entry.path().extension() == ".h" && entry.is_regular_file()) {
                    paths.push_back(entry.path());
                }
            }
        }
    }
    if (fs::is_directory(json_root / "nlohmann", error)) {
        for (const auto& entry : fs::recursive_directory_iterator(json_root / "nlohmann")) {
            if (entry.path().extension() == ".hpp" && entry.is_regular_file()) {
                paths.push_back(entry.path());
            }
        }
    }
    // Keyed by resolved path, so a header found by two routes is listed once. Without this, it
    // would reach dependency_identity twice under one role and be refused as a duplicate.
    std::map<std::string, fs::path> ordered;
    for (const fs::path& path : paths) {
        const fs::path resolved = resolve_path(path);
        ordered.emplace(resolved.string(), resolved);
    }
    std::vector<DependencyFile> dependencies;
    for (const auto& [text, path] : ordered) {
        // The first root that matches wins. With the generated directory at out/gen inside the
        // repository, its a.h gets the role "repo/out/gen/a.h", not "generated/a.h".
        if (is_inside(path, repo)) {
            dependencies.push_back({"repo/" + forward_slash_text(path.lexically_relative(repo)), path});
        } else if (is_inside(path, json_root)) {
            dependencies.push_back({"nlohmann/" + forward_slash_text(path.lexically_relative(json_root)), path});
        } else if (is_inside(path, generated)) {
            dependencies.push_back({"generated/" + forward_slash_text(path.lexically_relative(generated)), path});
        } else {
            throw WholeAotObjectError("native dependency lies outside the distribution, JSON and generated roots: " +
                                      path.string());
        }
    }
    return dependencies;
}

// The key of one object: unit content, dependencies, toolchain and arguments, in this fixed order.
// The unit's name is not hashed.
std::string source_object_key(const std::string& unit_sha256, const std::string& dependency_identity,
                              const std::string& toolchain_identity, const std::vector<std::string>& compile_arguments) {
    Sha256 digest;
    digest.update(tagged("object"));
    digest.update(raw_digest(unit_sha256));
    digest.update(raw_digest(dependency_identity));
    digest.update(raw_digest(toolchain_identity));
    for (const std::string& argument : compile_arguments) {
        // Include locations never enter the key; the sysroot's paths do.
        const bool include = argument.starts_with("/I") || argument.starts_with("-I");
        // Both "-I/home/a" and "-I/srv/b" are hashed as the same placeholder, since the headers'
        // contents count through the dependency identity. The number and position of include
        // arguments still matter.
        digest.update(include ? std::string("/I<verified>") : argument);
        // The terminator keeps "-a", "b" distinct from "-ab". The length is given explicitly
        // because a view made from "\0" alone would be empty.
        digest.update(std::string_view("\0", 1));
    }
    return digest.hex_digest();
}

// Calls the worker once for each index below `count`, on at most `jobs` threads including the
// caller's. After a failure no further index is handed out, calls already running finish, and the
// first exception caught is thrown to the caller. The worker runs without the mutex and must
// itself be fit for parallel calls.
void run_bounded(const std::function<void(std::size_t)>& worker, std::size_t count, int jobs) {
    if (jobs < 1) {
        throw WholeAotObjectError("Build worker count must be positive");
    }
    std::mutex mutex;
    std::size_t next = 0;
    std::exception_ptr failure;
    const auto work = [&] {
        while (true) {
            std::size_t index = 0;
            {
                const std::lock_guard lock(mutex);
                if (failure || next == count) {
                    return;
                }
                index = next++;
            }
            try {
                worker(index);
            } catch (...) {
                const std::lock_guard lock(mutex);
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
    };
    // With 16 jobs and 3 items, 3 threads work: two from the pool and the calling one. A count of
    // zero starts none and returns at once.
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(jobs), count);
    std::vector<std::jthread> pool;
    for (std::size_t i = 1; i < threads; ++i) {
        pool.emplace_back(work);
    }
    if (threads > 0) {
        work();
    }
    // Destroying the jthreads joins them. This must precede the look at `failure`, which is read
    // without the lock and may still be set by a running worker.
    pool.clear();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Validates the request, derives the keys, then returns the cached archive or builds it. An
// altered cache entry raises an error instead of being replaced. If a compile fails, the objects
// published before it stay in the cache and the next run reuses them.
ObjectCacheResult build_generated_cpp_archive(const ObjectCacheRequest& request) {
    const auto started = std::chrono::steady_clock::now();
    const NativeToolchain& toolchain = request.toolchain;
    // Comes before the sources are loaded, because the job count is also the thread limit of that
    // step and must not be zero or negative there.
    if (request.jobs < 1 || request.jobs > MAX_OBJECT_JOBS) {
        throw WholeAotObjectError("native object-cache jobs must be between 1 and 16");
    }
    const ReleasePlatform platform = for_target(toolchain.target_triple);
    const bool windows = is_windows(platform);
    if (toolchain.profile != platform.profile) {
        throw WholeAotObjectError("unsupported native object-cache profile: " + toolchain.profile);
    }

    const GeneratedDirectory generated =
        load_generated_sources(request.generated_directory, static_cast<unsigned>(request.jobs));
    const fs::path repo = resolve_path(expand_user(request.repo_root));
    const fs::path json_root = resolve_path(expand_user(request.nlohmann_include));

    // Tools are started under the names they were given: clang-cl and
    // llvm-lib take their dialect from the name they run under.
    const fs::path compiler = fs::absolute(expand_user(toolchain.compiler));
    const fs::path archiver = fs::absolute(expand_user(toolchain.archiver));
    std::optional<WindowsSysroot> sysroot;
    if (windows) {
        sysroot = compiler_sysroot(compiler, toolchain.sysroot, request.sysroot_contract);
    } else if (toolchain.sysroot || request.sysroot_contract) {
        throw WholeAotObjectError("Verified sysroots are only defined for Windows targets");
    }

    const std::string toolchain_sha256 = toolchain_identity(compiler, archiver, toolchain, sysroot);
    // A list given by the caller replaces the default one entirely. It should name every header
    // the units include, since a change in an unlisted header leaves the keys as they are.
    const DependencyIdentity dependencies = dependency_identity(
        request.dependencies.empty() ? default_dependency_files(repo, generated.directory, json_root)
                                     : request.dependencies);
    const std::vector<std::string> arguments =
        compile_arguments(windows, toolchain.target_triple, sysroot,
                          {generated.directory, resolve_path(repo / "tools/kelvo/native_game_runtime"),
                           resolve_path(repo / "tools/kelvo/native_a32_runtime"),
                           resolve_path(repo / "tools/kelvo/native_a32_runtime/upstream"), json_root});
    std::vector<std::string> object_keys;
    for (const GeneratedSource& unit : generated.units) {
        object_keys.push_back(source_object_key(unit.sha256, dependencies.sha256, toolchain_sha256, arguments));
    }
    const std::string archive_cache_key = archive_key(toolchain_sha256, object_keys);

    const fs::path cache_root = resolve_path(expand_user(request.cache_root));
    fs::create_directories(cache_root);
    const std::string object_suffix = windows ? ".obj" : ".o";
    const fs::path archives = cache_root / "archives";
    const fs::path archive = archives / (archive_cache_key + (windows ? ".lib" : ".a"));
    const fs::path archive_metadata = archives / (archive_cache_key + ".json");
    // Objects are spread over directories named by the first two digits of the key: a key starting
    // with "3f" lies in objects/3f. The metadata sits beside the object under the same stem.
    const auto object_path = [&](const std::string& key) {
        return cache_root / "objects" / key.substr(0, 2) / (key + object_suffix);
    };
    const auto metadata_path = [&](const std::string& key) {
        return cache_root / "objects" / key.substr(0, 2) / (key + ".json");
    };

    ObjectCacheResult result;
    result.backend = OBJECT_CACHE_BACKEND;
    result.archive = archive;
    result.archive_cache_key = archive_cache_key;
    result.toolchain_identity_sha256 = toolchain_sha256;
    result.sources = generated.units.size();
    // Fills in the outcome of a run that found the archive intact. Every unit then counts as
    // reused, though the object files themselves were not looked at.
    const auto reused = [&](const json& metadata) {
        result.status = "reused";
        result.archive_sha256 = metadata.at("sha256").get<std::string>();
        result.objects_reused = generated.units.size();
        result.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return result;
    };
    const fs::path lock_path = cache_root / ".object-build.lock";
    // This first look takes no lock, so a reuse can succeed while another build is running. It
    // relies on publish, where the archive appears complete and after its metadata.
    if (const auto metadata = validate_cached(archive, archive_metadata, archive_cache_key)) {
        // A build killed just after publishing its archive left the archive
        // step's temporary; it goes when no build holds the lock (never
        // waited for). Object temporaries wait for the next build that
        // compiles, which sweeps them all. Tidying is best effort: it never
        // fails a reuse.
        try {
            const CacheLock idle = acquire_cache_lock(lock_path);
            remove_dead_temporaries_in(archives);
        } catch (const std::exception&) {
        }
        return reused(*metadata);
    }

    CacheLock lock;
    try {
        // A second build does not queue behind the first; it fails with a message naming the lock
        // file. The lock is then held until the function returns.
        lock = acquire_cache_lock(lock_path);
    } catch (const std::system_error&) {
        throw WholeAotObjectError("native object-cache build is already active: " + lock_path.string());
    }
    aot_fault_point("object-lock-taken");
    remove_dead_temporaries(cache_root);
    // Another build may have published this archive between the first look and the taking of the
    // lock, so the check is repeated before work is started.
    if (const auto metadata = validate_cached(archive, archive_metadata, archive_cache_key)) {
        return reused(*metadata);
    }

    // Indexes of the units whose objects are absent. The position in this queue differs from the
    // unit's index, so the worker below translates one into the other.
    std::vector<std::size_t> queue;
    for (std::size_t i = 0; i < generated.units.size(); ++i) {
        if (!validate_cached(object_path(object_keys[i]), metadata_path(object_keys[i]), object_keys[i])) {
            queue.push_back(i);
        }
    }
    // The launcher and its wrapper are looked up only when something is to be
    // compiled; they come before the compiler and enter no key.
    std::vector<std::string> launch;
    std::optional<fs::path> launcher;
    if (!queue.empty()) {
        const Environment environment = process_environment();
        launcher = compile_launcher(request.compile_launcher, environment);
        if (launcher) {
            launch.push_back(launcher->string());
            // The wrapper is considered only with a launcher, and the order is launcher, wrapper,
            // compiler, arguments.
            if (const auto wrapper = compile_wrapper(request.compile_wrapper, environment)) {
                launch.push_back(wrapper->string());
            }
        }
    }
    // Atomic because several workers count up at once; each gets its own value from the increment.
    std::atomic<std::size_t> finished{0};
    if (!queue.empty()) {
        report_build_units(0, queue.size());
    }
    run_bounded(
        [&](std::size_t position) {
            const std::size_t i = queue[position];
            const GeneratedSource& unit = generated.units[i];
            const std::string& key = object_keys[i];
            const ScopedDirectory temporary = build_directory(object_path(key).parent_path(), key);
            const fs::path output = temporary.path() / (windows ? "output.obj" : "output.o");
            std::vector<std::string> command = launch;
            command.push_back(compiler.string());
            command.insert(command.end(), arguments.begin(), arguments.end());
            if (windows) {
                command.push_back("/Fo" + output.string());
            } else {
                command.insert(command.end(), {"-o", output.string()});
            }
            command.push_back(unit_input(unit.name));
            // Runs in the generated directory because the input is given relative to it.
            const CommandResult compiled = request.runner(command, generated.directory);
            // A status of zero is not enough: a tool that reports success without leaving the
            // output file is treated as failed, so publish is never given a missing file.
            if (compiled.status != 0 || !is_file(output)) {
                const std::string through = launcher ? " through " + path_text(*launcher) : "";
                throw WholeAotObjectError("compiling " + unit.name + through + " failed with status " +
                                          std::to_string(compiled.status) + ": " + diagnostics(compiled));
            }
            aot_fault_point("object-compiled");
            publish(output, object_path(key), metadata_path(key), key, "object-metadata-written", "object-published");
            report_build_units(++finished, queue.size());
        },
        queue.size(), request.jobs);

    {
        const ScopedDirectory temporary = build_directory(archives, archive_cache_key);
        const fs::path response = temporary.path() / "objects.rsp";
        std::string listing;
        // Lists reused and new objects alike, in unit order, which is the order hashed into the
        // archive key. The response file keeps the command line short however many objects there
        // are.
        for (const std::string& key : object_keys) {
            listing += response_file_entry(object_path(key), windows);
        }
        atomic_write_bytes(response, listing);
        const fs::path output = temporary.path() / (windows ? "whole_aot.lib" : "whole_aot.a");
        const std::vector<std::string> command =
            windows ? std::vector<std::string>{archiver.string(), "/nologo", "/out:" + output.string(),
                                               "@" + response.string()}
                    : std::vector<std::string>{archiver.string(), "rcs", output.string(), "@" + response.string()};
        // The output name lies in a fresh directory, so "rcs" creates an archive and does not add
        // to members left by an earlier run.
        const CommandResult archived = request.runner(command, archives);
        if (archived.status != 0 || !is_file(output)) {
            throw WholeAotObjectError("archiving AOT objects failed with status " + std::to_string(archived.status) +
                                      ": " + diagnostics(archived));
        }
        aot_fault_point("archive-created");

        // The build record is written before the archive becomes visible, so
        // a published archive always has one.
        json dependency_records = json::array();
        for (const DependencyRecord& record : dependencies.records) {
            dependency_records.push_back({{"role", record.role}, {"bytes", record.bytes}, {"sha256", record.sha256}});
        }
        atomic_write_json(archives / (archive_cache_key + ".build.json"),
                          json{{"format", OBJECT_CACHE_FORMAT},
                               {"backend", OBJECT_CACHE_BACKEND},
                               {"profile", toolchain.profile},
                               {"archive_cache_key", archive_cache_key},
                               {"toolchain_identity_sha256", toolchain_sha256},
                               {"dependency_identity_sha256", dependencies.sha256},
                               {"dependencies", dependency_records},
                               {"generated_program_sha256", generated.program_sha256},
                               {"generated_code_sha256", generated.code_sha256},
                               {"objects", object_keys}});
        aot_fault_point("archive-record-written");
        // Last step of the build: once this rename is done, later runs with the same key end at
        // the first cache check.
        publish(output, archive, archive_metadata, archive_cache_key, "archive-metadata-written", "archive-published");
    }

    result.status = "built";
    // The digest was computed by publish a moment ago and is read back from its metadata, which
    // spares hashing the archive again.
    result.archive_sha256 = load_json_object(archive_metadata).at("sha256").get<std::string>();
    result.objects_compiled = queue.size();
    // With 10 units of which 3 were queued, 3 are reported as compiled and 7 as reused.
    result.objects_reused = generated.units.size() - queue.size();
    result.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

}  // namespace vornak::aot
