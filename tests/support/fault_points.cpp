/*
 * Counts the passages of the fault point chosen through the environment and kills the process at
 * the requested one.
 */
#include "support/fault_points.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace vornak::testing {

void kill_at_chosen_fault_point(const char* name) {
    static std::mutex mutex;
    static std::map<std::string, long> passages;
    const char* chosen = std::getenv("VORNAK_FAULT_POINT");
    if (chosen == nullptr || std::strcmp(chosen, name) != 0) {
        return;
    }
    const char* hit = std::getenv("VORNAK_FAULT_HIT");
    std::lock_guard lock(mutex);
    // Counting starts at 1, so a hit of 3 kills on the third passage and 0 never matches.
    if (++passages[name] == (hit != nullptr ? std::atol(hit) : 1)) {
        std::raise(SIGKILL);
    }
}

}  // namespace vornak::testing
