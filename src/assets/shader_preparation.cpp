/*
 * Turns a title record's shader contract into files on disk by validating it, running helper tools
 * and publishing only output that passes its checks. The seed path hashes the contract, recipe and
 * artifact digests into a directory name, reuses what lies there if it still verifies, and
 * otherwise builds in a stage directory, publishes the pack and writes the receipt last. The
 * renderer path has no such reuse test: it runs its compiler on each call that finds one in the
 * contract and turns the usual failures into a receipt. Both share the contract checks, the tool
 * runner and the data root's shader-seeds folder.
 */
#include "assets/shader_preparation.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "assets/renderer_jobs.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/native_process.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "foundation/text.h"

namespace vornak::assets {

namespace fs = std::filesystem;

namespace {

constexpr const char* UNSUPPORTED_CONTRACT = "Unsupported shader preparation contract";

// The closing NUL belongs to the signature: all eight bytes are compared with memcmp, so this is
// not a C string to be measured with strlen.
constexpr std::array<char, 8> PACK_MAGIC = {'K', 'V', 'P', 'S', 'A', 'O', 'T', '\0'};
constexpr std::uint32_t PACK_VERSION = 1;
constexpr std::size_t TOOL_OUTPUT_TAIL_CHARACTERS = 4000;
constexpr std::string_view MODE_PORTABLE_PACK = "portable_pack";
constexpr std::string_view MODE_CITRA_TRANSFERABLE = "citra_transferable";
constexpr std::string_view MODE_SOURCE_INVENTORIES = "source_inventories";
// The accepted name is handed to the importer unchanged as its --dialect argument, so a new entry
// here also needs an importer that understands it.
constexpr std::array<std::string_view, 2> DIALECTS = {"citra-legacy-v1", "azahar-v1"};

[[noreturn]] void unsupported_contract() {
    throw ValueError(UNSUPPORTED_CONTRACT);
}

// Runs a catalogued tool in the package directory with the helper
// environment; a non-zero exit fails with the tail of its output and a
// time-out passes on as ProcessTimeout.
void run_tool(const fs::path& package, const fs::path& executable, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{executable.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    options.working_directory = package;
    options.environment = native_helper_environment(executable);
    options.text = true;
#ifdef _WIN32
    options.creation_flags = 0x08000000;  // CREATE_NO_WINDOW
#endif
    const CompletedProcess completed =
        run_native(command, true, SHADER_TOOL_TIMEOUT_SECONDS, std::move(options));
    if (completed.exit_status != 0) {
        // Standard error is preferred; standard output is quoted only when the tool left standard
        // error empty.
        throw ValueError("Shader preparation failed: " +
                         last_characters(completed.err.empty() ? completed.out : completed.err, TOOL_OUTPUT_TAIL_CHARACTERS));
    }
}

std::uint32_t read_u32(const char* bytes) {
    // Little-endian whatever the host's byte order. Each byte passes through unsigned char first,
    // because a plain char of 0x80 or more may be negative and would spread ones over the higher
    // bytes. The bytes 18 00 00 00 (hex) give 24.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3])) << 24;
}

// The contract's file records under a key: none when absent, a list otherwise.
std::vector<json> record_list(const json& contract, const char* key) {
    const auto found = contract.find(key);
    if (found == contract.end() || found->is_null()) {
        return {};
    }
    // A present value of the wrong type is refused rather than read as empty, so a malformed list
    // cannot silently drop inputs from the build and from the seed identity.
    if (!found->is_array()) {
        unsupported_contract();
    }
    return std::vector<json>(found->begin(), found->end());
}

// For mandatory records: unlike record_list, an absent or null key is refused. The result refers
// into the contract, which must outlive it.
const json& record_at(const json& contract, const char* key) {
    const auto found = contract.find(key);
    if (found == contract.end() || !found->is_object()) {
        unsupported_contract();
    }
    return *found;
}

// Keeps the order of the records. That order reaches both the tools' command lines and the list of
// hashes in the seed identity, so sorting here would change the seed keys.
std::vector<Artifact> checked_artifacts(const fs::path& package, const std::vector<json>& records) {
    std::vector<Artifact> artifacts;
    for (const json& record : records) {
        artifacts.push_back(checked_artifact(package, record, UNSUPPORTED_CONTRACT));
    }
    return artifacts;
}

// JSON with sorted keys, ", " and ": " separators and ASCII escapes.
void spaced_json(const json& value, std::string& out) {
    // Recursion adds the spaces that the library's compact dump leaves out: {"a":[1,2]} becomes
    // {"a": [1, 2]}. The text is hashed into the seed key, so a change of even one space moves
    // every object or array that contains a separator to another key.
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {  // json keeps its keys sorted
            out += first ? "" : ", ";
            first = false;
            // Wrapping the key as a JSON string gives it the same quoting and ASCII escaping as
            // string values.
            out += json(key).dump(-1, ' ', true);
            out += ": ";
            spaced_json(item, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            out += i == 0 ? "" : ", ";
            spaced_json(value[i], out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', true);
    }
}

// Copies the pack to its place atomically and gives the digest of the bytes
// written.
std::string publish_pack(const fs::path& source, const fs::path& target) {
    std::ifstream input = open_input_file(source);
    AtomicFile output(target);
    Sha256 digest;
    std::vector<char> buffer(HASH_CHUNK_BYTES);
    // The last read usually comes up short and sets the end and fail flags, yet gcount still
    // reports what arrived. Those bytes are hashed and written before the loop condition sees the
    // flags; the zero count covers a file that ends exactly on a chunk boundary.
    while (input) {
        input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto count = static_cast<std::size_t>(input.gcount());
        if (count == 0) {
            break;
        }
        const std::string_view chunk(buffer.data(), count);
        digest.update(chunk);
        output.write(chunk);
    }
    // Reaching the end also leaves the stream in a failed state, so only bad() tells a real read
    // error from a normal finish. It must be tested before the commit, or a truncated copy would
    // take the target's name.
    if (input.bad()) {
        throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read " + source.string());
    }
    output.commit();
    return digest.hex_digest();
}

// Whether the seed directory holds a complete seed of this identity.
bool reusable_seed(const fs::path& seed, const json& identity, std::int64_t schema) {
    const fs::path receipt_path = seed / "preparation.json";
    const fs::path pack = seed / "portable.kvps";
    // Both files are needed: a pack without a receipt is what remains when a run stops between
    // publishing and recording.
    if (!is_file(receipt_path) || !is_file(pack)) {
        return false;
    }
    try {
        const json receipt = load_json_object(receipt_path);
        const auto recorded_identity = receipt.find("identity");
        const auto recorded_digest = receipt.find("pack_sha256");
        // The tests run left to right, so the pack is hashed only once the identity matches and a
        // digest string exists. The identity is compared in full even though the directory name is
        // derived from it. The header check reports by throwing, hence the comma expression that
        // turns a normal return into true.
        return recorded_identity != receipt.end() && *recorded_identity == identity &&
               recorded_digest != receipt.end() && recorded_digest->is_string() &&
               recorded_digest->get<std::string>() == sha256_file(pack) &&
               (checked_pack_header(pack, schema), true);
    } catch (const ValueError&) {
        return false;
    } catch (const std::system_error&) {
        return false;
    }
}

// Accepts a renderer result only if its numbers agree with each other and it names the requested
// cache. The caller passes cache_directory already resolved, since only the reported path is
// resolved here before the comparison.
void complete_renderer_result(const json& result, const fs::path& cache_directory) {
    auto check = [&] {
        // The object test comes first because value() works only on objects. A missing field reads
        // as null and so fails its comparison.
        if (!result.is_object() || result.value("format", json()) != RENDERER_PREPARATION_FORMAT ||
            result.value("game_booted", json()) != json(false)) {
            return false;
        }
        std::array<std::int64_t, 3> counts{};
        constexpr std::array<const char*, 3> COUNT_KEYS = {"modules", "hits", "compiled"};
        for (std::size_t i = 0; i < COUNT_KEYS.size(); ++i) {
            const auto count = json_integer(result.value(COUNT_KEYS[i], json()));
            if (!count || *count < 0) {
                return false;
            }
            counts[i] = *count;
        }
        const auto [modules, hits, compiled] = counts;
        // Every module must be accounted for as either a hit or a fresh compilation: 10 modules
        // with 7 hits and 3 compiled pass, 10 with 7 and 2 do not.
        if (modules <= 0 || modules > RENDERER_MAX_MODULES || hits + compiled != modules) {
            return false;
        }
        // Both counters must be present and zero; an absent one gives no integer and is refused
        // like a non-zero one.
        for (const char* key : {"compile_failed", "write_failed"}) {
            if (json_integer(result.value(key, json())) != std::optional<std::int64_t>(0)) {
                return false;
            }
        }
        // Each compiled module must also have been written: with 3 compiled, a count of 2 writes
        // means that the cache is incomplete.
        if (json_integer(result.value("writes", json())) != std::optional<std::int64_t>(compiled)) {
            return false;
        }
        const json directory = result.value("cache_directory", json());
        return directory.is_string() && !directory.get<std::string>().empty() &&
               resolve_path(fs::path(directory.get<std::string>())) == cache_directory;
    };
    if (!check()) {
        throw ValueError("Renderer shader preparation did not persist the requested cache");
    }
}

}  // namespace

std::uint32_t checked_pack_header(const fs::path& pack, std::int64_t schema) {
    // The size is bounded before anything is read, and is used again below to test the module
    // count against the real length of the file.
    const std::uint64_t size = fs::file_size(pack);
    if (size < PACK_HEADER_BYTES || size > PACK_MAX_BYTES) {
        throw ValueError("Invalid portable shader pack size");
    }
    std::ifstream input = open_input_file(pack);
    std::array<char, PACK_HEADER_BYTES> header{};
    if (!input.read(header.data(), header.size())) {
        throw ValueError("Invalid portable shader pack size");
    }
    // The header is the 8-byte magic followed by four 32-bit fields at offsets 8, 12, 16 and 20,
    // which fill the 24 bytes exactly.
    const std::uint32_t version = read_u32(header.data() + 8);
    const std::uint32_t pack_schema = read_u32(header.data() + 12);
    const std::uint32_t modules = read_u32(header.data() + 16);
    const std::uint32_t reserved = read_u32(header.data() + 20);
    // The schema is widened to 64 bits, so a contract value beyond 32 bits cannot match by
    // truncation. The length test is also 64-bit arithmetic and cannot wrap: 2 modules need at
    // least 24 + 56 * 2 = 136 bytes. It is a lower bound only; the modules themselves are not
    // parsed.
    if (std::memcmp(header.data(), PACK_MAGIC.data(), PACK_MAGIC.size()) != 0 || version != PACK_VERSION ||
        static_cast<std::int64_t>(pack_schema) != schema || modules == 0 || reserved != 0 ||
        PACK_HEADER_BYTES + PACK_MODULE_MIN_BYTES * modules > size) {
        throw ValueError("Portable shader pack has incompatible header/schema");
    }
    return modules;
}

std::string shader_seed_key(const json& identity) {
    std::string text;
    spaced_json(identity, text);
    return sha256_bytes(text);
}

// Everything up to the reuse test only reads and checks, so a refused contract leaves no seed
// directory behind. A failure in a later step leaves the directory without a matching receipt, and
// the next call prepares it again.
std::optional<fs::path> prepare_shader_seed(const fs::path& package_directory, const fs::path& given_data_root,
                                            const json& title_record, const StageReporter& report) {
    const auto found = title_record.find("shader_preparation");
    if (found == title_record.end() || found->is_null()) {
        return std::nullopt;
    }
    const json& contract = *found;
    if (!contract.is_object() || contract.value("format", json()) != SHADER_PREPARATION_FORMAT) {
        unsupported_contract();
    }
    const auto schema = json_integer(contract.value("descriptor_schema_version", json()));
    if (!schema || *schema <= 0) {
        throw ValueError("Shader preparation requires a descriptor schema");
    }
    // The tools run in the package directory: every path they get is absolute.
    const fs::path package = resolve_path(expand_user(package_directory));
    const fs::path data_root = resolve_path(expand_user(given_data_root));
    // A missing or non-string mode becomes an empty string, which matches no known mode and ends
    // in the refusal below.
    const json mode_value = contract.value("mode", json());
    const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : std::string();

    // The artifacts, checked and in identity order.
    std::optional<Artifact> ready_pack;
    std::optional<Artifact> importer;
    std::optional<Artifact> compiler;
    std::vector<Artifact> caches;
    std::vector<Artifact> inventories;
    std::vector<Artifact> dependencies;
    std::string dialect;
    if (mode == MODE_PORTABLE_PACK) {
        ready_pack = checked_artifact(package, record_at(contract, "pack"), UNSUPPORTED_CONTRACT);
        // Checked here for its exceptions alone; the module count is taken later, when the chosen
        // pack is checked before publishing.
        checked_pack_header(ready_pack->path, *schema);
    } else if (mode == MODE_CITRA_TRANSFERABLE || mode == MODE_SOURCE_INVENTORIES) {
        if (mode == MODE_CITRA_TRANSFERABLE) {
            const json dialect_value = contract.value("dialect", json());
            dialect = dialect_value.is_string() ? dialect_value.get<std::string>() : std::string();
            if (std::find(DIALECTS.begin(), DIALECTS.end(), dialect) == DIALECTS.end()) {
                throw ValueError("Shader cache requires an explicit Citra/Azahar dialect");
            }
            caches = checked_artifacts(package, record_list(contract, "caches"));
            if (caches.empty()) {
                throw ValueError("Shader preparation has no transferable inputs");
            }
            importer = checked_artifact(package, record_at(contract, "importer"), UNSUPPORTED_CONTRACT);
        }
        compiler = checked_artifact(package, record_at(contract, "compiler"), UNSUPPORTED_CONTRACT);
        inventories = checked_artifacts(package, record_list(contract, "inventories"));
        // Only this mode needs an inventory of its own. With transferable caches the imported file
        // already gives the compiler one, and listed inventories are extras.
        if (mode == MODE_SOURCE_INVENTORIES && inventories.empty()) {
            throw ValueError("Shader preparation has no source inventories");
        }
        dependencies = checked_artifacts(package, record_list(contract, "dependencies"));
    } else {
        throw ValueError("Unsupported shader preparation mode");
    }

    // The order is part of the identity: caches, importer, compiler, inventories, dependencies.
    // Rearranging the pushes would change the keys and leave existing seeds unused.
    json artifact_hashes = json::array();
    if (ready_pack) {
        artifact_hashes.push_back(ready_pack->sha256);
    } else {
        for (const Artifact& cache : caches) {
            artifact_hashes.push_back(cache.sha256);
        }
        if (importer) {
            artifact_hashes.push_back(importer->sha256);
        }
        // The compiler is set in both modes that reach this branch, so it can be dereferenced
        // without a test; the importer exists only for transferable caches.
        artifact_hashes.push_back(compiler->sha256);
        for (const std::vector<Artifact>* group : {&inventories, &dependencies}) {
            for (const Artifact& artifact : *group) {
                artifact_hashes.push_back(artifact.sha256);
            }
        }
    }
    // Whatever can alter the pack has to be in here, or an old seed would be reused for new
    // inputs. Dependencies never appear on a command line, so their hashes are the only trace of a
    // changed one. An absent recipe is recorded as null.
    const json identity = {{"contract", contract},
                           {"recipe", title_record.value("recipe", json())},
                           {"artifact_hashes", artifact_hashes}};
    const fs::path seed = data_root / "shader-seeds" / shader_seed_key(identity);
    const fs::path prepared = seed / "portable.kvps";

    if (reusable_seed(seed, identity, *schema)) {
        report(SHADER_STAGE, "Reusing prepared portable shaders...");
        return prepared;
    }

    fs::create_directories(seed);
    report(SHADER_STAGE, "Preparing portable shaders (no game recompilation)...");
    std::uint32_t modules = 0;
    std::string pack_sha256;
    {
        // The stage lives only for this block: tools write into it, and the pack must be copied
        // out before the closing brace.
        const ScopedDirectory stage(seed, STAGE_PREFIX);
        fs::path pack;
        if (ready_pack) {
            pack = ready_pack->path;
        } else {
            std::vector<fs::path> inventory_paths;
            if (importer) {
                const fs::path imported = stage.path() / "transferable.json";
                std::vector<std::string> arguments{"--dialect", dialect, "--output", imported.string()};
                for (const Artifact& cache : caches) {
                    arguments.insert(arguments.end(), {"--input", cache.path.string()});
                }
                run_tool(package, importer->path, arguments);
                const json output = load_json_object(imported);
                // A zero exit status is not enough: the importer must also state complete_import
                // as the boolean true. A missing flag or the number 1 counts as incomplete.
                const auto import = output.find("transferable_import");
                if (import == output.end() || !import->is_object() ||
                    import->value("complete_import", json()) != json(true)) {
                    throw ValueError("Transferable shader import was incomplete");
                }
                inventory_paths.push_back(imported);
            }
            for (const Artifact& inventory : inventories) {
                inventory_paths.push_back(inventory.path);
            }
            pack = stage.path() / "compiled.kvps";
            std::vector<std::string> arguments{"--pack", pack.string(), "--manifest",
                                               (stage.path() / "compile.json").string()};
            for (const fs::path& inventory : inventory_paths) {
                arguments.insert(arguments.end(), {"--inventory", inventory.string()});
            }
            run_tool(package, compiler->path, arguments);
            // Catches a compiler that exits with zero but writes no pack, before the header check
            // asks for the file's size.
            if (!is_file(pack)) {
                throw ValueError("Invalid portable shader pack size");
            }
        }
        // Ready and compiled packs meet here, so neither is published without passing the same
        // check against the contract's schema.
        modules = checked_pack_header(pack, *schema);
        // The pack goes first: a receipt only ever describes a complete pack.
        pack_sha256 = publish_pack(pack, prepared);
    }
    // Written last because it marks the seed as complete. If the run stops before this point,
    // reusable_seed finds either no receipt or one that must still match the new pack's digest.
    atomic_write_json(seed / "preparation.json", json{{"format", SHADER_PREPARATION_FORMAT},
                                                      {"identity", identity},
                                                      {"pack_sha256", pack_sha256},
                                                      {"modules", modules},
                                                      {"device_pipeline_prewarm", "not_performed"},
                                                      {"game_coverage_proven", false}});
    report(SHADER_STAGE, "Prepared " + std::to_string(modules) + " portable shader modules.");
    return prepared;
}

std::optional<json> prepare_renderer_shader_cache(const fs::path& package_directory, const fs::path& given_data_root,
                                                  const json& title_record, const fs::path& cache_directory,
                                                  const StageReporter& report) {
    // A dedicated renderer contract wins over the seed contract's compiler.
    const bool dedicated = title_record.contains("renderer_shader_preparation");
    const json contract =
        title_record.value(dedicated ? "renderer_shader_preparation" : "shader_preparation", json());
    if (contract.is_null()) {
        return std::nullopt;
    }
    if (!contract.is_object() ||
        contract.value("format", json()) != (dedicated ? RENDERER_COMPILER_FORMAT : SHADER_PREPARATION_FORMAT)) {
        unsupported_contract();
    }
    // A seed contract for a ready pack may name no compiler, which means there is no renderer work
    // and is no error. A compiler of any other wrong type is refused by record_at.
    if (contract.value("compiler", json()).is_null()) {
        return std::nullopt;
    }

    const fs::path package = resolve_path(expand_user(package_directory));
    const fs::path data_root = resolve_path(expand_user(given_data_root));
    // These checks stand outside the try block below, so a bad package file raises an error
    // instead of ending up in a receipt.
    const Artifact compiler = checked_artifact(package, record_at(contract, "compiler"), UNSUPPORTED_CONTRACT);
    const std::vector<Artifact> dependencies = checked_artifacts(package, record_list(contract, "dependencies"));
    const fs::path cache = resolve_path(expand_user(cache_directory));
    // A fixed folder, not one keyed by identity: each run replaces latest.json, whichever title it
    // was for.
    const fs::path preparation = data_root / "shader-seeds" / "renderer-preparation";
    fs::create_directories(preparation);
    report(SHADER_STAGE, "Preparing renderer pass shaders (no game boot)...");

    // The failure's text may quote outside bytes (a tool's report, a path).
    auto failed = [](const char* error) {
        return json{{"format", RENDERER_PREPARATION_FORMAT},
                    {"renderer_shader_preparation", "failed"},
                    {"error", decode_utf8_replacing(error)}};
    };
    json receipt;
    try {
        const ScopedDirectory stage(preparation, STAGE_PREFIX);
        const fs::path result_path = stage.path() / "result.json";
        run_tool(package, compiler.path,
                 {"--prepare-renderer-cache", cache.string(), "--manifest", result_path.string()});
        json result = load_json_object(result_path);
        complete_renderer_result(result, cache);
        // Added after the check, so a result carries the word complete only once its counts and
        // cache path were accepted.
        result["renderer_shader_preparation"] = "complete";
        receipt = std::move(result);
    } catch (const ValueError& error) {
        receipt = failed(error.what());
    } catch (const std::system_error& error) {
        receipt = failed(error.what());
    } catch (const ProcessTimeout& error) {
        receipt = failed(error.what());
    }

    // The hashes are added after both outcomes, so a failed receipt also tells which compiler and
    // dependencies were used.
    receipt["compiler_sha256"] = compiler.sha256;
    json dependency_hashes = json::array();
    for (const Artifact& dependency : dependencies) {
        dependency_hashes.push_back(dependency.sha256);
    }
    receipt["dependency_sha256"] = dependency_hashes;
    atomic_write_json(preparation / "latest.json", receipt);
    report(SHADER_STAGE, "Renderer shader preparation: " + receipt["renderer_shader_preparation"].get<std::string>());
    return receipt;
}

}  // namespace vornak::assets
