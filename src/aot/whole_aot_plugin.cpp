/*
 * Turns a structural program, a selection and a code image into one native title plugin and keeps
 * the result in a cache addressed by digests. A call first derives a generation key from its
 * inputs; with a Windows sysroot it then tries a request record that leads straight to a finished
 * plugin. Otherwise it generates C++ and archives it under one lock, derives the plugin's key from
 * the archive, tools and headers, and compiles and links under a second lock. The manifest reaches
 * its place before the plugin does, so the plugin's presence marks a finished entry. Every reuse
 * checks the plugin's digest against its manifest.
 */
#include "aot/whole_aot_plugin.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "aot/fault_points.h"
#include "foundation/cache_lock.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/layout.h"
#include "foundation/paths.h"
#include "foundation/platform.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "foundation/version.h"
#include "whole_aot_cpp.h"

namespace vornak::aot {

namespace fs = std::filesystem;

namespace {

constexpr const char* MANIFEST_NAME = "whole-aot-plugin.json";
// Serves both as the prefix of the link step's scoped directory and as the pattern by which
// remove_dead_build_files finds leftovers, so the two uses have to stay the same.
constexpr const char* LINK_PREFIX = ".link-";
// Relative to the distribution root. The file is hashed as a tool, and its parent directory is
// scanned again for the request key.
constexpr const char* BUILDER_IDENTITY = "tools/velmora_release/whole_aot_plugin_backend";
constexpr const char* RUNTIME_DIRECTORY = "tools/kelvo/native_game_runtime";
constexpr const char* A32_DIRECTORY = "tools/kelvo/native_a32_runtime";
constexpr const char* WRAPPER_NAME = "velmora_title_whole_aot_plugin.cpp";
constexpr const char* GENERATED_HEADER = "kelvo_whole_aot_generated.h";
constexpr const char* SYSROOT_HINT =
    "The developer compiler requires a verified Windows sysroot or a compatible Visual C++ Build Tools installation. "
    "End-user Vornak installations do not require a compiler.";

using Records = std::vector<std::pair<std::string, std::string>>;

// The digest every key of the backend is: the format tag, then each record's
// role and value, all NUL-terminated.
std::string identity_digest(const Records& records) {
    Sha256 digest;
    // Adding the character '\0' appends one real NUL; adding the string literal "\0" would append
    // nothing.
    digest.update(std::string(WHOLE_AOT_PLUGIN_FORMAT) + '\0');
    for (const auto& [role, value] : records) {
        // The NULs keep the boundary between role and value in the digest: ("ab", "c") hashes as
        // ab NUL c NUL, while ("a", "bc") hashes as a NUL bc NUL. The order of the records counts
        // too, so reordering a list changes every key made from it.
        digest.update(role + '\0' + value + '\0');
    }
    return digest.hex_digest();
}

// The exception type matters to callers: the generation block in build_whole_aot_plugin rethrows
// it unchanged, while other standard exceptions there are wrapped in a new message.
[[noreturn]] void refuse(const std::string& message) { throw WholeAotPluginError(message); }

fs::path required_file(const fs::path& given, const char* label) {
    const fs::path path = resolve_path(expand_user(given));
    // symlink_status does not follow a link, so a path that is still a link after resolving is
    // refused, as are directories. A missing path yields the type not_found instead of an
    // exception and so gets the same message.
    if (!fs::is_regular_file(fs::symlink_status(path))) {
        refuse(std::string(label) + " is not a regular file: " + path.string());
    }
    return path;
}

// Accepts the form hex_digest keys are stored in: exactly 64 characters from 0-9 and a-f, with
// upper case rejected. The accepted text becomes a directory name under "plugins", so the check
// also keeps separators and dots out of that path.
bool is_lower_hex_key(const json& value) {
    if (!value.is_string()) {
        return false;
    }
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The dependency tree of one request-key group: every file below root whose
// name ends in one of the suffixes (or, for an empty suffix list, that the
// filter accepts), ordered component by component without regard to case.
// Links anywhere in the tree are refused: they would let the identity follow
// files outside what it names.
template <typename Accept>
void add_group(Records& records, const std::string& label, const fs::path& root, Accept accept) {
    std::vector<std::pair<std::vector<std::string>, fs::path>> files;
    std::error_code error;
    // A root that is absent or is no directory adds no records and is not an error; the key is
    // then simply made without that group.
    if (!fs::is_directory(root, error)) {
        return;
    }
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
        // Tested before is_regular_file, because that call follows links and would accept a link
        // to a file. The iterator does not descend into linked directories by default, so those
        // show up here as entries as well.
        if (entry->is_symlink()) {
            refuse("Dependency identity cannot contain symlinks");
        }
        if (!entry->is_regular_file() || !accept(entry->path())) {
            continue;
        }
        // Comparing components instead of whole strings keeps the separator out of the order. As
        // plain text "a-b.h" sorts before "a/z.h", since '-' is below '/'; by components "a" is a
        // prefix of "a-b.h", so "a/z.h" comes first.
        std::vector<std::string> components;
        for (const fs::path& component : entry->path().lexically_relative(root)) {
            components.push_back(component.string());
        }
        files.emplace_back(std::move(components), entry->path());
    }
    const auto folded = [](const std::vector<std::string>& components) {
        std::vector<std::string> lower;
        for (const std::string& component : components) {
            lower.push_back(ascii_lower(component));
        }
        return lower;
    };
    // Directory iteration order is unspecified, so the digest needs a total order. The folded
    // components decide first and the raw ones break ties: "A.h" and "a.h" both fold to "a.h", and
    // then "A.h" goes first because 'A' is below 'a'.
    std::sort(files.begin(), files.end(), [&](const auto& a, const auto& b) {
        return std::pair(folded(a.first), a.first) < std::pair(folded(b.first), b.first);
    });
    for (const auto& [components, path] : files) {
        // The label keeps equal relative paths of different groups apart, and forward slashes make
        // the name independent of the platform's separator. Only the path below root enters the
        // record, so moving the tree does not change the key.
        records.emplace_back(label + ":" + forward_slash_text(path.lexically_relative(root)), sha256_file(path));
    }
}

bool has_header_suffix(const fs::path& path) {
    const std::string extension = path.extension().string();
    // The comparison is case-sensitive: "x.h" counts as a header, "x.H" does not.
    return extension == ".h" || extension == ".hpp" || extension == ".inc" || extension == ".inl";
}

// Text made of blanks alone comes back empty, which run_step relies on to fall through to its next
// source of diagnostics.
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

// Runs one tool of the plugin step; a non-zero status fails with the label,
// the status and the tool's own diagnostics, plus the sysroot hint where a
// Windows build lacks its headers or libraries.
void run_step(const CommandRunner& runner, const std::vector<std::string>& command, const fs::path& directory,
              const std::string& label) {
    const CommandResult result = runner(command, directory);
    if (result.status == 0) {
        return;
    }
    // Standard error is preferred, then standard output, then a fixed phrase, so the message never
    // ends with nothing after the colon.
    std::string details = trimmed(result.err);
    if (details.empty()) {
        details = trimmed(result.out);
    }
    if (details.empty()) {
        details = "no diagnostics";
    }
    const std::string lower = ascii_lower(details);
    // The hint needs the exact target argument in the command and one of the two phrases in the
    // output. The phrases are written in lower case because they are searched for in the folded
    // copy; the message itself keeps the tool's original case.
    if (std::find(command.begin(), command.end(), "--target=x86_64-pc-windows-msvc") != command.end() &&
        (lower.find("cannot open include file") != std::string::npos ||
         lower.find("linker command failed") != std::string::npos)) {
        details += "\n" + std::string(SYSROOT_HINT);
    }
    refuse(label + " failed with status " + std::to_string(result.status) + ": " + details);
}

// Writes a cache record beside its target and renames it over the target;
// `point` names the moment in between (a kill there leaves the temporary).
void write_record(const fs::path& path, const json& value, const char* point) {
    AtomicFile file(path);
    file.write(canonical_json_text(value));
    aot_fault_point(point);
    file.commit();
}

// Removes the write temporaries (".{name}.{random}.tmp") whose names start
// with `prefix` that killed writers left in `directory`.
void remove_dead_write_temporaries(const fs::path& directory, const std::string& prefix) {
    std::error_code error;
    // If the directory cannot be opened, the error code form yields an end iterator, so a missing
    // directory is just an empty loop. The removal below still throws when it fails.
    for (const auto& item : fs::directory_iterator(directory, error)) {
        const std::string name = item.path().filename().string();
        // With the prefix ".whole-aot-plugin.json." a name such as
        // ".whole-aot-plugin.json.ab12.tmp" matches, while the manifest itself has no leading dot
        // and stays.
        if (name.starts_with(prefix) && name.ends_with(".tmp") && item.is_regular_file()) {
            fs::remove(item.path());
        }
    }
}

// Removes what killed builds left for an entry: their link directories, the
// manifest's write temporaries and those of the request record that maps to
// the entry (when there is one). Only called while holding the entry's build
// lock, under which alone these files are written, so no live build owns them.
void remove_dead_build_files(const fs::path& entry, const fs::path& request_record) {
    std::error_code error;
    for (const auto& item : fs::directory_iterator(entry, error)) {
        if (item.path().filename().string().starts_with(LINK_PREFIX)) {
            fs::remove_all(item.path());
        }
    }
    remove_dead_write_temporaries(entry, "." + std::string(MANIFEST_NAME) + ".");
    // The path is empty for builds without a sysroot, which have no request record. The requests
    // directory is shared between entries, so the prefix carries the record's full file name to
    // leave other records' temporaries alone.
    if (!request_record.empty()) {
        remove_dead_write_temporaries(request_record.parent_path(), "." + request_record.filename().string() + ".");
    }
}

// Checks a published plugin against its manifest: nothing when it was never
// published, the manifest when it is intact, a refusal otherwise. The
// manifest is written before the plugin's final rename, so a manifest
// without its plugin is a publication that never completed.
std::optional<json> validate_plugin(const fs::path& plugin, const fs::path& manifest_path, const std::string& key) {
    std::error_code error;
    // The link itself is examined, not its target: a dangling link counts as present and is
    // refused below instead of passing for a plugin that was never published.
    const fs::file_status status = fs::symlink_status(plugin, error);
    if (!fs::exists(status)) {
        return std::nullopt;
    }
    if (!fs::is_regular_file(status) || !fs::exists(fs::symlink_status(manifest_path, error))) {
        refuse("whole-AOT plugin cache is incomplete: " + plugin.string());
    }
    json manifest = load_json_object(manifest_path);
    // Missing fields read as null and so fail the comparison instead of throwing. The tests run
    // from cheap to costly: the plugin is hashed only once the format and key agree. Comparing the
    // key ties the manifest to the entry directory it was found in.
    if (manifest.value("format", json()) != WHOLE_AOT_PLUGIN_FORMAT || manifest.value("cache_key", json()) != key ||
        manifest.value("plugin_sha256", json()) != sha256_file(plugin) ||
        !json_size_equals(manifest.value("plugin_bytes", json()), fs::file_size(plugin))) {
        refuse("whole-AOT plugin cache changed: " + plugin.string());
    }
    return manifest;
}

// The result keys in the manifest's order, then what the call adds.
constexpr const char* MANIFEST_KEYS[] = {
    "format",         "status",           "backend",        "profile",
    "target",         "cache_key",        "toolchain_identity_sha256",
    "translator_identity_sha256",         "program_sha256", "code_sha256",
    "plugin_sha256",  "plugin_bytes",     "functions",      "shards",
    "objects_compiled", "objects_reused", "archive_cache_key", "request_key"};

ordered_json result_of(const json& manifest) {
    // The manifest is a json object, which holds its keys sorted; copying them one by one into an
    // ordered_json restores the order of the table. A key the manifest lacks appears as null, so
    // the set of keys stays the same.
    ordered_json result;
    for (const char* key : MANIFEST_KEYS) {
        result[key] = manifest.value(key, json());
    }
    return result;
}

// Writes the request record unless it already maps the request to the entry
// (a build killed after publishing its plugin may have left it unwritten).
void record_request(const fs::path& record, const std::string& request_key, const std::string& cache_key) {
    const json wanted{{"request_key", request_key}, {"plugin_cache_key", cache_key}};
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(record, error))) {
        // A record that loads but differs, or whose loading fails with a ValueError, falls through
        // and is replaced. Other exceptions leave the function.
        try {
            if (load_json_object(record) == wanted) {
                return;
            }
        } catch (const ValueError&) {
        }
    }
    fs::create_directories(record.parent_path());
    write_record(record, wanted, "plugin-request-writing");
    aot_fault_point("plugin-request-written");
}

// What the request cache stores about one request: the plugin entry's key.
std::optional<std::string> requested_plugin(const fs::path& record, const std::string& request_key) {
    std::error_code error;
    // No record is an ordinary miss. A record that exists but does not fit is refused below,
    // unlike in record_request, which overwrites it.
    if (!fs::exists(fs::symlink_status(record, error))) {
        return std::nullopt;
    }
    const json stored = load_json_object(record);
    // The record repeats its own request key, so a file that was copied or renamed to another
    // request's name is noticed.
    if (stored.value("request_key", json()) != request_key || !is_lower_hex_key(stored.value("plugin_cache_key", json()))) {
        refuse("Invalid whole-AOT request cache identity");
    }
    return stored.at("plugin_cache_key").get<std::string>();
}

// Tries the entry's build lock; while held, what killed builds left there is
// removed and `while_locked` runs. A live builder holding it keeps its own
// link directory and temporaries. Tidying is best effort: it never fails a
// reuse.
void tidy_entry(const fs::path& entry, const fs::path& request_record, const std::function<void()>& while_locked = {}) {
    try {
        // The lock lives until the end of the try block, so it covers both the removal and the
        // callback. Removal comes first, so it cannot touch temporaries the callback is about to
        // write. A failed acquisition lands in the catch below, and then neither step runs.
        const CacheLock lock = acquire_cache_lock(entry / ".build.lock");
        remove_dead_build_files(entry, request_record);
        if (while_locked) {
            while_locked();
        }
    } catch (const std::exception&) {
    }
}

// The head is taken by value so that callers can move their vector in and nest calls without
// copying it each time.
std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

// There are three ways to succeed: a request-cache hit before generation, a plugin-cache hit after
// it (checked before and again under the build lock), and a fresh build. Each fills its result
// through result_of, so callers see the same basic keys. The generation lock is released before
// the build lock is requested, so this function does not hold both.
ordered_json build_whole_aot_plugin(const WholeAotPluginRequest& request) {
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    const WholeAotPluginToolchain& toolchain = request.toolchain;

    // 1. Bounds and profile.
    if (request.shard_count < 1 || request.shard_count > MAX_WHOLE_AOT_SHARDS) {
        // The limits in this message and the next are written out as text, so they have to be
        // changed together with MAX_WHOLE_AOT_SHARDS and MAX_WHOLE_AOT_JOBS.
        refuse("whole-AOT shard count must be between 1 and 512");
    }
    if (request.jobs < 1 || request.jobs > MAX_WHOLE_AOT_JOBS) {
        refuse("whole-AOT jobs must be between 1 and 16");
    }
    const ReleasePlatform platform = for_target(toolchain.target_triple);
    const bool windows = is_windows(platform);
    if (toolchain.profile != platform.profile) {
        refuse("unsupported whole-AOT plugin profile: " + toolchain.profile);
    }

    // 2. Inputs and tools.
    const fs::path distribution =
        resolve_path(request.distribution_root.empty() ? distribution_root() : request.distribution_root);
    // These resolved paths are what gets read and hashed. The compiler and archiver are run under
    // separate, unresolved names, set below.
    const fs::path program = required_file(request.program_path, "structural AOT program");
    const fs::path selection = required_file(request.selection_path, "whole-AOT selection");
    const fs::path code = required_file(request.code_path, "title code image");
    const fs::path compiler = required_file(toolchain.compiler, "native C++ compiler");
    const fs::path archiver = required_file(toolchain.archiver, "native object archiver");
    const fs::path linker =
        required_file(compiler.parent_path() / (windows ? "lld-link.exe" : "ld.lld"), "native linker");
    const fs::path builder = required_file(distribution / BUILDER_IDENTITY, "whole-AOT builder identity");
    const fs::path support = required_file(toolchain.support_library, "whole-AOT support library");
    const fs::path json_root = resolve_path(expand_user(toolchain.nlohmann_include));
    if (std::error_code error; !fs::is_directory(json_root, error)) {
        refuse("nlohmann include root is not a directory: " + json_root.string());
    }
    // Tools run under the names they were given: clang-cl and llvm-lib take
    // their dialect from the name they are started under.
    const std::string compiler_command = fs::absolute(expand_user(toolchain.compiler)).string();
    const std::string archiver_command = fs::absolute(expand_user(toolchain.archiver)).string();

    // 3. Sysroot.
    std::optional<WindowsSysroot> sysroot;
    // A Windows build may still end up without a sysroot. Later steps therefore test the optional,
    // not the platform: without it there is no request cache, and the keys carry "host-discovery"
    // in its place.
    if (windows) {
        sysroot = compiler_sysroot(compiler_command, toolchain.sysroot, request.sysroot_contract);
    } else if (toolchain.sysroot || request.sysroot_contract) {
        refuse("Verified sysroots are only defined for Windows targets");
    }

    // 4. The wrapper and the generator.
    const fs::path runtime = distribution / RUNTIME_DIRECTORY;
    const fs::path a32 = distribution / A32_DIRECTORY;
    const fs::path wrapper = required_file(runtime / WRAPPER_NAME, "whole-AOT plugin wrapper");
    const fs::path generator = required_file(a32 / "whole_aot_cpp.cpp", "whole-AOT generator");
    const fs::path optimizer = required_file(a32 / "whole_aot_optimization_ir.cpp", "whole-AOT optimization model");

    // 5. Generation key. The tools' digests, needed for the request key and
    // the toolchain identity, are computed on another thread meanwhile (and
    // during generation); a failure to read a tool surfaces where its digest
    // is first used.
    auto tool_digests = std::async(std::launch::async, [=] {
        std::vector<std::string> digests;
        // This order fixes the indices used with tool(): 0 compiler, 1 archiver, 2 linker, 3
        // builder, 4 support library. Insert new files at the end or renumber the uses.
        for (const fs::path& file : {compiler, archiver, linker, builder, support}) {
            digests.push_back(sha256_file(file));
        }
        return digests;
    });
    std::optional<std::vector<std::string>> tools;
    const auto tool = [&](std::size_t index) -> const std::string& {
        // A std::future gives its result only once, so the first call stores the digests and later
        // calls read the stored copy. The returned references stay valid because the vector is not
        // changed after that.
        if (!tools) {
            tools = tool_digests.get();
        }
        return (*tools)[index];
    };
    const std::string program_sha256 = sha256_file(program);
    const std::string code_sha256 = sha256_file(code);
    // Holds what determines the generated sources. The shard count belongs to it, so 8 and 16
    // shards get separate directories; the number of jobs is left out, so changing it reuses the
    // same directory.
    const std::string generation_key = identity_digest({{"program", program_sha256},
                                                        {"selection", sha256_file(selection)},
                                                        {"code", code_sha256},
                                                        {"generator", sha256_file(generator)},
                                                        {"optimizer", sha256_file(optimizer)},
                                                        {"shards", std::to_string(request.shard_count)},
                                                        {"strategy", WHOLE_AOT_SHARD_STRATEGY}});
    const fs::path cache_root = resolve_path(expand_user(request.cache_root));
    const fs::path generated = cache_root / "generated" / generation_key;
    const std::string plugin_name(platform.title_module);

    // 6. Request cache, with a sysroot only.
    json request_key;
    // Without a sysroot the request key stays JSON null and this path stays empty. Later code
    // tests for exactly that, with is_string() and empty(), and the manifest then stores the null.
    fs::path request_record;
    if (sysroot) {
        // Everything here can be computed without generating or compiling, which is what makes the
        // early hit possible. Digest 3, the builder, is not listed because the "vornak" group
        // below selects that file by name.
        Records records{{"generation", generation_key},
                        {"sysroot", sysroot->identity},
                        {"target", toolchain.target_triple},
                        {"profile", toolchain.profile},
                        {"builder-version", TOOL_VERSION},
                        {"compiler", tool(0)},
                        {"archiver", tool(1)},
                        {"linker", tool(2)},
                        {"support", tool(4)},
                        {"wrapper", sha256_file(wrapper)}};
        add_group(records, "a32", a32, [](const fs::path& path) {
            return path.extension() == ".cpp" || has_header_suffix(path);
        });
        // Only headers are taken from this directory; the wrapper source is already a record of
        // its own above.
        add_group(records, "runtime", runtime, has_header_suffix);
        add_group(records, "vornak", builder.parent_path(), [](const fs::path& path) {
            return path.filename() == "whole_aot_plugin_backend" || path.extension() == ".sha256";
        });
        add_group(records, "json", json_root, has_header_suffix);
        request_key = identity_digest(records);
        request_record = cache_root / "requests" / (request_key.get<std::string>() + ".json");
        // A hit needs the record, an intact plugin and a manifest naming the same request key. If
        // the record is absent, the plugin was never published or the request key differs, control
        // falls through to the full path; a damaged record or entry is refused instead.
        if (const auto cached = requested_plugin(request_record, request_key)) {
            const fs::path entry = cache_root / "plugins" / *cached;
            if (const auto manifest = validate_plugin(entry / plugin_name, entry / MANIFEST_NAME, *cached);
                manifest && manifest->value("request_key", json()) == request_key) {
                tidy_entry(entry, request_record);
                ordered_json result = result_of(*manifest);
                // Replaces the "built" that the manifest recorded when the plugin was made.
                result["status"] = "reused";
                result["early_cache_hit"] = true;
                // Keeps the count of the original build, since objects_compiled is set to zero
                // next: this call compiled nothing. If the build compiled 12 objects, the result
                // shows 12 here and 0 there.
                result["cached_build_objects_compiled"] = manifest->value("objects_compiled", json());
                result["objects_compiled"] = 0;
                result["objects_reused"] = 0;
                result["plugin"] = (entry / plugin_name).string();
                result["generated_directory"] = generated.string();
                result["elapsed_seconds"] = elapsed();
                return result;
            }
        }
    }

    // 7-8. Generation and the archive, under the generation lock.
    fs::create_directories(generated);
    ordered_json generation;
    ObjectCacheResult archive;
    {
        // Declared outside the try so that the lock outlives it and covers the generation and the
        // archive build. The narrow try also keeps a system_error from those later steps from
        // being reported as an active generation.
        CacheLock lock;
        try {
            lock = acquire_cache_lock(generated / ".generation.lock");
        } catch (const std::system_error&) {
            refuse("whole-AOT generation is already active: " + generated.string());
        }
        aot_fault_point("plugin-generation-locked");
        try {
            // The generator's write temporaries that a killed generation left.
            remove_dead_write_temporaries(generated, ".");
            generation = kelvo::generate(program, selection, code, generated, request.shard_count,
                                         WHOLE_AOT_SHARD_STRATEGY);
            ObjectCacheRequest objects;
            objects.generated_directory = generated;
            objects.repo_root = distribution;
            objects.nlohmann_include = json_root;
            // Lies beside the generation directories, not inside one, so builds with different
            // generation keys share one object cache.
            objects.cache_root = cache_root / "native-objects";
            objects.toolchain = {compiler_command, archiver_command, toolchain.target_triple, toolchain.profile,
                                 toolchain.sysroot};
            objects.jobs = request.jobs;
            objects.runner = request.runner;
            objects.sysroot_contract = sysroot;
            // The handlers below go from specific to general: refusals and timeouts pass through
            // unchanged so that callers can tell them apart, and other standard exceptions become
            // a refusal with the original message attached.
            archive = build_generated_cpp_archive(objects);
        } catch (const WholeAotPluginError&) {
            throw;
        } catch (const ProcessTimeout&) {
            throw;
        } catch (const std::exception& failure) {
            refuse("whole-AOT code generation failed: " + failure_message(failure));
        }
    }
    aot_fault_point("plugin-archive-built");

    // 9. Toolchain identity and plugin cache key.
    const fs::path archive_path = required_file(archive.archive, "whole-AOT archive");
    // These files enter the plugin's key by content. The last one is written by the generation
    // above, so the list can be checked only now.
    std::vector<fs::path> headers = {wrapper,
                                     runtime / "velmora_title_aot_abi.h",
                                     runtime / "velmora_title_whole_aot_abi.h",
                                     runtime / "kelvo_native_whole_aot_runtime.h",
                                     a32 / "kelvo_aot_architectural_state.h",
                                     a32 / "kelvo_native_a32_vfp_ops.h",
                                     generated / GENERATED_HEADER};
    for (fs::path& header : headers) {
        // The name is copied first because the label must outlive the assignment that replaces the
        // element with its resolved path.
        const std::string name = header.filename().string();
        header = required_file(header, name.c_str());
    }
    const std::string toolchain_sha256 = identity_digest({{"compiler", tool(0)},
                                                          {"archiver", tool(1)},
                                                          {"linker", tool(2)},
                                                          {"builder", tool(3)},
                                                          {"support", tool(4)},
                                                          {"target", toolchain.target_triple},
                                                          {"profile", toolchain.profile},
                                                          {"sysroot", sysroot ? sysroot->identity : "host-discovery"}});
    // The archive's digest makes this key depend on the compiled code itself, so it is known only
    // after the archive step. The separate request key exists to reach the same entry without that
    // work.
    Records key_records{{"generation", generation_key},
                        {"archive", archive.archive_sha256},
                        {"toolchain", toolchain_sha256},
                        {"request", request_key.is_string() ? request_key.get<std::string>() : "host-discovery"}};
    for (const fs::path& header : headers) {
        // The file name alone labels the record, so the distribution's location stays out of the
        // key. The names in the list differ from one another, and a new header should keep it that
        // way.
        key_records.emplace_back("dependency:" + header.filename().string(), sha256_file(header));
    }
    const std::string cache_key = identity_digest(key_records);
    const std::string translator_sha256 =
        identity_digest({{"generation", generation_key}, {"toolchain", toolchain_sha256}});
    const fs::path entry = cache_root / "plugins" / cache_key;
    const fs::path plugin = entry / plugin_name;
    const fs::path manifest_path = entry / MANIFEST_NAME;

    // The request record is written under the entry's build lock only.
    const auto record = [&] {
        // Builds without a sysroot have a null key and write no record.
        if (request_key.is_string()) {
            record_request(request_record, request_key, cache_key);
        }
    };
    const auto reused = [&](const json& manifest) {
        ordered_json result = result_of(manifest);
        result["status"] = "reused";
        result["cached_build_objects_compiled"] = manifest.value("objects_compiled", json());
        // Unlike an early hit, this path has run the archive step, so the counts are those of the
        // present call. A plugin built from 12 fresh objects and found again with all of them
        // cached reports 0 compiled and 12 reused.
        result["objects_compiled"] = archive.objects_compiled;
        result["objects_reused"] = archive.objects_reused;
        result["plugin"] = plugin.string();
        result["generated_directory"] = generated.string();
        result["elapsed_seconds"] = elapsed();
        return result;
    };

    // 10. A finished plugin is returned before any lock.
    if (const auto manifest = validate_plugin(plugin, manifest_path, cache_key)) {
        // Also writes a request record that an earlier build did not get to. If another process
        // holds the lock this is skipped, and the plugin is returned all the same.
        tidy_entry(entry, request_record, record);
        return reused(*manifest);
    }

    // 11. The entry's build lock; validated again under it.
    fs::create_directories(entry);
    const fs::path lock_path = entry / ".build.lock";
    // Has function scope, so the lock is held through linking, publishing and the writing of the
    // request record.
    CacheLock lock;
    try {
        lock = acquire_cache_lock(lock_path);
    } catch (const std::system_error&) {
        refuse("whole-AOT plugin build is already active: " + lock_path.string());
    }
    aot_fault_point("plugin-lock-taken");
    remove_dead_build_files(entry, request_record);
    // Another process may have published the entry between the first check and the taking of the
    // lock; without this second look the plugin would be linked again.
    if (const auto manifest = validate_plugin(plugin, manifest_path, cache_key)) {
        // The lock is already held, so the record is written directly. A failure here reaches the
        // caller, whereas tidy_entry swallows it.
        record();
        return reused(*manifest);
    }

    // 12. Wrapper compile and link in a directory of the link's own.
    const ScopedDirectory link(entry, LINK_PREFIX);
    const fs::path wrapper_object = link.path() / (windows ? "wrapper.obj" : "wrapper.o");
    const fs::path linked = link.path() / plugin_name;
    // Both commands start with these arguments, so the wrapper is compiled and linked for the same
    // target and against the same sysroot.
    std::vector<std::string> leading = cxx_driver_arguments(toolchain.target_triple);
    if (sysroot) {
        leading = joined(std::move(leading), sysroot->arguments());
    }
    std::vector<std::string> includes;
    // The directories are searched in this order, so the generated header's directory comes before
    // the runtime ones.
    for (const fs::path& directory : {generated, runtime, a32, a32 / "upstream"}) {
        includes.push_back((windows ? "/I" : "-I") + directory.string());
    }
    std::vector<std::string> compile{compiler_command};
    std::vector<std::string> link_command{compiler_command};
    if (windows) {
        // /fp:strict keeps the compiler from rearranging floating-point work, /MT links the C++
        // runtime statically so that the plugin needs no separate runtime DLL, and /Brepro leaves
        // out build times so that equal inputs can give equal bytes.
        compile = joined(joined(joined(std::move(compile), leading),
                                {"/nologo", "/TP", "/EHsc", "/O2", "/Ob2", "/DNDEBUG", "/std:c++20", "/MT", "/bigobj",
                                 "/fp:strict", "/w", "/Zc:preprocessor", "/Brepro", "/DNOMINMAX",
                                 "/DKELVO_NATIVE_GENERATED_WHOLE_AOT=1"}),
                         includes);
        compile = joined(std::move(compile), {"/c", "/Fo" + wrapper_object.string(), wrapper.string()});
        // What follows "/link" goes to the linker, so driver options such as /LD and -fuse-ld=lld
        // have to stand before it.
        link_command = joined(joined(std::move(link_command), leading),
                              {"/nologo", "/LD", "/MT", "/Fe" + linked.string(), wrapper_object.string(),
                               archive_path.string(), support.string(), "-fuse-ld=lld", "/link", "/NOIMPLIB",
                               "/OPT:REF", "/OPT:ICF", "/INCREMENTAL:NO", "/Brepro"});
    } else {
        // The shared library needs -fPIC. Hidden visibility means that a symbol is exported only
        // where the source marks it so, and -ffp-model=strict is the counterpart of /fp:strict
        // above.
        compile = joined(joined(joined(std::move(compile), leading),
                                {"-x", "c++", "-std=c++20", "-O2", "-DNDEBUG", "-fPIC", "-fvisibility=hidden",
                                 "-ffp-model=strict", "-w", "-DNOMINMAX", "-DKELVO_NATIVE_GENERATED_WHOLE_AOT=1"}),
                         includes);
        compile = joined(std::move(compile), {"-c", "-o", wrapper_object.string(), wrapper.string()});
        // The object comes before the archives that resolve its symbols. --no-undefined turns a
        // missing symbol into a link error instead of a failure at load time, --exclude-libs,ALL
        // keeps archive symbols out of the exports, and the sha1 build id is computed from the
        // output, not drawn at random.
        link_command = joined(joined(std::move(link_command), leading),
                              {"-shared", "-fuse-ld=lld", "-flto=thin", "-static-libstdc++", "-static-libgcc",
                               "-Wl,--gc-sections", "-Wl,--icf=all", "-Wl,-Bsymbolic", "-Wl,--exclude-libs,ALL",
                               "-Wl,--no-undefined", "-Wl,--build-id=sha1", "-o", linked.string(),
                               wrapper_object.string(), archive_path.string(), support.string()});
    }
    run_step(request.runner, compile, link.path(), "compiling the whole-AOT plugin wrapper");
    run_step(request.runner, link_command, link.path(), "linking the private whole-AOT plugin");
    // A zero status alone is not taken as proof of output: the file itself must be there before it
    // is hashed and published.
    if (!fs::is_regular_file(fs::symlink_status(linked))) {
        refuse("whole-AOT linker produced no title plugin");
    }
    aot_fault_point("plugin-linked");

    // 13. The manifest first, then the plugin by one rename, then the
    // request record: a kill between the two leaves a manifest without its
    // plugin, which counts as never published.
    json manifest{{"format", WHOLE_AOT_PLUGIN_FORMAT},
                  {"status", "built"},
                  {"backend", WHOLE_AOT_PLUGIN_BACKEND},
                  {"profile", toolchain.profile},
                  {"target", toolchain.target_triple},
                  {"cache_key", cache_key},
                  {"toolchain_identity_sha256", toolchain_sha256},
                  {"translator_identity_sha256", translator_sha256},
                  {"program_sha256", program_sha256},
                  {"code_sha256", code_sha256},
                  {"plugin_sha256", sha256_file(linked)},
                  {"plugin_bytes", fs::file_size(linked)},
                  {"functions", generation.value("functions", ordered_json::array()).size()},
                  {"shards", request.shard_count},
                  {"objects_compiled", archive.objects_compiled},
                  {"objects_reused", archive.objects_reused},
                  {"archive_cache_key", archive.archive_cache_key},
                  {"request_key", request_key}};
    // The digest and size in the manifest were taken from the file in the link directory. The
    // rename below does not alter its bytes, so validate_plugin later finds the same values.
    write_record(manifest_path, manifest, "plugin-manifest-writing");
    aot_fault_point("plugin-manifest-written");
    // No plugin exists under this name here, since the check under the lock found none. From this
    // moment other calls can return the entry.
    fs::rename(linked, plugin);
    aot_fault_point("plugin-published");
    // Comes last so that the record points to a plugin already in place. If the process dies
    // before this line, a later call finds the plugin by its cache key and writes the record then.
    record();

    // 14. Built.
    ordered_json result = result_of(manifest);
    result["plugin"] = plugin.string();
    result["generated_directory"] = generated.string();
    result["elapsed_seconds"] = elapsed();
    return result;
}

}  // namespace vornak::aot
