// Runs one whole-AOT plugin build of the synthetic program, for the crash
// tests. Built with the fault points compiled in: VORNAK_FAULT_POINT and
// VORNAK_FAULT_HIT name the passage at which the process kills itself.
//
//   whole_aot_plugin_crash_helper linux INPUT CACHE
//       the real clang++, llvm-ar and support library, Linux target
//   whole_aot_plugin_crash_helper windows INPUT CACHE TOOLS
//       played tools of TOOLS (write_fake_toolchain) with the sysroot
//       TOOLS/sysroot, Windows target: the request cache is in play
//
// Prints the build's result as JSON; exit status 0 on success, 1 otherwise.
#include <exception>
#include <iostream>
#include <string>

#include "aot/fake_build_tools.h"
#include "aot/fault_points.h"
#include "aot/whole_aot_plugin.h"
#include "support/fault_points.h"

namespace vornak::aot {

void aot_fault_point(const char* name) { testing::kill_at_chosen_fault_point(name); }

}  // namespace vornak::aot

int main(int argc, char** argv) {
    using namespace vornak::aot;
    namespace fs = std::filesystem;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!(mode == "linux" && argc == 4) && !(mode == "windows" && argc == 5)) {
        std::cerr << "usage: whole_aot_plugin_crash_helper linux|windows INPUT CACHE [TOOLS]\n";
        return 2;
    }
    try {
        const fs::path input = argv[2];
        WholeAotPluginRequest request;
        request.program_path = input / "program.json";
        request.selection_path = input / "selection.json";
        request.code_path = input / "synthetic.bin";
        request.cache_root = argv[3];
        request.shard_count = 1;
        request.jobs = 1;
        vornak::testing::FakeTools tools;
        if (mode == "linux") {
            request.toolchain = {"/usr/bin/clang++-19", "/usr/bin/llvm-ar-19", VORNAK_WHOLE_AOT_SUPPORT_LIBRARY,
                                 VORNAK_JSON_INCLUDE_DIR, "x86_64-unknown-linux-gnu", "x86_64-linux-thinlto-release-v1",
                                 std::nullopt};
            request.distribution_root = VORNAK_DISTRIBUTION_DIR;
        } else {
            const fs::path directory = argv[4];
            request.toolchain = {directory / "llvm/clang-cl.exe", directory / "llvm/llvm-lib.exe",
                                 directory / "support.a", directory / "json", "x86_64-pc-windows-msvc",
                                 "x86_64-windows-thinlto-release-v1", directory / "sysroot"};
            request.distribution_root = directory / "dist";
            request.runner = tools.runner();
        }
        std::cout << build_whole_aot_plugin(request).dump() << "\n";
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
