// Build tools played by the tests: compiler, archiver and linker of both
// dialects, through the command runner of the AOT builds.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aot/object_cache.h"
#include "support/temporary_directory.h"

namespace vornak::testing {

// Plays compiler, archiver and linker in both dialects: every output named
// on a command line is written with bytes derived from the name of the last
// argument (the same in every cache), and each command is recorded. `respond` may answer a command instead.
class FakeTools {
public:
    std::function<std::optional<aot::CommandResult>(const std::vector<std::string>&)> respond;

    aot::CommandRunner runner() {
        return [this](const std::vector<std::string>& command, const std::filesystem::path&) -> aot::CommandResult {
            {
                const std::lock_guard lock(mutex_);
                commands_.push_back(command);
            }
            if (respond) {
                if (auto answer = respond(command)) {
                    return *answer;
                }
            }
            const std::string last = std::filesystem::path(command.back()).filename().string();
            for (std::size_t i = 1; i < command.size(); ++i) {
                const std::string& argument = command[i];
                for (const char* flag : {"/Fo", "/Fe", "/out:"}) {
                    if (argument.starts_with(flag)) {
                        write_file(argument.substr(std::string(flag).size()), "output of " + last);
                    }
                }
                if ((argument == "-o" || argument == "rcs") && i + 1 < command.size()) {
                    write_file(command[i + 1], "output of " + last);
                }
            }
            return {0, "", ""};
        };
    }

    std::vector<std::vector<std::string>> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(commands_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<std::string>> commands_;
};

// In `directory`: dist/ (a copy of the distribution's tools/, overwritten
// when present), llvm/ with fake tools of both dialects, support.a and the
// JSON include root json/.
inline void write_fake_toolchain(const std::filesystem::path& directory, const std::filesystem::path& distribution) {
    namespace fs = std::filesystem;
    fs::create_directories(directory / "dist");
    fs::copy(distribution / "tools", directory / "dist/tools",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const char* tool : {"clang++", "ld.lld", "llvm-ar", "clang-cl.exe", "lld-link.exe", "llvm-lib.exe"}) {
        write_file(directory / "llvm" / tool, std::string("tool ") + tool);
    }
    write_file(directory / "support.a", "support library");
    write_file(directory / "json/nlohmann/json_fwd.hpp", "// json\n");
}

}  // namespace vornak::testing
