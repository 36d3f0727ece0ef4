// The error types that reach the edges of Vornak.
//
// Three kinds of failure are reported to the user: VornakError (the
// application's own), ValueError (invalid data or arguments, with fixed
// messages) and operating-system failures (std::system_error and
// std::filesystem::filesystem_error). Anything else is a programming fault.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace vornak {

// The application's own failure: one English message and no code.
class VornakError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Invalid data or arguments. Subsystem errors of the invalid-input family
// derive from it.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The failure's own text for the user: the message of VornakError,
// ValueError and std::system_error as it stands; for a filesystem_error the
// operation, the operating system's message and the path(s), without the
// library's prefix.
std::string failure_message(const std::exception& failure);

}  // namespace vornak
