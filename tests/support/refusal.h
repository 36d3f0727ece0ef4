// The message of a refusal, for tables of refused inputs.
#pragma once

#include "foundation/errors.h"
#include "support/failure_message.h"

namespace vornak::testing {

// The message of the ValueError the action throws, or "(no failure)".
inline std::string refusal(const std::function<void()>& action) {
    return message_of<ValueError>(action);
}

}  // namespace vornak::testing
