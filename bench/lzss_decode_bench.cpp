// Decoding speed of backwards-LZSS ExeFS code, in MB of decoded output per
// second.
//
//   lzss_decode_bench [--size BYTES] [--repeat N]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "inputs/lzss.h"
#include "support/lzss_encoder.h"

using namespace vornak;

namespace {

// Something shaped like ARM code: 32-bit words drawn from a small vocabulary
// of instructions with varying registers and immediates.
std::vector<std::uint8_t> code_like(std::size_t size) {
    // The fixed seed makes each run with the same size decode the same bytes, so timings can be
    // compared between runs.
    std::mt19937 random(42);
    std::vector<std::uint32_t> vocabulary(512);
    for (auto& word : vocabulary) word = random();
    std::vector<std::uint8_t> code(size);
    // Whole words only: a size of 10 fills bytes 0 to 7 and leaves the last two zero.
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        std::uint32_t word = vocabulary[random() % vocabulary.size()];
        // About a quarter of the words get their low 12 bits scrambled, so 0xE59F2000 could become
        // 0xE59F2A31; the rest repeat vocabulary words exactly, which gives the encoder matches to
        // find.
        if (random() % 4 == 0) word ^= random() & 0xFFF;
        for (int b = 0; b < 4; ++b) code[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) try {
    std::size_t size = 16 << 20;
    int repeat = 10;
    // Arguments are taken in pairs, so a last option without a value is ignored rather than
    // reported.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string argument = argv[i];
        if (argument == "--size") size = std::stoull(argv[i + 1]);
        else if (argument == "--repeat") repeat = std::max(1, std::stoi(argv[i + 1]));
        else throw std::invalid_argument("unknown option " + argument);
    }
    const std::vector<std::uint8_t> code = code_like(size);
    const auto packed = testing::compress_exefs_code(code);
    if (!packed) {
        throw std::runtime_error("the sample code does not compress");
    }
    // Larger than a real round could take, so the first round replaces it; repeat is at least 1.
    double best = 1e30;
    for (int round = 0; round < repeat; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const auto decoded = inputs::decompress_exefs_code(*packed);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Compared after the clock is read, so the check adds nothing to the measured time.
        if (decoded != code) {
            throw std::runtime_error("decoded code differs from the original");
        }
        best = std::min(best, elapsed);
    }
    // MB here is 10^6 bytes: the default 16777216 bytes decoded in 0.1 s print as 167.8 MB/s.
    std::printf("LZSS decode: %zu bytes from %zu compressed (%.1f%%), best of %d: %.4f s, %.1f MB/s\n", size,
                packed->size(), 100.0 * static_cast<double>(packed->size()) / static_cast<double>(size), repeat, best,
                static_cast<double>(size) / 1e6 / best);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "lzss_decode_bench: %s\n", error.what());
    return 1;
}
