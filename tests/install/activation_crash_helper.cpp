// Runs one activation over real target files, for the crash tests. Built with
// the fault points compiled in: VORNAK_FAULT_POINT and VORNAK_FAULT_HIT name
// the passage at which the process kills itself.
//
//   activation_crash_helper INSTALLATION MODE SOURCES TARGET...
//
// MODE publish: the body gives target number i the bytes of SOURCES/i, or
//               deletes it when that file is missing;
//      fail:    the same, then the body fails;
//      recover: the body does nothing.
// Exit status 0 on success, 3 when the body's failure came back, 1 otherwise.
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "install/activation_transaction.h"
#include "install/fault_injection.h"

namespace fs = std::filesystem;
using namespace vornak;

namespace {

struct BodyFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void publish(const fs::path& sources, const std::vector<fs::path>& targets) {
    for (std::size_t index = 0; index < targets.size(); ++index) {
        const fs::path source = sources / std::to_string(index);
        if (fs::exists(source)) {
            // Written in two halves, so a kill can leave the temporary of a
            // half-written target beside it.
            const std::string bytes = read_file_bytes(source);
            AtomicFile file(targets[index]);
            file.write(std::string_view(bytes).substr(0, bytes.size() / 2));
            install::activation_fault_point("body-target-half-written");
            file.write(std::string_view(bytes).substr(bytes.size() / 2));
            file.commit();
        } else {
            fs::remove(targets[index]);
        }
        install::activation_fault_point("body-target-replaced");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: activation_crash_helper INSTALLATION MODE SOURCES TARGET...\n";
        return 2;
    }
    const fs::path installation = argv[1];
    const std::string mode = argv[2];
    const fs::path sources = argv[3];
    const std::vector<fs::path> targets(argv + 4, argv + argc);
    try {
        install::activation_transaction(installation, targets, [&] {
            if (mode == "recover") {
                return;
            }
            publish(sources, targets);
            if (mode == "fail") {
                throw BodyFailure("publication failed");
            }
        });
    } catch (const BodyFailure& failure) {
        std::cerr << failure.what() << "\n";
        return 3;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
