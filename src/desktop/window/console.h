// Hides the console window that Windows created for this process alone.
#pragma once

namespace vornak::desktop {

// On Windows, when this process is the only one attached to its console,
// that console was made for it: hide its window. A console shared with
// other processes stays; failures are ignored. Elsewhere nothing.
void hide_own_console();

}  // namespace vornak::desktop
