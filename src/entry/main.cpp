#include <iostream>

#include "entry/program.h"
#include "foundation/host.h"

int main(int argc, char** argv) {
    const bool output_open = vornak::prepare_standard_streams();
    vornak::entry::install_terminate_diagnostic();
    try {
        return vornak::entry::run_program(vornak::program_arguments(argc, argv), output_open, std::cout, std::cerr);
    } catch (...) {
        std::cerr << "VelmoraVornak: " << vornak::entry::unexpected_failure_text(std::current_exception()) << "\n";
        return 1;
    }
}
