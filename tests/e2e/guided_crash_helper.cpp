// VelmoraVornak with the crash points of the guided installation and the
// activation transaction compiled in; tests copy it into a package.
#include <exception>
#include <iostream>

#include "entry/dispatch.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        return vornak::entry::run_entry(arguments, std::cout, std::cerr);
    } catch (const std::exception& failure) {
        std::cerr << "VelmoraVornak: " << failure.what() << "\n";
        return 1;
    }
}
