/*
 * Parses the command line with CLI11 and runs the one subcommand it names. Each add_ function
 * registers a subcommand on a Line: it binds options to strings the Line keeps alive, and stores
 * an action that later converts those strings and calls the code that does the work.
 * run_command_line registers them all, refuses malformed lines, lets CLI11 parse, expands the
 * chosen command's paths in place and only then calls its action. The action's JSON result, or the
 * error it failed with, goes to the output stream. Exit status 0 means success or help, 1 a failed
 * action and 2 a line that could not be parsed.
 */
#include "entry/command_line.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <CLI/CLI.hpp>

#include "entry/defaults.h"
#include "content/build_orchestration.h"
#include "content/module_packaging.h"
#include "content/prepared_content.h"
#include "entry/doctor.h"
#include "entry/input_commands.h"
#include "entry/output.h"
#include "entry/toolchain_commands.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "entry/terminal_progress.h"
#include "install/path_migration.h"
#include "install/title_build.h"

namespace vornak::entry {

namespace fs = std::filesystem;

namespace {

using Action = std::function<ordered_json()>;

constexpr int STDERR_DESCRIPTOR = 2;

// Subcommands that may run for minutes: on a terminal they draw their
// progress on the error stream.
constexpr std::string_view LONG_SUBCOMMANDS[] = {"verify-toolchain", "prepare-aot-ir", "build-aot-fallback",
                                                 "build-aot", "build-title"};

bool long_running(const CLI::App& app) {
    // Matches the registered name exactly, so renaming a subcommand without changing the list
    // above would silently cost it its progress display.
    return std::find(std::begin(LONG_SUBCOMMANDS), std::end(LONG_SUBCOMMANDS), app.get_name()) !=
           std::end(LONG_SUBCOMMANDS);
}

// One subcommand: its parser, its action and every path option it has, so
// that the paths are expanded and checked before the action runs.
struct Command {
    // Points to a parser that the Line's CLI::App owns.
    CLI::App* app = nullptr;
    Action action;
    // Points at the same strings the action reads, so expanding a path here changes what the
    // action sees.
    std::vector<std::string*> paths;
};

// A path option whose value is passed on as given; absent when not given.
struct OptionalPath {
    std::string value;
    // Null until optional_path() binds the option; get() must not be called before that.
    CLI::Option* option = nullptr;
    std::optional<fs::path> get() const {
        // Decides by whether the option was on the line, not by whether the text is empty.
        return option->count() > 0 ? std::optional<fs::path>(path_from_utf8(value)) : std::nullopt;
    }
};

CLI::Option* required_path(Command& command, const std::string& name, std::string& value,
                           const std::string& help = "") {
    // Both this list and CLI11 keep the address of value, so it must outlive the parse and the
    // action; strings held by Line::keep() do.
    command.paths.push_back(&value);
    return command.app->add_option(name, value, help)->required();
}

CLI::Option* default_path(Command& command, const std::string& name, std::string& value, const fs::path& fallback,
                          const std::string& help = "") {
    // The fallback is stored before the option is added, because capture_default_str() takes the
    // current value as the default shown in the help. The string is also listed as a path, so a
    // default goes through the same expansion and check as a value from the line.
    value = path_text(fallback);
    command.paths.push_back(&value);
    return command.app->add_option(name, value, help)->capture_default_str();
}

void optional_path(Command& command, const std::string& name, OptionalPath& value, const std::string& help = "") {
    // When the option is not given, the string stays empty and the path expansion skips it.
    command.paths.push_back(&value.value);
    value.option = command.app->add_option(name, value.value, help);
}

// A flag takes no value: "--rehash=true" is refused like any other value
// (see refuse_malformed_line).
void flag(Command& command, const std::string& name, bool& value, const std::string& help) {
    command.app->add_flag(name, value, help);
}

// CLI11 alone reads "010" as octal and takes "0x10": the text is checked
// here and handed on in its plain decimal form.
const CLI::Validator DECIMAL_INTEGER(
    [](std::string& text) -> std::string {
        // "010" comes out as 10 and is handed on as "10", which can no longer be read as octal.
        // "0x10" is refused, as the number ends at the x, and so is "+5", as a plus sign is not
        // accepted. "-3" passes: the sign and range of the value are not judged here.
        const std::optional<int> value = decimal_integer(text);
        if (!value) {
            return "not a decimal integer: " + quoted_utf8(text);
        }
        text = std::to_string(*value);
        // An empty string tells CLI11 that the value is valid.
        return {};
    },
    "", "DECIMAL_INTEGER");

void integer_option(Command& command, const std::string& name, int& value) {
    // transform() lets the validator rewrite the text before CLI11 converts it to an int; a plain
    // check would not hand on the rewritten form.
    command.app->add_option(name, value)->transform(DECIMAL_INTEGER)->capture_default_str();
}

// The input options of verify and prepare as given on the line.
struct InputTexts {
    std::string recipe, recipes, code, exheader, romfs, output_root;
    OptionalPath rerozavaz_archive;
    bool rehash = false;

    InputOptions options() const {
        // Filled by position, so the order must follow the members of InputOptions. Several
        // neighbours are paths, and swapping two of them would still compile.
        return {recipe,
                path_from_utf8(recipes),
                path_from_utf8(code),
                path_from_utf8(exheader),
                path_from_utf8(romfs),
                rerozavaz_archive.get(),
                path_from_utf8(output_root),
                rehash};
    }
};

void add_input_options(Command& command, InputTexts& options, const DefaultLocations& defaults) {
    // The recipe is an id and not a path, so it stays out of the path list and a leading "~" in it
    // would not be expanded.
    command.app->add_option("--recipe", options.recipe, "id of the revision recipe")->required();
    default_path(command, "--recipes", options.recipes, defaults.recipe_document, "recipe document");
    required_path(command, "--code", options.code, "decompressed ExeFS code");
    required_path(command, "--exheader", options.exheader, "ExHeader");
    required_path(command, "--romfs", options.romfs, "RomFS image");
    optional_path(command, "--rerozavaz-archive", options.rerozavaz_archive,
                  "optional RerOzavaz mod archive, verified against the recipe");
    default_path(command, "--output-root", options.output_root, defaults.output_root,
                 "root of prepared titles and of the hash cache");
    flag(command, "--rehash", options.rehash, "ignore the local file-identity hash cache");
}

// Every option value lives here for the duration of one run.
struct Line {
    CLI::App app{PROGRAM_DESCRIPTION, "VelmoraVornak"};
    // Held by pointer, so the reference returned by add() stays valid when the vector grows with
    // later subcommands.
    std::vector<std::unique_ptr<Command>> commands;
    // Holds option structs of unrelated local types. A shared_ptr<void> made from a typed one
    // remembers how to destroy the real type.
    std::vector<std::shared_ptr<void>> storage;

    template <typename Options>
    Options& keep() {
        // The struct is value-initialised, so its strings start empty and its numbers take their
        // member defaults. The returned reference stays valid as long as the Line, even when
        // storage reallocates.
        auto options = std::make_shared<Options>();
        storage.push_back(options);
        return *options;
    }

    Command& add(const std::string& name, const std::string& description) {
        commands.push_back(std::make_unique<Command>());
        // The App belongs to the parent app; the command only refers to it.
        commands.back()->app = app.add_subcommand(name, description);
        return *commands.back();
    }
};

void add_verify_toolchain(Line& line, const DefaultLocations& defaults) {
    struct Options {
        std::string compiler, archiver, support, include, output;
        OptionalPath sysroot;
    };
    auto& o = line.keep<Options>();
    // Taken once and used twice: for the defaults shown in the help, and for the sysroot when none
    // is given.
    const ToolchainOptions fallback = default_toolchain_options(defaults);
    Command& command = line.add("verify-toolchain", "Compile and execute the synthetic native ABI probe");
    default_path(command, "--compiler", o.compiler, fallback.compiler);
    default_path(command, "--archiver", o.archiver, fallback.archiver);
    default_path(command, "--support", o.support, fallback.support);
    default_path(command, "--include", o.include, fallback.include);
    optional_path(command, "--sysroot", o.sysroot);
    default_path(command, "--output", o.output, fallback.output);
    // The options are captured by reference because the Line keeps them, while fallback is a local
    // of this function and has to be copied.
    command.action = [&o, fallback] {
        const std::optional<fs::path> sysroot = o.sysroot.get();
        // A sysroot from the line wins; otherwise the default one is used, which may itself be
        // absent. It is not bound as a default path, so the help shows no default for it.
        return run_verify_toolchain({path_from_utf8(o.compiler), path_from_utf8(o.archiver), path_from_utf8(o.support),
                                     path_from_utf8(o.include), sysroot ? sysroot : fallback.sysroot,
                                     path_from_utf8(o.output)});
    };
}

void add_migrate_paths(Line& line) {
    struct Options {
        std::string installation, prepared_directory, data_root;
    };
    auto& o = line.keep<Options>();
    Command& command =
        line.add("migrate-paths", "make installed paths portable without recompiling or modifying saves");
    // All three paths are required: the migration has no default installation to fall back on.
    required_path(command, "--installation", o.installation);
    required_path(command, "--prepared-directory", o.prepared_directory);
    required_path(command, "--data-root", o.data_root);
    command.action = [&o] {
        return install::migrate_installation(path_from_utf8(o.installation), path_from_utf8(o.prepared_directory),
                                             path_from_utf8(o.data_root));
    };
}

void add_verify(Line& line, const DefaultLocations& defaults) {
    auto& o = line.keep<InputTexts>();
    Command& command = line.add("verify", "verify private inputs");
    add_input_options(command, o, defaults);
    // The texts are converted when the action runs and not here, since at this point nothing has
    // been parsed and the paths are not yet expanded.
    command.action = [&o] { return run_verify(o.options()); };
}

void add_prepare(Line& line, const DefaultLocations& defaults) {
    auto& o = line.keep<InputTexts>();
    Command& command = line.add("prepare", "verify inputs and create a private content index");
    add_input_options(command, o, defaults);
    // Shares its options with verify, but in a struct of its own, so the two subcommands never
    // write to the same values.
    command.action = [&o] { return run_prepare(o.options()); };
}

void add_package_module(Line& line, const DefaultLocations& defaults) {
    struct Options {
        std::string prepared_directory, native_image, target_triple, translator_identity, active_title_state;
        OptionalPath title_aot_image;
    };
    auto& o = line.keep<Options>();
    Command& command = line.add("package-module", "package a locally generated private title module");
    required_path(command, "--prepared-directory", o.prepared_directory);
    required_path(command, "--native-image", o.native_image);
    optional_path(command, "--title-aot-image", o.title_aot_image);
    // The triple and the identity are plain text and are handed on exactly as given, without path
    // expansion.
    command.app->add_option("--target-triple", o.target_triple)->required();
    command.app->add_option("--translator-identity", o.translator_identity)->required();
    // Publishing is part of this command: without the option, the module is recorded in the
    // default state file.
    default_path(command, "--active-title-state", o.active_title_state, defaults.active_title_state_path,
                 "publish this verified module as the title used by Velmora");
    command.action = [&o] {
        return content::package_private_module({path_from_utf8(o.prepared_directory), path_from_utf8(o.native_image),
                                                 o.title_aot_image.get(), o.target_triple, o.translator_identity,
                                                 path_from_utf8(o.active_title_state)});
    };
}

void add_activate(Line& line, const DefaultLocations& defaults) {
    struct Options {
        std::string prepared_directory, active_title_state;
    };
    auto& o = line.keep<Options>();
    Command& command = line.add("activate", "select an already prepared private title for play");
    required_path(command, "--prepared-directory", o.prepared_directory);
    default_path(command, "--active-title-state", o.active_title_state, defaults.active_title_state_path);
    // Works on a title that is already prepared, so it needs just the directory and the state file
    // to write the choice to.
    command.action = [&o] {
        return content::activate_prepared_title(path_from_utf8(o.prepared_directory),
                                                path_from_utf8(o.active_title_state));
    };
}

void add_prepare_aot_ir(Line& line, const DefaultLocations& defaults) {
    struct Options {
        std::string prepared_directory, cache_root;
        OptionalPath seed_program;
    };
    auto& o = line.keep<Options>();
    Command& command =
        line.add("prepare-aot-ir", "prepare the verified structural whole-AOT IR from private inputs");
    required_path(command, "--prepared-directory", o.prepared_directory);
    default_path(command, "--cache-root", o.cache_root, defaults.translation_cache_root);
    optional_path(command, "--seed-program", o.seed_program,
                  "reuse a local structural IR only after a complete product audit");
    command.action = [&o] {
        // A seed program that was not given arrives as an empty optional, not as an empty path.
        return content::prepare_private_aot_ir(
            {path_from_utf8(o.prepared_directory), path_from_utf8(o.cache_root), o.seed_program.get(), std::nullopt});
    };
}

void add_build_aot_fallback(Line& line, const DefaultLocations& defaults) {
    struct Options {
        std::string prepared_directory, generated_directory, llvm_root, nlohmann_include, cache_root;
        int jobs = 4;
    };
    auto& o = line.keep<Options>();
    Command& command =
        line.add("build-aot-fallback", "build the audited generated-C++ development fallback incrementally");
    required_path(command, "--prepared-directory", o.prepared_directory);
    required_path(command, "--generated-directory", o.generated_directory);
    required_path(command, "--llvm-root", o.llvm_root);
    required_path(command, "--nlohmann-include", o.nlohmann_include);
    // A subfolder of the translation cache; build-aot takes "direct-aot" beside it, so by default
    // the two keep their files apart.
    default_path(command, "--cache-root", o.cache_root, defaults.translation_cache_root / "native-objects");
    integer_option(command, "--jobs", o.jobs);
    command.action = [&o] {
        content::AotFallbackStageRequest request;
        request.prepared_directory = path_from_utf8(o.prepared_directory);
        request.generated_directory = path_from_utf8(o.generated_directory);
        request.llvm_root = path_from_utf8(o.llvm_root);
        request.nlohmann_include = path_from_utf8(o.nlohmann_include);
        request.cache_root = path_from_utf8(o.cache_root);
        // The job count is passed on as parsed; zero and negative numbers are not refused in this
        // function.
        request.jobs = o.jobs;
        return content::build_private_aot_fallback(request);
    };
}

void add_build_aot(Line& line, const DefaultLocations& defaults) {
    struct Options {
        std::string prepared_directory, llc, linker, cache_root;
        int shards = 128;
        int jobs = 8;
    };
    auto& o = line.keep<Options>();
    Command& command = line.add("build-aot", "compile verified structural IR to a private AOT plugin");
    required_path(command, "--prepared-directory", o.prepared_directory);
    default_path(command, "--llc", o.llc, defaults.support_path("llc.exe"));
    default_path(command, "--linker", o.linker, defaults.support_path("lld-link.exe"));
    default_path(command, "--cache-root", o.cache_root, defaults.translation_cache_root / "direct-aot");
    integer_option(command, "--shards", o.shards);
    integer_option(command, "--jobs", o.jobs);
    command.action = [&o] {
        // Filled by position: the shard count comes before the job count, and both are int, so the
        // compiler would not notice them swapped.
        return content::build_private_direct_aot({path_from_utf8(o.prepared_directory), path_from_utf8(o.llc),
                                                  path_from_utf8(o.linker), path_from_utf8(o.cache_root), o.shards,
                                                  o.jobs, std::nullopt});
    };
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
    Command& command = line.add("build-title", "compile, package, and activate a prepared private title");
    required_path(command, "--prepared-directory", o.prepared_directory);
    default_path(command, "--native-image", o.native_image,
                 defaults.support_path(path_text(fs::path(std::string(platform.native_module)).filename())));
    default_path(command, "--compiler", o.compiler, defaults.support_path(platform.compiler));
    default_path(command, "--archiver", o.archiver, defaults.support_path(platform.archiver));
    default_path(command, "--support-library", o.support_library, defaults.support_path(platform.support_library));
    default_path(command, "--nlohmann-include", o.nlohmann_include, defaults.include_path);
    default_path(command, "--cache-root", o.cache_root, defaults.translation_cache_root);
    optional_path(command, "--seed-program", o.seed_program);
    integer_option(command, "--shards", o.shards);
    integer_option(command, "--jobs", o.jobs);
    optional_path(command, "--sysroot", o.sysroot, "Use a verified private Windows sysroot instead of host discovery");
    // Set before the option is added, so that the help shows the platform's own target as the
    // default. It goes through add_option directly because it is not a path.
    o.target_triple = std::string(platform.target);
    command.app->add_option("--target-triple", o.target_triple)->capture_default_str();
    default_path(command, "--active-title-state", o.active_title_state, defaults.active_title_state_path);
    default_path(command, "--runtime-plugin", o.runtime_plugin, defaults.runtime_plugin_path);
    default_path(command, "--launch-profile", o.launch_profile, defaults.runtime_launch_profile_path);
    default_path(command, "--data-root", o.data_root, defaults.data_root());
    command.action = [&o] {
        install::TitleBuildRequest request;
        // A reference into the request, so the lines below fill the nested compile stage in place.
        // What belongs to packaging and activation goes on the request itself, and so does the
        // seed program.
        content::WholeAotStageRequest& stage = request.whole_aot;
        stage.prepared_directory = path_from_utf8(o.prepared_directory);
        stage.compiler = path_from_utf8(o.compiler);
        stage.archiver = path_from_utf8(o.archiver);
        stage.support_library = path_from_utf8(o.support_library);
        stage.nlohmann_include = path_from_utf8(o.nlohmann_include);
        stage.cache_root = path_from_utf8(o.cache_root);
        stage.shard_count = o.shards;
        stage.jobs = o.jobs;
        // Stays absent when not given. Unlike verify-toolchain, no default sysroot is put in its
        // place here.
        stage.sysroot = o.sysroot.get();
        stage.target_triple = o.target_triple;
        request.native_image = path_from_utf8(o.native_image);
        request.active_title_state = path_from_utf8(o.active_title_state);
        request.runtime_plugin = path_from_utf8(o.runtime_plugin);
        request.launch_profile = path_from_utf8(o.launch_profile);
        request.data_root = path_from_utf8(o.data_root);
        request.seed_program = o.seed_program.get();
        return install::build_private_title(request);
    };
}

void add_doctor(Line& line, const DefaultLocations& defaults) {
    struct Options {
        std::string recipes;
        bool inventory = false;
    };
    auto& o = line.keep<Options>();
    Command& command = line.add("doctor", "report Vornak capabilities");
    default_path(command, "--recipes", o.recipes, defaults.recipe_document);
    flag(command, "--inventory", o.inventory, "List bundled components without claiming a working toolchain");
    // The defaults are copied into the action, so it does not depend on how long the caller's
    // object lives.
    command.action = [&o, defaults] { return doctor_report(path_from_utf8(o.recipes), o.inventory, defaults); };
}

// What CLI11 lets pass: a first argument that names no subcommand is
// complained about by name, and a flag given a value ("--rehash=true",
// "--rehash=") is refused. Options of this line take exactly one value, so an
// option without "=" takes the next argument as its value.
void refuse_malformed_line(const Line& line, const std::vector<std::string>& arguments) {
    // Runs before CLI11's parse and only reads the arguments, so a line that passes still gets the
    // parser's full checks.
    if (arguments.empty() || arguments.front() == "-h" || arguments.front() == "--help") {
        return;  // CLI11 asks for a subcommand or prints the help
    }
    const std::string& name = arguments.front();
    // The subcommand must come first: options are looked up in its own parser, which cannot be
    // chosen until the name is known.
    const auto found = std::find_if(line.commands.begin(), line.commands.end(),
                                    [&](const auto& command) { return command->app->get_name() == name; });
    if (found == line.commands.end()) {
        throw CLI::ValidationError(std::string(name.starts_with("-") ? "unknown option " : "unknown subcommand ") +
                                   quoted_utf8(name) + "; VelmoraVornak --help lists the subcommands");
    }
    const CLI::App& app = *(*found)->app;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Everything after "--" is positional, so nothing further can be an option with a value.
        if (argument == "--") {
            return;
        }
        // Passes over short options and stray words; an option's separate value has already been
        // skipped by the step at the end of the loop.
        if (!argument.starts_with("--")) {
            continue;
        }
        const std::size_t equals = argument.find('=');
        // For "--rehash=true" the equals sign is at index 8, so six characters are taken from
        // index 2, which gives "rehash". Without an equals sign, the rest of the argument is the
        // name.
        const std::string option_name =
            argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const auto options = app.get_options([&](const CLI::Option* option) {
            return option->check_lname(option_name);
        });
        // An unknown option is left for CLI11 to report.
        if (options.empty()) {
            continue;
        }
        // An option that expects at most zero items is a flag.
        if (options.front()->get_items_expected_max() == 0) {
            if (equals != std::string::npos) {
                throw CLI::ArgumentMismatch("--" + option_name + " is a flag and takes no value");
            }
        } else if (equals == std::string::npos) {
            // Steps over the option's value, so that in "--recipe --rehash=x" the second argument
            // is not judged as a flag.
            ++i;
        }
    }
}

}  // namespace

std::optional<int> decimal_integer(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // The whole text must be used up: "12a" stops at the a and gives nothing, and so does
    // "99999999999", which does not fit an int.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

int run_command_line(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    // Host-dependent defaults are computed before anything is parsed, so an
    // unsupported host or sandbox stops every subcommand here.
    const DefaultLocations defaults = default_locations();

    Line line;
    // Exactly one subcommand must be given, which is why the loop below can return at the first
    // one that was parsed.
    line.app.require_subcommand(1);
    // A parse error prints the complaint together with the full help instead of a short hint.
    line.app.failure_message(CLI::FailureMessage::help);
    add_verify_toolchain(line, defaults);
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
        refuse_malformed_line(line, arguments);
        // CLI11 takes a vector of arguments in reverse order.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        line.app.parse(reversed);
    } catch (const CLI::CallForHelp& help) {
        // Help is an exception derived from ParseError, so it has to be caught before it. It is no
        // failure: exit() prints the text on out and gives 0.
        return line.app.exit(help, out, err);
    } catch (const CLI::CallForAllHelp& help) {
        return line.app.exit(help, out, err);
    } catch (const CLI::ParseError& complaint) {
        // Both streams are set to err, which keeps out free of anything but help and results.
        // CLI11's own exit code is ignored in favour of one fixed status for a malformed line.
        line.app.exit(complaint, err, err);
        return 2;
    }

    for (const auto& command : line.commands) {
        if (!command->app->parsed()) {
            continue;
        }
        try {
            // Every path is expanded and checked before anything is read or
            // written, so a path that no result could name stops the run here.
            for (std::string* path : command->paths) {
                // An empty text means an optional path that was not given or a default with no
                // value; expanding it could turn absence into a path.
                if (!path->empty()) {
                    // Expansion happens here for every subcommand, so the actions receive paths
                    // with the user's folder already resolved.
                    const fs::path expanded = expand_user(path_from_utf8(*path));
                    require_utf8_path(expanded);
                    *path = path_text(expanded);
                }
            }
            ordered_json result;
            {
                // The order matters: listening refers to progress, so it is declared later and
                // destroyed first. The block ends both before the result is printed, and when the
                // action throws they are gone before the error is printed, so the progress display
                // cannot mix with either.
                std::optional<TerminalProgress> progress;
                std::optional<ScopedBuildProgress> listening;
                // When the error stream goes to a file or a pipe, neither object is made and the
                // command runs without a progress display.
                if (long_running(*command->app) && is_terminal(STDERR_DESCRIPTOR)) {
                    progress.emplace(STDERR_DESCRIPTOR);
                    listening.emplace(*progress);
                }
                result = command->action();
            }
            print_result(out, result);
            return 0;
        } catch (const VornakError& failure) {
            // Failures go to out, where a result would have gone, so a caller reading that stream
            // gets an answer either way. Exceptions of other types are not caught here and reach
            // the caller of run_command_line.
            print_error(out, failure_message(failure));
        } catch (const ValueError& failure) {
            print_error(out, failure_message(failure));
        } catch (const std::system_error& failure) {
            print_error(out, failure_message(failure));
        }
        return 1;
    }
    return 2;  // require_subcommand(1) makes this unreachable
}

}  // namespace vornak::entry
