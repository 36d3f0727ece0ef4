// The message of a refusal, for tables of refused inputs.
#pragma once

#include <functional>
#include <string>

#include "foundation/errors.h"

namespace vornak::testing {

// The message of the ValueError the action throws, or "(accepted)".
inline std::string refusal(const std::function<void()>& action) {
    try {
        action();
    } catch (const ValueError& error) {
        return error.what();
    }
    return "(accepted)";
}

}  // namespace vornak::testing
