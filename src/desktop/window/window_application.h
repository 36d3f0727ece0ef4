// The desktop toolkit's application object and the window's own entry: the
// guided window that Vornak shows without arguments and that play mode opens.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

class QApplication;

namespace vornak::desktop {

// The toolkit's application object, or none when the toolkit cannot be
// loaded (no display, no platform plugin): then "Velmora Vornak GUI is
// unavailable: {reason}" has been printed on out.
std::unique_ptr<QApplication> create_application(std::ostream& out);

// Runs the window until it is closed and gives the exit status; with a
// start-up error, shows it first in a box titled "Velmora".
int run_window(const std::optional<std::string>& startup_error, std::ostream& out);

}  // namespace vornak::desktop
