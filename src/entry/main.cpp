#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "entry/dispatch.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        return vornak::entry::run_entry(arguments, std::cout, std::cerr);
    } catch (const std::exception& failure) {
        // Failures outside the reported kinds (and an unusable host) end here.
        std::cerr << "VelmoraVornak: " << failure.what() << "\n";
        return 1;
    }
}
