/*
 * Picks a row of the release platform table, by processor and system name or by target triple, and
 * throws ValueError when none fits.
 */
#include "foundation/platform.h"


#include "foundation/errors.h"
#include "foundation/host.h"
#include "foundation/text.h"

namespace vornak {

namespace {

// Searched by for_target alone; a further platform also needs its own branch in host_platform.
constexpr ReleasePlatform PLATFORMS[] = {WINDOWS, LINUX};


}  // namespace

ReleasePlatform host_platform(std::optional<std::string> machine, std::optional<std::string> system) {
    const std::string processor = ascii_lower(machine ? *machine : host_machine());
    if (processor != "amd64" && processor != "x86_64") {
        throw ValueError("This release requires an x86-64 host, not " + processor);
    }
    const std::string name = ascii_lower(system ? *system : host_system());
    if (name == "windows") {
        return WINDOWS;
    }
    if (name == "linux") {
        return LINUX;
    }
    throw ValueError("Unsupported release platform: " + name);
}

ReleasePlatform for_target(std::string_view target) {
    for (const ReleasePlatform& platform : PLATFORMS) {
        if (platform.target == target) {
            return platform;
        }
    }
    throw ValueError("Unsupported release target: " + std::string(target));
}

ReleasePlatform catalog_platform(const json& catalog) {
    auto target = catalog.find("target");
    if (target == catalog.end()) {
        return WINDOWS;
    }
    // A target that is not a string is looked up as its JSON text, so null or 5 ends in
    // for_target's ValueError, not in the WINDOWS default.
    return for_target(target->is_string() ? target->get<std::string>() : target->dump());
}

bool is_windows(const ReleasePlatform& platform) {
    // Equality covers every field, so a copy with one changed name does not count.
    return platform == WINDOWS;
}

}  // namespace vornak
