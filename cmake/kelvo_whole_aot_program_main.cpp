// Command wrapper around the structural builder's entry, for manual use:
//   kelvo-whole-aot-program --code code.bin --inventory inventory.csv ...
#include <string>
#include <vector>

#include "whole_aot_program.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return kelvo::whole_aot_program::main(arguments);
}
