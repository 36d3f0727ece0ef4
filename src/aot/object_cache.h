// The generated C++ object cache: compiles the translation units of a
// generated directory into ThinLTO objects, one per unit, and collects them
// into a static archive. Objects and archives are content-addressed by the
// sources, their header dependencies, the toolchain and the compile
// arguments, so a rebuild compiles only the units whose identity changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "aot/compiler_policy.h"
#include "foundation/errors.h"
#include "foundation/json.h"

namespace vornak::aot {

inline constexpr const char* OBJECT_CACHE_FORMAT = "velmora_whole_aot_object_cache_v1";
inline constexpr const char* GENERATED_CPP_FORMAT = "kelvo_whole_aot_cpp_v1";
inline constexpr const char* OBJECT_CACHE_BACKEND = "generated_cpp_thinlto_fallback";
inline constexpr int DEFAULT_OBJECT_JOBS = 4;
inline constexpr int MAX_OBJECT_JOBS = 16;

// The object cache's refusals; part of the invalid-input family.
class WholeAotObjectError : public ValueError {
public:
    using ValueError::ValueError;
};

struct NativeToolchain {
    std::filesystem::path compiler;
    std::filesystem::path archiver;
    std::string target_triple = "x86_64-pc-windows-msvc";
    std::string profile = "x86_64-windows-thinlto-release-v1";
    std::optional<std::filesystem::path> sysroot;
};

struct DependencyFile {
    std::string role;  // relative name used in identities
    std::filesystem::path path;
};

struct GeneratedSource {
    std::string name;  // relative name in the generated directory
    std::filesystem::path path;
    std::string sha256;
};

// What a command run gives back.
struct CommandResult {
    std::int64_t status = 0;
    std::string out;
    std::string err;
};

// Runs an argument list in a working directory; may be called from several
// threads at once.
using CommandRunner =
    std::function<CommandResult(const std::vector<std::string>& command, const std::filesystem::path& directory)>;

// Starts the program directly (no shell) in its own process group, with the
// sysroot build environment when the command holds "/vctoolsdir".
CommandResult run_build_command(const std::vector<std::string>& command, const std::filesystem::path& directory);

struct ObjectCacheRequest {
    std::filesystem::path generated_directory;
    std::filesystem::path repo_root;  // the distribution root
    std::filesystem::path nlohmann_include;
    std::filesystem::path cache_root;
    NativeToolchain toolchain;
    int jobs = DEFAULT_OBJECT_JOBS;
    std::vector<DependencyFile> dependencies;  // empty: the default set
    CommandRunner runner = run_build_command;
    std::optional<WindowsSysroot> sysroot_contract;
    // The program each compile is handed to (compile_launcher.h); absent: the
    // environment names it; empty: none. Never part of a key.
    std::optional<std::string> compile_launcher;
    // The wrapper put between the launcher and the compiler
    // (compile_launcher.h); absent: the environment names it; empty: none.
    // Unused without a launcher; never part of a key.
    std::optional<std::string> compile_wrapper;
};

struct ObjectCacheResult {
    std::string status;  // "built" or "reused"
    std::string backend;
    std::filesystem::path archive;
    std::string archive_sha256;
    std::string archive_cache_key;
    std::string toolchain_identity_sha256;
    std::size_t sources = 0;
    std::size_t objects_compiled = 0;
    std::size_t objects_reused = 0;
    double elapsed_seconds = 0;

    ordered_json to_json() const;
};

ObjectCacheResult build_generated_cpp_archive(const ObjectCacheRequest& request);

// The headers every unit depends on, ordered by path.
std::vector<DependencyFile> default_dependency_files(const std::filesystem::path& repo_root,
                                                     const std::filesystem::path& generated_directory,
                                                     const std::filesystem::path& nlohmann_include);

std::string source_object_key(const std::string& unit_sha256, const std::string& dependency_identity,
                              const std::string& toolchain_identity, const std::vector<std::string>& compile_arguments);

// Runs worker(index) for every index below count on at most `jobs` threads,
// in order. After the first failure seen no new index starts; running ones
// are awaited and that failure is rethrown.
void run_bounded(const std::function<void(std::size_t)>& worker, std::size_t count, int jobs);

}  // namespace vornak::aot
