// The window's self-test: opens the real main window on the real desktop,
// checks its layout and that the install button follows the input,
// optionally installs a title through it, and writes a JSON report.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "foundation/json.h"

namespace vornak::desktop {

// Given the arguments after --gui-smoke: --output (required), --rom,
// --timeout (seconds, default 180) and --screenshot (a PNG of the window as
// it was checked). Gives 0 when the report says "passed", 1 when it says
// "failed", 2 for a malformed command line (usage on err).
int run_gui_smoke(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// One object per button, entry, label, progress bar and combo box below
// root: class, bounds relative to root, mapped.
ordered_json widget_records(QWidget* root);

// The records that reach outside a window of the given size.
ordered_json clipped(const ordered_json& records, int width, int height);

// The window manager's state of a top-level widget: "normal", "iconic",
// "zoomed", "fullscreen" or "withdrawn".
std::string window_state(const QWidget* root);

}  // namespace vornak::desktop
