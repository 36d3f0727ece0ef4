// Command wrapper around the whole-AOT C++ generator, used by the build to
// generate the sources of the title plugins it ships:
//   kelvo-whole-aot-cpp PROGRAM SELECTION CODE OUTPUT_DIRECTORY SHARD_COUNT
#include <exception>
#include <iostream>
#include <string>

#include "whole_aot_cpp.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: kelvo-whole-aot-cpp PROGRAM SELECTION CODE OUTPUT_DIRECTORY SHARD_COUNT\n";
        return 2;
    }
    try {
        const auto result = kelvo::generate(argv[1], argv[2], argv[3], argv[4], std::stoi(argv[5]), "affinity");
        std::cout << result.at("functions").size() << " functions, " << result.at("instructions") << " instructions\n";
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "kelvo-whole-aot-cpp: " << failure.what() << "\n";
        return 1;
    }
}
