/*
 * Wraps one run of the program. run_program turns away a result-printing mode when standard output
 * is closed, calls run_entry, converts an escaped exception into a diagnostic with status 1, and
 * finally checks that the output stream accepted the result. The same failure wording serves the
 * terminate handler, which covers exceptions that never reach run_program.
 */
#include "entry/program.h"

#include <cstdlib>
#include <iostream>
#include <new>
#include <stdexcept>
#include <system_error>

#include "entry/dispatch.h"
#include "foundation/errors.h"
#include "foundation/json.h"

namespace vornak::entry {

namespace {

constexpr const char* PROGRAM = "VelmoraVornak: ";

bool prints_results(EntryMode mode) {
    return mode == EntryMode::CommandLine || mode == EntryMode::InstallWorker;
}

}  // namespace

std::string unexpected_failure_text(std::exception_ptr failure) {
    // Rethrowing lets the handlers sort the failure by type. The specific types all derive from
    // std::exception, so its handler must stay below them or it would take their failures.
    try {
        std::rethrow_exception(failure);
    } catch (const VornakError& error) {
        return failure_message(error);
    } catch (const ValueError& error) {
        return failure_message(error);
    } catch (const std::system_error& error) {
        return failure_message(error);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::length_error& error) {
        return std::string("a requested size exceeds what this program can hold (") + error.what() + ")";
    } catch (const std::exception& error) {
        return "internal failure: " + json_error_text(error);
    } catch (...) {
        return "internal failure of an unknown kind";
    }
}

void install_terminate_diagnostic() {
    std::set_terminate([] {
        // The pointer is null when std::terminate was called without an exception in flight, for
        // example by destroying a joinable thread; a null pointer must not be rethrown.
        const std::exception_ptr failure = std::current_exception();
        const std::string text = failure ? unexpected_failure_text(failure) : "terminated without a failure";
        std::cerr << PROGRAM << text << std::endl;
        std::abort();
    });
}

int run_program(const std::vector<std::string>& arguments, bool output_open, std::ostream& out,
                std::ostream& err, const WindowModes& window_modes) {
    if (!output_open && prints_results(choose_mode(arguments))) {
        err << PROGRAM << "standard output is closed; the result would be lost" << std::endl;
        return 1;
    }
    int status = 1;
    try {
        status = run_entry(arguments, out, err, window_modes);
    } catch (...) {
        // Failures outside the reported kinds, and an unusable host, end here.
        err << PROGRAM << unexpected_failure_text(std::current_exception()) << std::endl;
        status = 1;
    }
    // A write error may surface only when the buffer is flushed, so the stream is tested
    // afterwards. A nonzero status is kept: 2 stays 2, while 0 becomes 1.
    out.flush();
    if (!out) {
        err << PROGRAM << "the result could not be written to standard output" << std::endl;
        return status != 0 ? status : 1;
    }
    return status;
}

}  // namespace vornak::entry
