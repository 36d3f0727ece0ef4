// Runs one IR preparation or direct AOT build over a prepared title, for the
// crash tests. Built with the AOT fault points compiled in: VORNAK_FAULT_POINT
// and VORNAK_FAULT_HIT name the passage at which the process kills itself.
//
//   aot_crash_helper prepare-ir PREPARED CACHE DISTRIBUTION
//   aot_crash_helper build PREPARED LLC LINKER CACHE SHARDS JOBS DISTRIBUTION
//
// Prints the stage's result and exits with 0, or 1 with the failure.
#include <exception>
#include <iostream>
#include <string>

#include "aot/fault_points.h"
#include "content/build_orchestration.h"
#include "support/fault_points.h"

namespace vornak::aot {
void aot_fault_point(const char* name) { testing::kill_at_chosen_fault_point(name); }
}  // namespace vornak::aot

int main(int argc, char** argv) {
    using namespace vornak;
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "prepare-ir" && argc == 5) {
            std::cout << content::prepare_private_aot_ir({argv[2], argv[3], std::nullopt,
                                                          aot::load_default_frontend(std::filesystem::path(argv[4]))})
                             .dump()
                      << "\n";
            return 0;
        }
        if (mode == "build" && argc == 9) {
            std::cout << content::build_private_direct_aot({argv[2], argv[3], argv[4], argv[5], std::stoi(argv[6]),
                                                            std::stoi(argv[7]), std::filesystem::path(argv[8])})
                             .dump()
                      << "\n";
            return 0;
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: aot_crash_helper prepare-ir PREPARED CACHE DISTRIBUTION\n"
                 "       aot_crash_helper build PREPARED LLC LINKER CACHE SHARDS JOBS DISTRIBUTION\n";
    return 2;
}
