// Fingerprint of a generated RomFS holding many files against
// `openssl dgst -sha256` of the same image, both run here on warm caches.
//
//   romfs_fingerprint_bench [--files N] [--bytes TOTAL] [--threads T] [--max-ratio R]
//
// Prints both times and the ratio fingerprint / openssl; with --max-ratio the
// exit status is 1 when the ratio is above it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "foundation/thread_pool.h"
#include "inputs/romfs.h"
#include "support/romfs_builder.h"
#include "support/temporary_directory.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint64_t mix(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t files = 10000;
    std::uint64_t total = 1ull << 30;
    unsigned threads = 0;
    double max_ratio = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--files") {
            files = std::strtoull(value, nullptr, 10);
        } else if (option == "--bytes") {
            total = std::strtoull(value, nullptr, 10);
        } else if (option == "--threads") {
            threads = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        } else if (option == "--max-ratio") {
            max_ratio = std::strtod(value, nullptr);
        } else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }
    files = std::max<std::uint64_t>(files, 1);

    // Files spread over directories of about 100, sizes between half and one
    // and a half times the mean.
    vornak::testing::RomfsDirectory root;
    const std::uint64_t mean = std::max<std::uint64_t>(total / files, 2);
    for (std::uint64_t i = 0; i < files; ++i) {
        const std::uint64_t size = mean / 2 + mix(i + 1) % mean;
        root.add_generated_file("dir" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".bin", size, i);
    }
    vornak::testing::TemporaryDirectory dir;
    const auto image = dir / "romfs.bin";
    auto start = Clock::now();
    vornak::testing::build_romfs(root, {.ivfc = true}).write(image);
    std::cout << "image: " << std::filesystem::file_size(image) << " bytes, " << files << " files, written in "
              << seconds_since(start) << " s\n";

    // The path is our own temporary file; quoted all the same.
    const std::string command = "openssl dgst -sha256 '" + image.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) {
        std::cerr << "openssl dgst failed\n";
        return 1;
    }
    vornak::inputs::fingerprint(image, threads);  // warm caches for both

    double openssl = 1e30;
    double fingerprint = 1e30;
    for (int round = 0; round < 3; ++round) {
        start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            std::cerr << "openssl dgst failed\n";
            return 1;
        }
        openssl = std::min(openssl, seconds_since(start));
        start = Clock::now();
        vornak::inputs::fingerprint(image, threads);
        fingerprint = std::min(fingerprint, seconds_since(start));
    }
    const double ratio = fingerprint / openssl;
    std::cout << "threads: " << (threads == 0 ? vornak::default_thread_count() : threads) << "\n"
              << "openssl dgst -sha256: " << openssl << " s\n"
              << "fingerprint: " << fingerprint << " s\n"
              << "ratio fingerprint/openssl: " << ratio << "\n";
    if (max_ratio > 0 && ratio > max_ratio) {
        std::cerr << "ratio above " << max_ratio << "\n";
        return 1;
    }
    return 0;
}
