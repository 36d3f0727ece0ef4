// A private X server for one test: Xvfb picks a free display number itself
// and reports it (-displayfd), so tests running side by side never race for
// one; it runs in a process group of its own and ends with this object.
#pragma once

#include <string>

#include "foundation/host.h"
#include "foundation/process.h"

namespace vornak::testing {

class XvfbDisplay {
public:
    // Starts the server and waits until it accepts clients.
    XvfbDisplay();

    // ":N"
    const std::string& name() const { return name_; }

    // The running process's environment for a client of this display only:
    // DISPLAY set, Wayland and platform overrides removed, and the sanitizer
    // settings that the toolkit's libraries need.
    Environment client_environment() const;

private:
    Process server_;
    std::string name_;
};

}  // namespace vornak::testing
