// Verifying title inputs whose sizes and modification times are unchanged
// must not read them again: verifies a RomFS-sized file with an empty hash
// cache (cold) and then with the cache that run saved (warm), and prints
// warm/cold, which must stay below 0.01 at full size.
//   verify_cache_bench [--size BYTES]   (default 1 GiB)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "content/recipes.h"
#include "foundation/digest.h"
#include "support/temporary_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace vornak;

constexpr std::uint64_t FULL_SIZE = 1ULL << 30;
// Below this size the fixed cost of loading and saving the cache dominates,
// so the ratio is only reported, not enforced.
constexpr std::uint64_t ENFORCED_SIZE = 64ULL << 20;
constexpr double LIMIT = 0.01;

// Writes size bytes of a varied pattern and gives their contract.
json write_input(const fs::path& path, std::uint64_t size) {
    std::ofstream stream(path, std::ios::binary);
    std::string chunk(HASH_CHUNK_BYTES, '\0');
    Sha256 hash;
    for (std::uint64_t written = 0, piece = 0; written < size; ++piece) {
        for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
            const std::uint64_t word = (piece * 0x9E3779B97F4A7C15ULL) ^ (i * 0xBF58476D1CE4E5B9ULL);
            std::memcpy(&chunk[i], &word, 8);
        }
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - written));
        stream.write(chunk.data(), static_cast<std::streamsize>(length));
        hash.update(std::string_view(chunk.data(), length));
        written += length;
    }
    if (!stream.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
    return json{{"bytes", size}, {"sha256", hash.hex_digest()}};
}

// One verification as the command line runs it: open the cache, verify, save.
double seconds_to_verify(const json& recipe, const fs::path& inputs, const fs::path& cache_path) {
    const auto start = std::chrono::steady_clock::now();
    content::HashCache cache(cache_path);
    const content::VerifiedSources sources =
        content::verify_sources(recipe, inputs / "code.bin", inputs / "exheader.bin", inputs / "romfs.bin", cache);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (json(sources.romfs.sha256) != recipe["inputs"]["romfs"]["sha256"]) {
        throw std::runtime_error("verification gave another digest");
    }
    return elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size = FULL_SIZE;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            size = std::stoull(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--size BYTES]\n", argv[0]);
            return 2;
        }
    }

    testing::TemporaryDirectory directory;
    const fs::path inputs = directory / "inputs";
    fs::create_directories(inputs);
    const json recipe = {{"id", "bench"},
                         {"inputs",
                          {{"code", write_input(inputs / "code.bin", 4ULL << 20)},
                           {"exheader", write_input(inputs / "exheader.bin", 2048)},
                           {"romfs", write_input(inputs / "romfs.bin", size)}}}};
    const fs::path cache_path = directory / "titles" / ".hash-cache.json";

    const double cold = seconds_to_verify(recipe, inputs, cache_path);
    const double warm = seconds_to_verify(recipe, inputs, cache_path);
    const double ratio = warm / cold;
    std::printf("verify %llu-byte RomFS: cold %.4f s, warm %.6f s, warm/cold %.5f (limit %.2f)\n",
                static_cast<unsigned long long>(size), cold, warm, ratio, LIMIT);
    if (size >= ENFORCED_SIZE && ratio >= LIMIT) {
        std::printf("FAIL: a warm verification must not read the inputs again\n");
        return 1;
    }
    return 0;
}
