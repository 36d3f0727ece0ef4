/*
 * Creates, reloads and activates prepared directories, each holding a process manifest, a content
 * index and a state file. prepare_content derives the manifest, builds the index and state around
 * it, and either writes a new directory or proves that an existing one matches.
 * load_prepared_content is the way back in: it checks that the three documents agree and hashes
 * the inputs its caller names. activate_prepared_title builds on that loader and writes a small
 * record pointing at one title. The index holds the manifest's size and digest, so the manifest
 * text must be final before the index is made.
 */
#include "content/prepared_content.h"

#include <random>
#include <system_error>

#include "content/process_manifest.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/installation_context.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "foundation/version.h"

namespace vornak::content {

namespace fs = std::filesystem;

namespace {

// Goes into the state's module part, which reused_module_status does not compare, so changing the
// text leaves existing directories usable.
constexpr const char* MODULE_NOT_BUILT_REASON = "direct game.vlm code-generation backend is not implemented";

// The manifest's source fields of the three inputs, by kind.
constexpr std::pair<const char*, const char*> SOURCE_PATH_FIELDS[] = {
    {"code", "code_bin_path"},
    {"exheader", "exheader_path"},
    {"romfs", "romfs_image_path"},
};

std::string random_suffix() {
    static constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device device;
    // Both bounds are included, so 35 picks the final 'z'; a bound of 36 would reach the
    // terminating null.
    std::uniform_int_distribution<int> pick(0, 35);
    std::string text(12, '0');
    for (char& c : text) {
        c = DIGITS[pick(device)];
    }
    return text;
}

// The recipe id names a directory under the output root, so it must be one
// plain path component.
std::string directory_name_of(const json& recipe) {
    const json id = recipe.value("id", json());
    // For an id that is not a string the dump serves the error message alone: a missing id is
    // reported as null.
    const std::string text = id.is_string() ? id.get<std::string>() : id.dump();
    bool plain = id.is_string() && text != "." && text.find_first_of("/\\") == std::string::npos;
    if (plain) {
        try {
            // The name has to come back from normalisation unchanged. A name that normalisation
            // would alter is refused, not corrected, so the directory always bears the recipe's
            // exact id.
            plain = normalize_relative_path(text) == text;
        } catch (const ValueError&) {
            plain = false;
        }
    }
    if (!plain) {
        throw VornakError("revision recipe id cannot name a prepared directory: " + text);
    }
    return text;
}

// Where a prepared directory stores its paths.
struct PathStore {
    // One flag governs the path form throughout: references with a scope when true, the path's own
    // text without a scope when false. Mixing the forms would make the index differ from the one
    // already stored.
    bool portable;
    fs::path directory;
    InstallationContext context;

    // A descriptor of a verified input: path, bytes, sha256 and, in a
    // portable directory, path_scope.
    json descriptor(const VerifiedInput& input) const {
        json object = {{"path", path_text(input.path)}, {"bytes", input.bytes}, {"sha256", input.sha256}};
        if (portable) {
            object["path_scope"] = context.scope(input.path, directory);
        }
        return object;
    }

    std::string path_text(const fs::path& path) const {
        return portable ? context.reference(path, directory) : path.string();
    }
};

json load_existing(const fs::path& path) {
    try {
        return load_json_object(path);
    } catch (const std::exception& error) {
        // Any standard exception from loading becomes one error, so a missing file and malformed
        // JSON are reported alike.
        throw VornakError(std::string("existing Vornak output is incomplete: ") + error.what());
    }
}

// Writes the three documents into a hidden directory beside the target and
// renames it into place, so the prepared directory appears complete or not
// at all, even when the process dies half way. Gives false, leaving nothing
// behind, when another preparation of the same title renamed its directory
// into place first.
bool create_prepared_directory(const fs::path& directory, const std::string& manifest_text, const json& index,
                               const json& state) {
    fs::create_directories(directory.parent_path());
    // A sibling of the target shares its file system, which the final rename needs. The random
    // part separates preparations of the same title that run at once.
    const fs::path preparing =
        directory.parent_path() / (".preparing-" + directory.filename().string() + "-" + random_suffix());
    // False means the name is already taken. This stands outside the try block so that the cleanup
    // below cannot delete a directory that this call did not create.
    if (!fs::create_directory(preparing)) {
        throw fs::filesystem_error("cannot create directory", preparing,
                                   std::make_error_code(std::errc::file_exists));
    }
    try {
        atomic_write_bytes(preparing / PROCESS_MANIFEST_NAME, manifest_text);
        atomic_write_json(preparing / CONTENT_INDEX_NAME, index);
        atomic_write_json(preparing / STATE_NAME, state);
        // The three files are complete by now, and a target directory that already has contents
        // makes the rename fail instead of being merged or replaced.
        fs::rename(preparing, directory);
    } catch (const fs::filesystem_error&) {
        std::error_code ignored;
        fs::remove_all(preparing, ignored);
        // A rename refused because the directory now exists lost a race;
        // any other failure is the caller's.
        if (fs::exists(fs::symlink_status(directory, ignored))) {
            // The caller takes false as a cue to compare the winner's directory with its own
            // documents.
            return false;
        }
        throw;
    } catch (...) {
        // Failures other than file system errors are cleaned up the same way but never count as a
        // lost race.
        std::error_code ignored;
        fs::remove_all(preparing, ignored);
        throw;
    }
    return true;
}

// Checks that an existing prepared directory holds what this preparation
// would write and gives its module status. The manifest file must also be
// the very bytes the index records: every later stage checks its size and
// digest, so a manifest with the same values in another form could never be
// used again.
std::string reused_module_status(const fs::path& directory, const json& index, const json& manifest,
                                 const std::string& manifest_text, const json& state) {
    const json existing_index = load_existing(directory / CONTENT_INDEX_NAME);
    const json existing_state = load_existing(directory / STATE_NAME);
    const fs::path manifest_file = directory / PROCESS_MANIFEST_NAME;
    const json existing_manifest = load_existing(manifest_file);
    std::error_code error;
    // A failed size query sets the error code, which makes the comparison below false.
    const std::uintmax_t manifest_size = fs::file_size(manifest_file, error);
    // The cheap comparisons come first and the hash last, so the manifest file is read for hashing
    // only when values and size already agree. The index is compared whole, so a difference in any
    // of its entries, such as an added optional input, is a mismatch.
    bool same = existing_index == index && existing_manifest == manifest && !error &&
                manifest_size == manifest_text.size() &&
                sha256_file(manifest_file) == index["process_manifest"]["sha256"].get<std::string>();
    // What later stages recorded in the state (module, translation, runtime)
    // is not compared and stays as it is.
    for (const char* field : {"format", "recipe", "content_key", "content", "process"}) {
        // A field missing from the stored state reads as null and so differs. A name added to this
        // list must also be set in prepare_content's state, because indexing a const object by an
        // absent key is undefined. The tool version is not listed, so a new version alone does not
        // refuse the directory.
        same = same && existing_state.value(field, json()) == state[field];
    }
    if (!same) {
        throw VornakError("existing Vornak output does not match inputs: " + directory.string());
    }
    const json module = existing_state.value("module", json());
    const json status = module.is_object() ? module.value("status", json()) : json();
    // A module part that is missing or malformed gives "unknown" and does not fail the reuse.
    return status.is_string() ? status.get<std::string>() : "unknown";
}

}  // namespace

ordered_json prepare_content(const json& recipe, const VerifiedSources& inputs, const fs::path& output_root,
                             const ManifestBuilder& manifest_builder) {
    const std::string recipe_id = directory_name_of(recipe);
    const std::string key = content_key(recipe, inputs);
    const fs::path root = resolve_path(expand_user(output_root));
    // The key is part of the path, so inputs that give another key land in another directory
    // beside this one.
    const fs::path directory = root / recipe_id / key;

    json manifest;
    try {
        // A null builder selects build_manifest. Failures other than ValueError and system errors
        // pass through without the added context.
        manifest = manifest_builder ? manifest_builder(inputs.exheader.path, inputs.code.path, inputs.romfs.path)
                                    : build_manifest(inputs.exheader.path, inputs.code.path, inputs.romfs.path);
    } catch (const ValueError& error) {
        throw VornakError(std::string("cannot derive CTR process manifest: ") + error.what());
    } catch (const std::system_error& error) {
        throw VornakError(std::string("cannot derive CTR process manifest: ") + error.what());
    }
    // Runs before the source paths are rewritten below, so it sees them as the builder gave them.
    const std::vector<PhysicalMemoryRegion> regions = check_process_manifest(manifest, recipe, inputs);

    // New directories are portable; an existing one keeps its own form.
    std::error_code ignored;
    // Looking at the link itself makes a dangling symbolic link count as existing; following it
    // would report nothing there.
    const bool exists = fs::exists(fs::symlink_status(directory, ignored));
    json existing_index;
    if (exists) {
        existing_index = load_existing(directory / CONTENT_INDEX_NAME);
    }
    // An existing directory without the portable mode must be described with plain paths again, or
    // its index could not compare equal. References are worked out against the parent of the
    // output root.
    const PathStore store{!exists || existing_index.value("path_mode", json()) == PORTABLE_PATH_MODE, directory,
                          InstallationContext{root.parent_path()}};

    if (store.portable) {
        json scopes = json::object();
        for (const auto& [kind, field] : SOURCE_PATH_FIELDS) {
            const VerifiedInput& input = inputs.input(kind);
            // The paths change before the text below is produced, so the recorded size and digest
            // cover the rewritten manifest.
            manifest["source"][field] = store.path_text(input.path);
            scopes[field] = store.context.scope(input.path, directory);
        }
        manifest["source"]["source_path_scopes"] = scopes;
    }
    // The same string is measured, hashed and written out, so the index describes the exact bytes
    // of the file.
    const std::string manifest_text = canonical_json_text(manifest);

    json regions_json = json::array();
    for (const PhysicalMemoryRegion& region : regions) {
        regions_json.push_back(json(region.to_json()));
    }
    json optional_inputs = json::object();
    // Without an archive the object stays empty, but optional_inputs itself is still written to
    // the index.
    if (inputs.rerozavaz_archive) {
        optional_inputs[std::string(REROZAVAZ_ARCHIVE_KIND)] = store.descriptor(*inputs.rerozavaz_archive);
    }
    json index = {
        {"format", CONTENT_INDEX_FORMAT},
        {"private_local_artifact", true},
        {"redistributable", false},
        {"recipe", recipe_id},
        {"content_key", key},
        {"inputs",
         {{"code", store.descriptor(inputs.code)},
          {"exheader", store.descriptor(inputs.exheader)},
          {"romfs", store.descriptor(inputs.romfs)}}},
        {"optional_inputs", optional_inputs},
        {"process_manifest",
         {{"path", store.portable ? std::string(PROCESS_MANIFEST_NAME) : (directory / PROCESS_MANIFEST_NAME).string()},
          {"bytes", manifest_text.size()},
          {"sha256", sha256_bytes(manifest_text)}}},
        {"physical_memory_regions", regions_json},
    };
    if (store.portable) {
        // Left out entirely in the other form; the lookup above then reads null and selects plain
        // paths the next time as well.
        index["path_mode"] = PORTABLE_PATH_MODE;
    }
    // The starting state of a new directory. For an existing one it serves as the expectation for
    // the compared fields and is not written.
    const json state = {
        {"format", STATE_FORMAT},
        {"tool_version", TOOL_VERSION},
        {"recipe", recipe_id},
        {"content_key", key},
        {"content", {{"status", "ready"}, {"index", CONTENT_INDEX_NAME}}},
        {"process", {{"status", "ready"}, {"manifest", PROCESS_MANIFEST_NAME}}},
        {"module", {{"status", "not_built"}, {"reason", MODULE_NOT_BUILT_REASON}}},
        {"pipelines", {{"status", "not_built"}}},
    };

    // A directory that exists, or that another preparation of the same title
    // renamed into place while this one wrote its own, is reused when it
    // matches.
    const bool prepared = !exists && create_prepared_directory(directory, manifest_text, index, state);
    // Also reached after a lost race: two runs may both find no directory, one renames its own
    // into place, and the other gets false and checks the winner's files here.
    const std::string module_status =
        prepared ? "not_built" : reused_module_status(directory, index, manifest, manifest_text, state);
    ordered_json result = ordered_json::object();
    result["status"] = prepared ? "prepared" : "reused";
    result["directory"] = directory.string();
    result["content_index"] = (directory / CONTENT_INDEX_NAME).string();
    result["process_manifest"] = (directory / PROCESS_MANIFEST_NAME).string();
    result["module_status"] = module_status;
    return result;
}

// Checks run from the cheap to the costly: documents, format, agreement, manifest, then the named
// inputs. A null known means that each named input whose size matches is read and hashed.
PreparedVornakContent load_prepared_content(const fs::path& given, const std::vector<std::string>& required_inputs,
                                            const HashCache* known) {
    const fs::path directory = resolve_path(expand_user(given));
    std::error_code ignored;
    if (!fs::is_directory(directory, ignored)) {
        throw VornakError("prepared directory is invalid: " + directory.string());
    }
    PreparedVornakContent content;
    content.directory = directory;
    try {
        content.index = load_json_object(directory / CONTENT_INDEX_NAME);
        content.state = load_json_object(directory / STATE_NAME);
    } catch (const std::exception& error) {
        throw VornakError(std::string("prepared Vornak output is incomplete: ") + error.what());
    }
    const json& index = content.index;
    const json& state = content.state;

    // A missing key reads as null and fails its comparison. The flags must be real booleans, since
    // a JSON number 1 does not equal true.
    if (index.value("format", json()) != CONTENT_INDEX_FORMAT || index.value("private_local_artifact", json()) != true ||
        index.value("redistributable", json()) != false || state.value("format", json()) != STATE_FORMAT) {
        throw VornakError("prepared Vornak output has an unsupported format");
    }
    const auto ready = [&](const char* key) {
        const json part = state.value(key, json());
        return part.is_object() && part.value("status", json()) == "ready";
    };
    // The contains tests must come first, because indexing a const object by an absent key is
    // undefined.
    if (!state.contains("recipe") || !index.contains("recipe") || state["recipe"] != index["recipe"] ||
        !state.contains("content_key") || !index.contains("content_key") ||
        state["content_key"] != index["content_key"] || !ready("content") || !ready("process")) {
        throw VornakError("Vornak state does not match its prepared content");
    }
    const json manifest_record = index.value("process_manifest", json());
    const json descriptors = index.value("inputs", json());
    if (!manifest_record.is_object() || !descriptors.is_object()) {
        throw VornakError("content.vlp is missing process or input metadata");
    }

    const json manifest_path = manifest_record.value("path", json());
    const fs::path manifest_file = directory / PROCESS_MANIFEST_NAME;
    // The recorded path has to resolve to the manifest inside this directory. From here on
    // manifest_file is used, so the recorded text never chooses which file is read.
    if (!manifest_path.is_string() ||
        resolve_reference(manifest_path.get<std::string>(), directory) != resolve_path(manifest_file)) {
        throw VornakError("content.vlp process manifest escapes its prepared directory");
    }
    std::uintmax_t manifest_size = 0;
    std::string manifest_digest;
    try {
        manifest_size = fs::file_size(manifest_file);
        manifest_digest = sha256_file(manifest_file);
    } catch (const std::exception& error) {
        throw VornakError(std::string("cannot verify process manifest: ") + error.what());
    }
    const json expected_digest = manifest_record.value("sha256", json());
    // The size may be stored signed or unsigned; json_size_equals takes both. The recorded digest
    // is lowered before the comparison, so capitals in it are accepted.
    if (!json_size_equals(manifest_record.value("bytes", json()), manifest_size) || !expected_digest.is_string() ||
        ascii_lower(expected_digest.get<std::string>()) != manifest_digest) {
        throw VornakError("process manifest changed after content preparation");
    }

    // Required inputs are hashed in full, never through the cache file: they
    // may have changed in any way since preparation. Only a digest this run
    // took itself, of a file that still has the stamp it had then, spares
    // reading the file again.
    for (const std::string& kind : required_inputs) {
        // Looked up among the main inputs alone, so naming an optional input here ends in the
        // missing metadata error.
        const json descriptor = descriptors.value(kind, json());
        if (!descriptor.is_object() || !descriptor.value("path", json()).is_string()) {
            throw VornakError("content.vlp is missing " + kind + " input metadata");
        }
        const fs::path file = resolve_reference(descriptor["path"].get<std::string>(), directory);
        std::uintmax_t size = 0;
        // An empty digest stands for "not verified". If 4096 bytes were recorded and the file now
        // has 4097, it is not hashed, the digest stays empty, and the test below reports a change.
        std::string digest;
        bool regular = false;
        try {
            regular = fs::is_regular_file(file);
            size = fs::file_size(file);
            const json bytes = descriptor.value("bytes", json());
            if (regular && json_size_equals(bytes, size)) {
                const std::optional<std::string> remembered = known ? known->known_digest(file) : std::nullopt;
                digest = remembered ? *remembered : sha256_file(file);
            }
        } catch (const std::exception& error) {
            throw VornakError("cannot verify prepared " + kind + " input: " + error.what());
        }
        const json expected = descriptor.value("sha256", json());
        if (digest.empty() || !expected.is_string() || ascii_lower(expected.get<std::string>()) != digest) {
            throw VornakError(kind + " input changed after content preparation");
        }
        // Just the inputs the caller named are entered, so a caller must require a kind before
        // looking it up in the result.
        content.inputs[kind] = VerifiedInput{kind, file, size, digest};
    }
    return content;
}

ordered_json activate_prepared_title(const fs::path& directory, const fs::path& active_title_state) {
    // Reads the state from disk, so a module recorded moments earlier has to be written before
    // this call.
    const PreparedVornakContent content = load_prepared_content(directory, {});
    const json module = content.state.value("module", json());
    if (!module.is_object() || module.value("status", json()) != "ready") {
        throw VornakError("only a title with a verified private module can be active");
    }

    const fs::path record_path = resolve_path(expand_user(active_title_state));
    const fs::path record_directory = record_path.parent_path();
    // The record's own directory is the base, so the title's location is expressed from where the
    // record lies.
    const InstallationContext context{record_directory};
    const json record = {
        {"format", ACTIVE_TITLE_FORMAT},
        {"directory", context.reference(content.directory, record_directory)},
        {"directory_scope", context.scope(content.directory, record_directory)},
        {"recipe", content.index["recipe"]},
        {"content_key", content.index["content_key"]},
        {"module_sha256", module.value("sha256", json())},
    };
    // Comes after the checks above, so a refused title leaves no new directory behind.
    fs::create_directories(record_directory);
    atomic_write_json_if_changed(record_path, record);

    ordered_json result = ordered_json::object();
    result["status"] = "active";
    result["active_title"] = record_path.string();
    // This list sets the order of the keys in the result. Each name must exist in the record,
    // which is const and cannot supply a missing key.
    for (const char* key : {"format", "directory", "directory_scope", "recipe", "content_key", "module_sha256"}) {
        result[key] = ordered_json(record[key]);
    }
    return result;
}

}  // namespace vornak::content
