// build-title of the demo title through the staged executable: a cold build,
// a no-op build (nothing generated anew is compiled, nothing linked), and a
// rebuild after one guest instruction of one function changed, which must
// recompile only the units that hold that function. Prints the no-op build's
// cost as a ratio of the cold build's (wall time and backend time) and the
// edit's objects_compiled / objects_reused.
//   build_title_bench --package DIR [--shards N] [--jobs N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "aot/structural_ir.h"
#include "aot/whole_aot_plugin.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "inputs/cartridge.h"
#include "support/package_copy.h"

namespace {

namespace fs = std::filesystem;
using namespace vornak;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "build_title_bench: %s\n", message.c_str());
    std::exit(1);
}

struct Options {
    fs::path package;
    int shards = 256;
    int jobs = 8;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--package") options.package = argv[i + 1];
        else if (name == "--shards") options.shards = std::stoi(argv[i + 1]);
        else if (name == "--jobs") options.jobs = std::stoi(argv[i + 1]);
        else fail("unknown option " + name);
    }
    if (options.package.empty()) fail("--package is required");
    return options;
}

struct TimedBuild {
    json result;
    double wall_seconds = 0;
};

TimedBuild run_build_title(const testing::PackageCopy& package, const std::vector<std::string>& arguments) {
    const auto start = Clock::now();
    const testing::ProcessResult run = package.run(arguments);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (run.exit_status != 0) fail("build-title failed: " + run.out + run.err);
    return {parse_json(run.out), wall};
}

// A data-processing instruction with an immediate that does not write the
// PC: changing its immediate changes what one function computes, not the
// shape of any function.
bool editable(std::uint32_t word) {
    const std::uint32_t condition = word >> 28;
    const bool immediate_data_processing = ((word >> 25) & 0x7) == 0x1;
    const std::uint32_t opcode = (word >> 21) & 0xF;
    const bool tests_only = opcode >= 0x8 && opcode <= 0xB;
    return condition != 0xF && immediate_data_processing && !tests_only && ((word >> 12) & 0xF) != 15;
}

// Copies the program and code with one instruction of the first editable
// function changed; gives the edited function's entry.
std::uint32_t edit_one_function(const fs::path& program, const fs::path& code, const fs::path& out_program,
                                const fs::path& out_code) {
    json document = load_json_object(program);
    std::string bytes = read_file_bytes(code);
    const std::uint32_t base = document["base"].get<std::uint32_t>();
    for (const json& block : document["blocks"]) {
        for (std::uint32_t pc = block["pc"].get<std::uint32_t>(); pc + 4 <= block["end_pc"].get<std::uint32_t>();
             pc += 4) {
            const std::size_t offset = pc - base;
            std::uint32_t word = 0;
            for (int i = 0; i < 4; ++i) word |= std::uint32_t(std::uint8_t(bytes[offset + i])) << (8 * i);
            if (!editable(word)) continue;
            word ^= 0x1;  // the immediate's lowest bit
            for (int i = 0; i < 4; ++i) bytes[offset + i] = char((word >> (8 * i)) & 0xFF);
            atomic_write_bytes(out_code, bytes);
            document["code_sha256"] = sha256_bytes(bytes);
            atomic_write_json(out_program, document);
            return pc;
        }
    }
    fail("the program has no editable instruction");
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const testing::PackageCopy package(options.package);
    const auto extracted =
        inputs::extract_decrypted_rom(package.root() / "demo" / "velmora-demo.3ds", package.root() / "extracted");
    const testing::ProcessResult prepared =
        package.run({"prepare", "--recipe", "velmora-demo-1.0", "--code", extracted.code.path.string(), "--exheader",
                     extracted.exheader.path.string(), "--romfs", extracted.romfs.path.string()});
    if (prepared.exit_status != 0) fail("prepare failed: " + prepared.out + prepared.err);
    const fs::path directory = parse_json(prepared.out)["directory"].get<std::string>();
    fs::create_directories(package.root() / "resources");

    const std::vector<std::string> build{"build-title",     "--prepared-directory",         directory.string(),
                                         "--shards",        std::to_string(options.shards), "--jobs",
                                         std::to_string(options.jobs)};
    const TimedBuild cold = run_build_title(package, build);
    const TimedBuild noop = run_build_title(package, build);
    const json& cold_aot = cold.result["whole_aot"];
    const json& noop_aot = noop.result["whole_aot"];
    if (noop_aot["status"] != "reused" || noop_aot["objects_compiled"] != 0) fail("the no-op build compiled");
    const double cold_backend = cold_aot["elapsed_seconds"].get<double>();
    const double noop_backend = noop_aot["elapsed_seconds"].get<double>();
    std::printf("demo title, %d shards, %d jobs: %d functions\n", options.shards, options.jobs,
                cold_aot["functions"].get<int>());
    std::printf("cold build-title:  %.3f s wall, %.3f s backend, %d objects compiled\n", cold.wall_seconds,
                cold_backend, cold_aot["objects_compiled"].get<int>());
    std::printf("no-op build-title: %.3f s wall, %.3f s backend, %d objects compiled\n", noop.wall_seconds,
                noop_backend, noop_aot["objects_compiled"].get<int>());
    std::printf("no-op / cold: %.2f %% wall, %.2f %% backend\n", 100.0 * noop.wall_seconds / cold.wall_seconds,
                100.0 * noop_backend / cold_backend);

    // One function edited, built into the same plugin cache.
    const json state = load_json_object(directory / "vornak-state.json");
    const fs::path program = state["translation"]["program"].get<std::string>();
    const fs::path edited_program = package.root() / "edited" / "aot_program.json";
    const fs::path edited_code = package.root() / "edited" / "code.bin";
    const std::uint32_t pc = edit_one_function(program, extracted.code.path, edited_program, edited_code);
    const fs::path vornak = package.root() / "vornak";
    aot::WholeAotPluginRequest request;
    request.program_path = edited_program;
    request.selection_path = aot::load_default_frontend(package.root() / "distribution").selection;
    request.code_path = edited_code;
    request.cache_root = package.root() / "data" / "translator-cache" / "whole-aot-v2";
    request.toolchain = {vornak / "clang++",           vornak / "llvm-ar", vornak / "libvelmora_title_whole_aot_support.a",
                         vornak / "include",           "x86_64-unknown-linux-gnu", "x86_64-linux-thinlto-release-v1",
                         std::nullopt};
    request.shard_count = options.shards;
    request.jobs = options.jobs;
    request.distribution_root = package.root() / "distribution";
    const ordered_json edited = aot::build_whole_aot_plugin(request);
    std::printf("one instruction at 0x%08x edited: %d objects compiled, %d reused, %.3f s backend\n", pc,
                edited["objects_compiled"].get<int>(), edited["objects_reused"].get<int>(),
                edited["elapsed_seconds"].get<double>());
    return 0;
}
