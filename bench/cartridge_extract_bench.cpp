// Extraction of a cartridge image's RomFS region (copy + SHA-256 in one pass)
// against `openssl dgst -sha256` of the same bytes (the floor: extraction
// cannot be faster than hashing), against `cp` and against `cp` followed by
// `openssl dgst -sha256`, all on files in one temporary directory.
//
//   cartridge_extract_bench [--size BYTES] [--repeat N] [--directory DIR]
//
// Each measurement is repeated and the median is taken; the ratios printed at
// the end are extraction time over reference time. Extraction writes scratch
// files; publication then syncs them, so extraction plus publication is also
// compared with `cp` followed by `sync` of the copy.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "inputs/cartridge.h"
#include "support/ctr_image_builder.h"
#include "support/process_runner.h"
#include "support/temporary_directory.h"

namespace fs = std::filesystem;
using namespace vornak;

namespace {

struct Options {
    std::uint64_t size = std::uint64_t{1} << 30;
    int repeat = 3;
    fs::path directory;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (i + 1 >= argc) {
            throw std::invalid_argument("missing value after " + argument);
        }
        if (argument == "--size") options.size = std::stoull(argv[++i]);
        else if (argument == "--repeat") options.repeat = std::max(1, std::stoi(argv[++i]));
        else if (argument == "--directory") options.directory = argv[++i];
        else throw std::invalid_argument("unknown option " + argument);
    }
    return options;
}

// A RomFS-sized file of incompressible bytes that begins like a RomFS.
void write_romfs(const fs::path& path, std::uint64_t size) {
    std::ofstream output(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> chunk(1 << 19);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint64_t written = 0;
    bool first = true;
    while (written < size) {
        for (auto& word : chunk) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        if (first) {
            std::memcpy(chunk.data(), "IVFC", 4);
            first = false;
        }
        const std::uint64_t piece = std::min<std::uint64_t>(size - written, chunk.size() * 8);
        output.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(piece));
        written += piece;
    }
    if (!output.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

double seconds(const std::function<void()>& action) {
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void run_tool(const std::string& program, const std::vector<std::string>& arguments) {
    const auto result = testing::run_process(program, arguments);
    if (result.exit_status != 0) {
        throw std::runtime_error(program + " failed: " + result.err);
    }
}

}  // namespace

int main(int argc, char** argv) try {
    const Options options = parse(argc, argv);
    std::optional<testing::TemporaryDirectory> owned;
    fs::path work = options.directory;
    if (work.empty()) {
        owned.emplace();
        work = owned->path();
    }
    const std::uint64_t size = (options.size + 511) / 512 * 512;
    const fs::path romfs = work / "romfs-source.bin";
    const fs::path image = work / "bench.3ds";
    write_romfs(romfs, size);
    testing::NcchSpec spec;
    spec.code.assign(64 * 1024, '\x11');
    spec.compress_code = true;
    spec.romfs_file = romfs;
    testing::NcsdPartitions partitions;
    partitions[0] = spec;
    testing::write_ncsd_image(image, partitions);
    // A player's image has long been on disk: the bench's own writes must not
    // be flushed inside the first measurement.
    run_tool("/bin/sync", {romfs.string(), image.string()});

    const std::string cp = "/bin/cp";
    const std::string openssl = "/usr/bin/openssl";
    std::vector<double> extract, publish, digest_only, copy, copy_and_digest, copy_and_sync;
    std::string digest;
    for (int round = 0; round < options.repeat; ++round) {
        const fs::path output = work / ("extracted-" + std::to_string(round));
        inputs::ExtractedTitleInputs extracted;
        extract.push_back(seconds([&] { extracted = inputs::extract_decrypted_rom(image, output); }));
        digest = extracted.romfs.sha256;
        // Publication makes the staged files durable; measured apart so that
        // extraction compares with the references, and the sum with a durable cp.
        const fs::path sources = work / ("sources-" + std::to_string(round));
        publish.push_back(seconds([&] { inputs::publish_extracted_inputs(extracted, sources); }));
        fs::remove_all(sources);

        const fs::path copied = work / ("copied-" + std::to_string(round) + ".bin");
        const double cp_time = seconds([&] { run_tool(cp, {romfs.string(), copied.string()}); });
        const double openssl_time = seconds([&] { run_tool(openssl, {"dgst", "-sha256", romfs.string()}); });
        const double sync_time = seconds([&] { run_tool("/bin/sync", {copied.string()}); });
        digest_only.push_back(openssl_time);
        copy.push_back(cp_time);
        copy_and_digest.push_back(cp_time + openssl_time);
        copy_and_sync.push_back(cp_time + sync_time);
        fs::remove(copied);
    }

    const double megabytes = static_cast<double>(size) / 1e6;
    const double e = median(extract), p = median(publish), d = median(digest_only), c = median(copy),
                 cd = median(copy_and_digest), cs = median(copy_and_sync);
    std::vector<double> digest_ratios;
    for (std::size_t i = 0; i < extract.size(); ++i) {
        digest_ratios.push_back(extract[i] / digest_only[i]);
    }
    double load[3] = {};
    const bool have_load = getloadavg(load, 3) == 3;
    std::printf("RomFS region: %llu bytes, %d rounds (medians), digest %s\n",
                static_cast<unsigned long long>(size), options.repeat, digest.c_str());
    std::printf("extract_decrypted_rom   %8.3f s  %8.1f MB/s\n", e, megabytes / e);
    std::printf("publish (sync + rename) %8.3f s\n", p);
    std::printf("openssl dgst -sha256    %8.3f s  %8.1f MB/s\n", d, megabytes / d);
    std::printf("cp                      %8.3f s  %8.1f MB/s\n", c, megabytes / c);
    std::printf("cp + openssl dgst       %8.3f s\n", cd);
    std::printf("cp + sync (durable cp)  %8.3f s\n", cs);
    // Each round's extraction over the digest of the same round, then the
    // median: the pairs share the machine's state at that moment.
    std::printf("ratio extract / openssl dgst        = %.2f  (goal <= 1.10; rounds:", median(digest_ratios));
    for (double ratio : digest_ratios) {
        std::printf(" %.2f", ratio);
    }
    std::printf(")\n");
    std::printf("ratio extract / (cp + openssl dgst) = %.2f  (goal <= 1.00)\n", e / cd);
    std::printf("ratio extract / cp                  = %.2f  (cp copies without hashing)\n", e / c);
    std::printf("ratio (extract + publish) / (cp + sync) = %.2f\n", (e + p) / cs);
    if (have_load) {
        std::printf("load average at the end: %.2f %.2f %.2f on %u processors\n", load[0], load[1], load[2],
                    std::thread::hardware_concurrency());
    }
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "cartridge_extract_bench: %s\n", error.what());
    return 1;
}
