#include "entry/command_line.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <CLI/CLI.hpp>

#include "entry/defaults.h"
#include "content/module_packaging.h"
#include "content/prepared_content.h"
#include "entry/doctor.h"
#include "entry/input_commands.h"
#include "entry/output.h"
#include "foundation/errors.h"
#include "install/path_migration.h"

namespace vornak::entry {

namespace fs = std::filesystem;

namespace {

using Action = std::function<ordered_json()>;

// A subcommand whose operation is not part of this build yet.
[[noreturn]] void not_built(const std::string& subcommand, const std::string& missing) {
    throw VornakError(subcommand + " is not available in this build: " + missing + " is not built yet");
}

// A path option whose value is passed on as given; absent when not given.
struct OptionalPath {
    std::string value;
    CLI::Option* option = nullptr;
    std::optional<fs::path> get() const {
        return option->count() > 0 ? std::optional<fs::path>(value) : std::nullopt;
    }
};

CLI::Option* required_path(CLI::App& command, const std::string& name, std::string& value,
                           const std::string& help = "") {
    return command.add_option(name, value, help)->required();
}

CLI::Option* default_path(CLI::App& command, const std::string& name, std::string& value, const fs::path& fallback,
                          const std::string& help = "") {
    value = fallback.string();
    return command.add_option(name, value, help)->capture_default_str();
}

void optional_path(CLI::App& command, const std::string& name, OptionalPath& value, const std::string& help = "") {
    value.option = command.add_option(name, value.value, help);
}

void add_input_options(CLI::App& command, InputOptions& options, const DefaultLocations& defaults) {
    command.add_option("--recipe", options.recipe, "id of the revision recipe")->required();
    default_path(command, "--recipes", options.recipes, defaults.recipe_document, "recipe document");
    required_path(command, "--code", options.code, "decompressed ExeFS code");
    required_path(command, "--exheader", options.exheader, "ExHeader");
    required_path(command, "--romfs", options.romfs, "RomFS image");
    command.add_option("--rerozavaz-archive", options.rerozavaz_archive,
                       "optional RerOzavaz mod archive, verified against the recipe");
    default_path(command, "--output-root", options.output_root, defaults.output_root,
                 "root of prepared titles and of the hash cache");
    command.add_flag("--rehash", options.rehash, "ignore the local file-identity hash cache")->disable_flag_override();
}

// Every option value lives here for the duration of one run.
struct Line {
    CLI::App app{PROGRAM_DESCRIPTION, "VelmoraVornak"};
    std::vector<std::pair<CLI::App*, Action>> actions;
    std::vector<std::shared_ptr<void>> storage;

    template <typename Options>
    Options& keep() {
        auto options = std::make_shared<Options>();
        storage.push_back(options);
        return *options;
    }

    void add(CLI::App* command, Action action) { actions.emplace_back(command, std::move(action)); }
};

void add_verify_toolchain(Line& line) {
    struct Options {
        std::string compiler, archiver, support, include, sysroot, output;
    };
    auto& o = line.keep<Options>();
    CLI::App* command = line.app.add_subcommand("verify-toolchain", "Compile and execute the synthetic native ABI probe");
    required_path(*command, "--compiler", o.compiler);
    required_path(*command, "--archiver", o.archiver);
    required_path(*command, "--support", o.support);
    required_path(*command, "--include", o.include);
    required_path(*command, "--sysroot", o.sysroot);
    required_path(*command, "--output", o.output);
    line.add(command, [] () -> ordered_json { not_built("verify-toolchain", "the whole-AOT toolchain validation"); });
}

void add_migrate_paths(Line& line) {
    struct Options {
        std::string installation, prepared_directory, data_root;
    };
    auto& o = line.keep<Options>();
    CLI::App* command = line.app.add_subcommand(
        "migrate-paths", "make installed paths portable without recompiling or modifying saves");
    required_path(*command, "--installation", o.installation);
    required_path(*command, "--prepared-directory", o.prepared_directory);
    required_path(*command, "--data-root", o.data_root);
    line.add(command, [&o] {
        return install::migrate_installation(o.installation, o.prepared_directory, o.data_root);
    });
}

void add_verify(Line& line, const DefaultLocations& defaults) {
    auto& o = line.keep<InputOptions>();
    CLI::App* command = line.app.add_subcommand("verify", "verify private inputs");
    add_input_options(*command, o, defaults);
    line.add(command, [&o] { return run_verify(o); });
}

void add_prepare(Line& line, const DefaultLocations& defaults) {
    auto& o = line.keep<InputOptions>();
    CLI::App* command = line.app.add_subcommand("prepare", "verify inputs and create a private content index");
    add_input_options(*command, o, defaults);
    line.add(command, [&o] { return run_prepare(o); });
}

void add_package_module(Line& line, const DefaultLocations& defaults) {
    struct Options {
        std::string prepared_directory, native_image, target_triple, translator_identity, active_title_state;
        OptionalPath title_aot_image;
    };
    auto& o = line.keep<Options>();
    CLI::App* command =
        line.app.add_subcommand("package-module", "package a locally generated private title module");
    required_path(*command, "--prepared-directory", o.prepared_directory);
    required_path(*command, "--native-image", o.native_image);
    optional_path(*command, "--title-aot-image", o.title_aot_image);
    command->add_option("--target-triple", o.target_triple)->required();
    command->add_option("--translator-identity", o.translator_identity)->required();
    default_path(*command, "--active-title-state", o.active_title_state, defaults.active_title_state_path,
                 "publish this verified module as the title used by Velmora");
    line.add(command, [&o] {
        return content::package_private_module({o.prepared_directory, o.native_image, o.title_aot_image.get(),
                                                 o.target_triple, o.translator_identity,
                                                 fs::path(o.active_title_state)});
    });
}

void add_activate(Line& line, const DefaultLocations& defaults) {
    struct Options {
        std::string prepared_directory, active_title_state;
    };
    auto& o = line.keep<Options>();
    CLI::App* command = line.app.add_subcommand("activate", "select an already prepared private title for play");
    required_path(*command, "--prepared-directory", o.prepared_directory);
    default_path(*command, "--active-title-state", o.active_title_state, defaults.active_title_state_path);
    line.add(command, [&o] { return content::activate_prepared_title(o.prepared_directory, o.active_title_state); });
}

void add_prepare_aot_ir(Line& line, const DefaultLocations& defaults) {
    struct Options {
        std::string prepared_directory, cache_root;
        OptionalPath seed_program;
    };
    auto& o = line.keep<Options>();
    CLI::App* command = line.app.add_subcommand("prepare-aot-ir",
                                                "prepare the verified structural whole-AOT IR from private inputs");
    required_path(*command, "--prepared-directory", o.prepared_directory);
    default_path(*command, "--cache-root", o.cache_root, defaults.translation_cache_root);
    optional_path(*command, "--seed-program", o.seed_program,
                  "reuse a local structural IR only after a complete product audit");
    line.add(command, [] () -> ordered_json { not_built("prepare-aot-ir", "structural IR preparation"); });
}

void add_build_aot_fallback(Line& line, const DefaultLocations& defaults) {
    struct Options {
        std::string prepared_directory, generated_directory, llvm_root, nlohmann_include, cache_root;
        int jobs = 4;
    };
    auto& o = line.keep<Options>();
    CLI::App* command = line.app.add_subcommand(
        "build-aot-fallback", "build the audited generated-C++ development fallback incrementally");
    required_path(*command, "--prepared-directory", o.prepared_directory);
    required_path(*command, "--generated-directory", o.generated_directory);
    required_path(*command, "--llvm-root", o.llvm_root);
    required_path(*command, "--nlohmann-include", o.nlohmann_include);
    default_path(*command, "--cache-root", o.cache_root, defaults.translation_cache_root / "native-objects");
    command->add_option("--jobs", o.jobs)->capture_default_str();
    line.add(command, [] () -> ordered_json { not_built("build-aot-fallback", "the generated C++ object cache"); });
}

void add_build_aot(Line& line, const DefaultLocations& defaults) {
    struct Options {
        std::string prepared_directory, llc, linker, cache_root;
        int shards = 128;
        int jobs = 8;
    };
    auto& o = line.keep<Options>();
    CLI::App* command =
        line.app.add_subcommand("build-aot", "compile verified structural IR to a private AOT plugin");
    required_path(*command, "--prepared-directory", o.prepared_directory);
    default_path(*command, "--llc", o.llc, defaults.support_path("llc.exe"));
    default_path(*command, "--linker", o.linker, defaults.support_path("lld-link.exe"));
    default_path(*command, "--cache-root", o.cache_root, defaults.translation_cache_root / "direct-aot");
    command->add_option("--shards", o.shards)->capture_default_str();
    command->add_option("--jobs", o.jobs)->capture_default_str();
    line.add(command, [] () -> ordered_json { not_built("build-aot", "the direct LLVM backend"); });
}

void add_build_title(Line& line, const DefaultLocations& defaults) {
    struct Options {
        std::string prepared_directory, native_image, compiler, archiver, support_library, nlohmann_include,
            cache_root, target_triple, active_title_state, runtime_plugin, launch_profile, data_root;
        OptionalPath seed_program, sysroot;
        int shards = 256;
        int jobs = 8;
    };
    auto& o = line.keep<Options>();
    const ReleasePlatform& platform = defaults.platform;
    CLI::App* command = line.app.add_subcommand("build-title", "compile, package, and activate a prepared private title");
    required_path(*command, "--prepared-directory", o.prepared_directory);
    default_path(*command, "--native-image", o.native_image,
                 defaults.support_path(fs::path(std::string(platform.native_module)).filename().string()));
    default_path(*command, "--compiler", o.compiler, defaults.support_path(platform.compiler));
    default_path(*command, "--archiver", o.archiver, defaults.support_path(platform.archiver));
    default_path(*command, "--support-library", o.support_library, defaults.support_path(platform.support_library));
    default_path(*command, "--nlohmann-include", o.nlohmann_include, defaults.include_path);
    default_path(*command, "--cache-root", o.cache_root, defaults.translation_cache_root);
    optional_path(*command, "--seed-program", o.seed_program);
    command->add_option("--shards", o.shards)->capture_default_str();
    command->add_option("--jobs", o.jobs)->capture_default_str();
    optional_path(*command, "--sysroot", o.sysroot, "Use a verified private Windows sysroot instead of host discovery");
    o.target_triple = std::string(platform.target);
    command->add_option("--target-triple", o.target_triple)->capture_default_str();
    default_path(*command, "--active-title-state", o.active_title_state, defaults.active_title_state_path);
    default_path(*command, "--runtime-plugin", o.runtime_plugin, defaults.runtime_plugin_path);
    default_path(*command, "--launch-profile", o.launch_profile, defaults.runtime_launch_profile_path);
    default_path(*command, "--data-root", o.data_root, defaults.data_root());
    line.add(command, [] () -> ordered_json { not_built("build-title", "private title builds"); });
}

void add_doctor(Line& line, const DefaultLocations& defaults) {
    struct Options {
        std::string recipes;
        bool inventory = false;
    };
    auto& o = line.keep<Options>();
    CLI::App* command = line.app.add_subcommand("doctor", "report Vornak capabilities");
    default_path(*command, "--recipes", o.recipes, defaults.recipe_document);
    command->add_flag("--inventory", o.inventory, "List bundled components without claiming a working toolchain")
        ->disable_flag_override();
    line.add(command, [&o, defaults] { return doctor_report(o.recipes, o.inventory, defaults); });
}

}  // namespace

int run_command_line(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    // Host-dependent defaults are computed before anything is parsed, so an
    // unsupported host or sandbox stops every subcommand here.
    const DefaultLocations defaults = default_locations();

    Line line;
    line.app.require_subcommand(1);
    line.app.failure_message(CLI::FailureMessage::help);
    add_verify_toolchain(line);
    add_migrate_paths(line);
    add_verify(line, defaults);
    add_prepare(line, defaults);
    add_package_module(line, defaults);
    add_activate(line, defaults);
    add_prepare_aot_ir(line, defaults);
    add_build_aot_fallback(line, defaults);
    add_build_aot(line, defaults);
    add_build_title(line, defaults);
    add_doctor(line, defaults);

    try {
        // CLI11 takes a vector of arguments in reverse order.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        line.app.parse(reversed);
    } catch (const CLI::CallForHelp& help) {
        return line.app.exit(help, out, err);
    } catch (const CLI::CallForAllHelp& help) {
        return line.app.exit(help, out, err);
    } catch (const CLI::ParseError& complaint) {
        line.app.exit(complaint, err, err);
        return 2;
    }

    for (const auto& [command, action] : line.actions) {
        if (!command->parsed()) {
            continue;
        }
        try {
            print_result(out, action());
            return 0;
        } catch (const VornakError& failure) {
            print_error(out, failure.what());
        } catch (const ValueError& failure) {
            print_error(out, failure.what());
        } catch (const std::system_error& failure) {
            print_error(out, failure.what());
        }
        return 1;
    }
    return 2;  // require_subcommand(1) makes this unreachable
}

}  // namespace vornak::entry
