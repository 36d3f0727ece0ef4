// Throughput of the whole-AOT C++ generator: a code image made of many
// copies of the demo title's text (branches are pc-relative, so every copy is
// a consistent program of its own) is turned into a structural program (the
// reference, measured in the same run) and then into C++ shards. Prints the
// guest instructions generated per second, the generated source bytes per
// guest instruction and the generator's time relative to the structural
// builder's.
//   whole_aot_cpp_bench --demo DIR [--copies N] [--shards N]   (defaults 200, 256)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temporary_directory.h"
#include "whole_aot_cpp.h"
#include "whole_aot_program.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    fs::path demo;
    int copies = 200, shards = 256;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--demo") == 0) demo = argv[i + 1];
        else if (std::strcmp(argv[i], "--copies") == 0) copies = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--shards") == 0) shards = std::atoi(argv[i + 1]);
    }
    if (demo.empty() || copies < 1) {
        std::fprintf(stderr, "usage: whole_aot_cpp_bench --demo DIR [--copies N] [--shards N]\n");
        return 2;
    }
    const nlohmann::json description = nlohmann::json::parse(read(demo / "demo_title.json"));
    const std::uint32_t text_bytes = description.at("segments").at("text").at("file_size");
    const std::string text = read(demo / "code.bin").substr(0, text_bytes);
    const auto seeds = kelvo::whole_aot_program::read_inventory(demo / "codebin_function_inventory.csv");

    std::string image;
    std::vector<kelvo::whole_aot_program::EntrySeed> entries;
    for (int copy = 0; copy < copies; ++copy) {
        image += text;
        for (const auto& seed : seeds)
            entries.push_back({seed.entry + static_cast<std::uint32_t>(copy) * text_bytes, ""});
    }
    vornak::testing::TemporaryDirectory directory;
    std::ofstream(directory / "code.bin", std::ios::binary) << image;

    const auto build_start = Clock::now();
    kelvo::whole_aot_program::ProgramInputs inputs;
    inputs.code = std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
    inputs.entries = entries;
    const nlohmann::json program = kelvo::whole_aot_program::extract_program(inputs);
    const double build_seconds = seconds_since(build_start);
    std::ofstream(directory / "program.json") << program.dump();
    nlohmann::json selection = {{"format", "kelvo_whole_aot_function_selection_v1"}, {"external_functions", nlohmann::json::array()}};
    selection["functions"] = nlohmann::json::array();
    for (const auto& f : program.at("functions")) selection["functions"].push_back({{"entry", f.at("entry")}});
    std::ofstream(directory / "selection.json") << selection.dump();

    const auto generate_start = Clock::now();
    const auto result = kelvo::generate(directory / "program.json", directory / "selection.json", directory / "code.bin",
                                        directory / "generated", shards, "affinity");
    const double generate_seconds = seconds_since(generate_start);
    std::uintmax_t source_bytes = 0;
    for (const auto& entry : fs::directory_iterator(directory / "generated")) source_bytes += entry.file_size();
    const double instructions = result.at("instructions").get<double>();
    std::printf("functions %zu, guest instructions %.0f\n", result.at("functions").size(), instructions);
    std::printf("structural builder %.3f s; generator %.3f s (%.2f x the builder)\n", build_seconds, generate_seconds,
                generate_seconds / build_seconds);
    std::printf("generator throughput %.0f guest instructions/s\n", instructions / generate_seconds);
    std::printf("generated source %.1f bytes per guest instruction (%ju bytes in %d shards)\n",
                static_cast<double>(source_bytes) / instructions, source_bytes, shards);
    return instructions > 0 ? 0 : 1;
}
