/*
 * Runs one title from its launch profile and turns the way it ended into a JSON report and an exit
 * status. Configuration is checked first, then the game module, plugin and process image are
 * loaded, and only then is a session opened and the guest state filled in. While the translated
 * program runs, its callbacks reach the session through the Run that state.user points to.
 * Afterwards the session's outcome decides the status, with the state's exit kind as fallback, and
 * the session is closed before the report is written.
 */
#include "title_run.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kelvo_game_module.h"
#include "launch_profile.h"
#include "process_image.h"
#include "title_plugin.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* GAME_MODULE = "vornak/kelvo_game_module.so";

struct Language {
    // A null code still goes into the report, as JSON null.
    json code;  // null when the player stored none
    std::uint32_t system_id = 1;  // English, the console default of this package's region
};

// The player's stored choice (config/game_language.json beside Velmora.json).
Language stored_language(const fs::path& config) {
    const fs::path path = config.parent_path() / "game_language.json";
    // Only a missing file means the default language; one that exists but is invalid stops the
    // launch instead of being ignored.
    if (!fs::exists(path)) return {};
    const json document = parse_document(read_small_file(path.string(), 1 << 20, "game language document"));
    // is_object comes first because value() throws a type error of its own on anything else.
    if (!document.is_object() || document.value("format", json()) != "velmora_game_language_v1" ||
        !document.contains("available") || !document["available"].is_array())
        throw std::runtime_error("the stored game language is invalid: " + path.string());
    for (const json& entry : document["available"]) {
        // The first entry with the selected code and a system_id from 0 to 11 wins. A matching
        // entry with an id outside that range is passed over, and the search goes on.
        if (entry.is_object() && entry.contains("code") && entry["code"] == document.value("selected", json()) &&
            entry.contains("system_id") && entry["system_id"].is_number_integer() && entry["system_id"].get<int>() >= 0 &&
            entry["system_id"].get<int>() <= 11)
            return {entry["code"], entry["system_id"].get<std::uint32_t>()};
    }
    throw std::runtime_error("the stored game language is unavailable: " + path.string());
}

// The parsed document is dropped: this only makes a bad configuration fail before any library is
// loaded.
void require_json_object(const std::string& path, const char* label) {
    const json document = parse_document(read_small_file(path, 16 << 20, label));
    if (!document.is_object()) throw std::runtime_error(std::string("the ") + label + " is not a JSON object: " + path);
}

const KelvoGameModule& load_game_module(const std::string& runtime_directory) {
    const std::string path = (fs::path(runtime_directory) / GAME_MODULE).string();
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(std::string("cannot load the game module: ") + dlerror());
    const auto query = reinterpret_cast<KelvoGameModuleQuery>(dlsym(library, "kelvo_game_module_query"));
    // A missing export and a refused version both end as null here and share the error below. The
    // library is never closed, so the returned reference stays valid.
    const KelvoGameModule* module = query ? query(KELVO_GAME_MODULE_ABI) : nullptr;
    if (module == nullptr) throw std::runtime_error("the game module does not speak interface version 1: " + path);
    return *module;
}

// What the callbacks of a running title reach.
struct Run {
    const KelvoGameModule* module;
    void* session;
    // Set by on_guest_fault and read after the run to tell a write from a read.
    std::uint32_t fault_write = 0;
};

void on_svc(KelvoA32State* state, std::uint32_t number) {
    Run& run = *static_cast<Run*>(state->user);
    run.module->svc(run.session, state, number);
}

std::uint32_t on_read_tls(KelvoA32State* state) {
    Run& run = *static_cast<Run*>(state->user);
    return run.module->read_tls(run.session, state);
}

// The address is ignored because kelvo_whole_aot_run_protected stores it in state->exit_address
// before making this call; the write flag has no such field and is kept in Run.
void on_guest_fault(KelvoA32State* state, std::uint32_t, std::uint32_t write) {
    static_cast<Run*>(state->user)->fault_write = write;
}

// Adapts the member function to a plain function pointer; launch_title passes the ProcessImage
// beside it as the untyped first argument.
int readable(const void* image, std::uint32_t address, std::uint32_t size) {
    return static_cast<const ProcessImage*>(image)->readable(address, size);
}

const char* exit_kind_name(std::uint32_t kind) {
    switch (kind) {
    case KELVO_EXIT_DISPATCH_MISS: return "dispatch_miss";
    case KELVO_EXIT_OUTSIDE_CLOSURE: return "outside_closure";
    case KELVO_EXIT_THUMB: return "thumb";
    case KELVO_EXIT_UNDEFINED: return "undefined_instruction";
    case KELVO_EXIT_GUEST_FAULT: return "guest_fault";
    case KELVO_EXIT_REQUESTED: return "requested";
    default: return "none";
    }
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// The report replaces the previous one in a single rename.
void write_report(const fs::path& path, const json& report) {
    // The temporary lies in the same directory, as a rename cannot cross file systems. The process
    // id keeps concurrent launches apart: report.json under pid 4242 is written as
    // .report.json.4242.tmp.
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + "." + std::to_string(getpid()) + ".tmp");
    {
        std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
        // Guest debug output can hold bytes that are not UTF-8; the replace handler substitutes
        // them where dump() would otherwise throw and lose the report.
        stream << report.dump(2, ' ', true, json::error_handler_t::replace) << "\n";
        // Flushing before the test brings out errors of buffered writes, such as a full disk,
        // while the old report is still in place.
        stream.flush();
        if (!stream) throw std::runtime_error("cannot write the report: " + temporary.string());
    }
    fs::rename(temporary, path);
}

}  // namespace

int launch_title(const std::string& profile_path, const std::string& runtime_directory) {
    const std::map<std::string, std::string> options = read_launch_profile(profile_path);
    require_json_object(options.at("--config"), "runtime configuration");
    require_json_object(options.at("--rerozavaz-config"), "RerOzavaz configuration");
    const Language language = stored_language(options.at("--config"));

    const KelvoGameModule& module = load_game_module(runtime_directory);
    const VelmoraTitleWholeAotProgram& program = load_title_plugin(options.at("--title-plugin"));
    ProcessImage image;
    load_process_image(options.at("--a32-process-manifest"), image);
    // Checked before a session is opened, so a plugin that does not fit this process image fails
    // with a clear message.
    if (program.lookup(image.entrypoint) == nullptr)
        throw std::runtime_error("the title plugin has no translated function at the entry point " + hex(image.entrypoint));

    const KelvoGameProcess process{image.memory.base, readable, &image, image.thread_pointer, language.system_id};
    // run, callbacks and image are locals that the state or the session refers to by pointer, so
    // they must stay in place until the session is closed.
    Run run{&module, module.open(&process)};
    if (run.session == nullptr) throw std::runtime_error("the game module cannot open a session");
    KelvoA32Callbacks callbacks{};
    callbacks.svc = on_svc;
    callbacks.read_tls = on_read_tls;
    callbacks.guest_fault = on_guest_fault;
    KelvoA32State state{};
    state.r[0] = image.argument0;
    state.r[13] = image.stack_top;
    state.r[15] = image.entrypoint;
    // The condition flags are the top four bits: 0x60000010 gives n 0, z 1, c 1, v 0.
    state.n = image.initial_cpsr >> 31 & 1, state.z = image.initial_cpsr >> 30 & 1;
    state.c = image.initial_cpsr >> 29 & 1, state.v = image.initial_cpsr >> 28 & 1;
    state.fpscr = image.initial_fpscr;
    state.fpexc = 0x40000000;  // VFP enabled
    // The same thread pointer went to the session in process, so guest code and game module agree
    // on it.
    state.tpidruro = image.thread_pointer;
    state.memory = image.memory.base;
    state.callbacks = &callbacks;
    state.user = &run;
    program.run(&state);

    std::uint32_t exit_code = 0, refused = 0;
    const std::uint32_t outcome = module.outcome(run.session, &exit_code, &refused);
    std::size_t debug_length = 0;
    int truncated = 0;
    // The text comes with a length and is copied into the report below while the session is still
    // open.
    const char* debug = module.debug_text(run.session, &debug_length, &truncated);

    json report = {{"format", "velmora_runtime_report_v1"},
                   {"entrypoint", image.entrypoint},
                   {"exit_kind", exit_kind_name(state.exit_kind)},
                   {"exit_address", state.exit_address},
                   {"debug_output", std::string(debug, debug_length)},
                   {"debug_output_truncated", truncated != 0},
                   {"guest_instructions_interpreted", 0},
                   {"translated_functions", program.entry_count},
                   {"language", language.code},
                   {"options", options}};
    std::string problem;
    // The session's outcome is tested before the exit kind. Only a title that exited leaves
    // problem empty, and its own code does not matter: exit code 3 is reported but launch_title
    // still returns 0.
    if (outcome == KELVO_GAME_EXITED) {
        report["status"] = "exited";
        report["exit_code"] = exit_code;
    } else if (outcome == KELVO_GAME_REFUSED) {
        report["status"] = "refused_service";
        report["refused_service"] = refused;
        problem = "the game module refuses supervisor call " + hex(refused);
    } else if (outcome == KELVO_GAME_BREAK) {
        report["status"] = "break";
        report["exit_code"] = exit_code;
        problem = "the title stopped with svcBreak " + hex(exit_code);
    } else if (state.exit_kind == KELVO_EXIT_GUEST_FAULT) {
        report["status"] = "guest_fault";
        report["fault_write"] = run.fault_write != 0;
        problem = std::string("guest fault: ") + (run.fault_write ? "write to " : "read of ") + hex(state.exit_address);
    } else {
        report["status"] = "stopped";
        problem = std::string("the title stopped (") + exit_kind_name(state.exit_kind) + ") at " + hex(state.exit_address);
    }
    module.close(run.session);
    // Written for failed runs too, before the message goes to stderr, so the report exists
    // whatever the exit status.
    write_report(options.at("--output"), report);
    if (problem.empty()) return 0;
    std::cerr << "Velmora: " << problem << "\n";
    return 1;
}

}  // namespace velmora
