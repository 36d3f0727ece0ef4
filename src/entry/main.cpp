/*
 * Prepares the standard streams and the terminate diagnostic, then gives the arguments and two
 * window callbacks to run_program, whose status becomes the exit status.
 */
#include <iostream>

#include "desktop/window/gui_smoke.h"
#include "desktop/window/window_application.h"
#include "entry/program.h"
#include "foundation/host.h"

int main(int argc, char** argv) {
    const bool output_open = vornak::prepare_standard_streams();
    vornak::entry::install_terminate_diagnostic();
    vornak::entry::WindowModes window_modes;
    window_modes.window = [](const std::optional<std::string>& startup_error) {
        return vornak::desktop::run_window(startup_error, std::cout);
    };
    window_modes.gui_smoke = [](const std::vector<std::string>& arguments) {
        return vornak::desktop::run_gui_smoke(arguments, std::cout, std::cerr);
    };
    // run_program catches what the chosen mode throws; this handler also covers program_arguments,
    // which is evaluated before run_program begins.
    try {
        return vornak::entry::run_program(vornak::program_arguments(argc, argv), output_open, std::cout, std::cerr,
                                          window_modes);
    } catch (...) {
        std::cerr << "VelmoraVornak: " << vornak::entry::unexpected_failure_text(std::current_exception()) << "\n";
        return 1;
    }
}
