// build-title through the staged executable: a cold build, a no-op build
// (nothing generated anew is compiled, nothing linked), and a rebuild after
// one guest instruction of one function changed, which must recompile only
// the units that hold that function. Prints the no-op build's cost as a ratio
// of the cold build's (wall time and backend time) and the edit's
// objects_compiled / objects_reused.
//
// The title is the demo title, or with --synthetic-functions N a synthetic
// program of N functions at a real title's scale: its code image and an
// ExHeader that fits it are prepared as a title, and its program stands as
// the title's ready structural IR (and its selection as the package's).
//   build_title_bench --package DIR [--shards N] [--jobs N] [--noop-runs N]
//                     [--synthetic-functions N] [--work DIR]
// --noop-runs repeats the no-op build and reports the median; --work keeps
// the package copy and the title in DIR (absent or empty) for profiling.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "aot/structural_ir.h"
#include "aot/whole_aot_plugin.h"
#include "content/build_orchestration.h"
#include "content/prepared_content.h"
#include "content/recipes.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "inputs/cartridge.h"
#include "support/package_copy.h"
#include "support/process_runner.h"
#include "support/synthetic_title.h"
#include "support/temporary_directory.h"
#include "support/title_files.h"

namespace {

namespace fs = std::filesystem;
using namespace vornak;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t PAGE = 4096;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "build_title_bench: %s\n", message.c_str());
    std::exit(1);
}

struct Options {
    fs::path package;
    int shards = 256;
    int jobs = 8;
    int noop_runs = 1;
    std::size_t synthetic_functions = 0;
    std::optional<fs::path> work;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (i + 1 >= argc) fail(name + " needs a value");
        const std::string value = argv[i + 1];
        if (name == "--package") options.package = value;
        else if (name == "--shards") options.shards = std::stoi(value);
        else if (name == "--jobs") options.jobs = std::stoi(value);
        else if (name == "--noop-runs") options.noop_runs = std::max(1, std::stoi(value));
        else if (name == "--synthetic-functions") options.synthetic_functions = std::stoul(value);
        else if (name == "--work") options.work = value;
        else fail("unknown option " + name);
    }
    if (options.package.empty()) fail("--package is required");
    return options;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The title build-title is run on: its prepared directory, and the program
// and code image a one-function edit starts from.
struct Title {
    std::string name;
    fs::path directory;
    fs::path program;
    fs::path code;
};

Title prepare_demo(const testing::PackageCopy& package) {
    const auto extracted =
        inputs::extract_decrypted_rom(package.root() / "demo" / "velmora-demo.3ds", package.root() / "extracted");
    const testing::ProcessResult prepared =
        package.run({"prepare", "--recipe", "velmora-demo-1.0", "--code", extracted.code.path.string(), "--exheader",
                     extracted.exheader.path.string(), "--romfs", extracted.romfs.path.string()});
    if (prepared.exit_status != 0) fail("prepare failed: " + prepared.out + prepared.err);
    // The program is the one the first build prepares.
    return {"demo title", parse_json(prepared.out)["directory"].get<std::string>(), {}, extracted.code.path};
}

// A synthetic program whose code image, padded to whole pages, is prepared
// as a title with an ExHeader that maps it; the program is recorded as the
// title's ready structural IR, as if prepared from a seed, and its selection
// replaces the package's.
Title prepare_synthetic(const testing::PackageCopy& package, std::size_t functions) {
    const fs::path sources = package.root() / "synthetic";
    testing::SyntheticTitle title = testing::write_synthetic_title(sources, functions);

    testing::ExHeaderFields fields;
    fields.text_address = testing::SYNTHETIC_TITLE_BASE;
    fields.text_pages = static_cast<std::uint32_t>((title.code_bytes.size() + PAGE - 1) / PAGE);
    fields.text_code_size = fields.text_pages * PAGE;
    fields.ro_address = fields.text_address + fields.text_pages * PAGE;
    fields.ro_code_size = PAGE;
    fields.data_address = fields.ro_address + fields.ro_pages * PAGE;
    fields.data_code_size = PAGE;
    const std::size_t total = std::size_t(fields.text_pages + fields.ro_pages + fields.data_pages) * PAGE;
    title.code_bytes.resize(total, '\0');
    // Rewrites the padded code and the program's code digest with it.
    testing::edit_synthetic_title(title, testing::SYNTHETIC_TITLE_BASE + static_cast<std::uint32_t>(total - 4), 0);

    const testing::TitleFiles files{title.code, sources / "exheader.bin", sources / "romfs.bin"};
    testing::write_file(files.exheader, testing::exheader_bytes(fields));
    testing::write_file(files.romfs, testing::level3_romfs_bytes());
    const json recipe = testing::recipe_for("velmora-synthetic-1.0", files);
    const fs::path titles = package.root() / "data" / "titles";
    content::HashCache cache(titles / ".hash-cache.json", false);
    const content::VerifiedSources verified =
        content::verify_sources(recipe, files.code, files.exheader, files.romfs, cache);
    const fs::path directory = content::prepare_content(recipe, verified, titles)["directory"].get<std::string>();

    const fs::path selection = aot::load_default_frontend(package.root() / "distribution").selection;
    fs::remove(selection);
    fs::copy_file(title.selection, selection);

    const fs::path state_path = directory / std::string(content::STATE_NAME);
    json state = load_json_object(state_path);
    state["translation"] = {{"status", "ir_ready"},
                            {"backend", content::STRUCTURAL_IR_BACKEND},
                            {"cache_key", std::string(64, '0')},
                            {"directory", sources.string()},
                            {"program", title.program.string()},
                            {"program_sha256", sha256_file(title.program)},
                            {"translator_identity_sha256", std::string(64, '0')},
                            {"audit", json::object()}};
    atomic_write_json(state_path, state);
    return {"synthetic title", directory, title.program, title.code};
}

struct TimedBuild {
    json result;
    double wall_seconds = 0;
    double backend_seconds() const { return result["whole_aot"]["elapsed_seconds"].get<double>(); }
};

TimedBuild run_build_title(const testing::PackageCopy& package, const std::vector<std::string>& arguments) {
    const auto start = Clock::now();
    const testing::ProcessResult run = package.run(arguments);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (run.exit_status != 0) fail("build-title failed: " + run.out + run.err);
    return {parse_json(run.out), wall};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Options options = parse(argc, argv);
    if (options.work && fs::exists(*options.work) && !fs::is_empty(*options.work)) {
        fail("--work must name an empty directory");
    }
    const testing::PackageCopy package(options.package, options.work);
    Title title = options.synthetic_functions > 0 ? prepare_synthetic(package, options.synthetic_functions)
                                                  : prepare_demo(package);
    fs::create_directories(package.root() / "resources");
    std::printf("load average before: %s\n", load_average().c_str());

    const std::vector<std::string> build{"build-title",     "--prepared-directory",         title.directory.string(),
                                         "--shards",        std::to_string(options.shards), "--jobs",
                                         std::to_string(options.jobs)};
    const TimedBuild cold = run_build_title(package, build);
    std::vector<double> noop_wall;
    std::vector<double> noop_backend;
    for (int run = 0; run < options.noop_runs; ++run) {
        const TimedBuild noop = run_build_title(package, build);
        const json& aot = noop.result["whole_aot"];
        if (aot["status"] != "reused" || aot["objects_compiled"] != 0) fail("the no-op build compiled");
        noop_wall.push_back(noop.wall_seconds);
        noop_backend.push_back(noop.backend_seconds());
    }
    const json& cold_aot = cold.result["whole_aot"];
    const double wall = median(noop_wall);
    const double backend = median(noop_backend);
    std::printf("%s, %d shards, %d jobs: %d functions\n", title.name.c_str(), options.shards, options.jobs,
                cold_aot["functions"].get<int>());
    std::printf("cold build-title:  %.3f s wall, %.3f s backend, %d objects compiled\n", cold.wall_seconds,
                cold.backend_seconds(), cold_aot["objects_compiled"].get<int>());
    std::printf("no-op build-title (median of %d): %.3f s wall, %.3f s backend, 0 objects compiled\n",
                options.noop_runs, wall, backend);
    std::printf("no-op / cold: %.2f %% wall, %.2f %% backend\n", 100.0 * wall / cold.wall_seconds,
                100.0 * backend / cold.backend_seconds());

    // One function edited, built into the same plugin cache.
    const json state = load_json_object(title.directory / std::string(content::STATE_NAME));
    if (title.program.empty()) title.program = state["translation"]["program"].get<std::string>();
    const fs::path edited_program = package.root() / "edited" / "aot_program.json";
    const fs::path edited_code = package.root() / "edited" / "code.bin";
    const std::uint32_t pc = edit_one_function(title.program, title.code, edited_program, edited_code);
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
    std::printf("load average after: %s\n", load_average().c_str());
    return 0;
}
