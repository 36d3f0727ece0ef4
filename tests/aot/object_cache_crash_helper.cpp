// Runs one object-cache build of a generated directory with clang++ and
// llvm-ar, for the crash tests. Built with the fault points compiled in:
// VORNAK_FAULT_POINT and VORNAK_FAULT_HIT name the passage at which the
// process kills itself.
//
//   object_cache_crash_helper GENERATED CACHE
//
// Prints the build's result as JSON; exit status 0 on success, 1 otherwise.
#include <exception>
#include <iostream>
#include <string>

#include "aot/fault_points.h"
#include "aot/object_cache.h"
#include "support/fault_points.h"

namespace vornak::aot {

void aot_fault_point(const char* name) { testing::kill_at_chosen_fault_point(name); }

}  // namespace vornak::aot

int main(int argc, char** argv) {
    using namespace vornak::aot;
    if (argc != 3) {
        std::cerr << "usage: object_cache_crash_helper GENERATED CACHE\n";
        return 2;
    }
    try {
        ObjectCacheRequest request;
        request.generated_directory = argv[1];
        request.repo_root = VORNAK_DISTRIBUTION_DIR;
        request.nlohmann_include = VORNAK_JSON_INCLUDE_DIR;
        request.cache_root = argv[2];
        request.toolchain = {"/usr/bin/clang++-19", "/usr/bin/llvm-ar-19", "x86_64-unknown-linux-gnu",
                             "x86_64-linux-thinlto-release-v1", std::nullopt};
        request.jobs = 1;
        request.dependencies = {{"generated/kelvo_whole_aot_generated.h",
                                 std::filesystem::path(argv[1]) / "kelvo_whole_aot_generated.h"}};
        std::cout << build_generated_cpp_archive(request).to_json().dump() << "\n";
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
