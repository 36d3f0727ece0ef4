// The message of the failure an action raises, for tables of refusals.
#pragma once

#include <functional>
#include <string>

namespace vornak::testing {

// The what() text of the Error that the action throws, or "(no failure)".
// Failures of other types propagate, so the wrong kind fails the test.
template <typename Error>
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "(no failure)";
}

}  // namespace vornak::testing
