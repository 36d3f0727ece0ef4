/*
 * Gathers the running installation's locations, its portal setting and its two callbacks into the
 * context; the lambda narrows the launch to the signature of TitleLauncher.
 */
#include "desktop/window/window_context.h"

#include "desktop/guided_install.h"
#include "desktop/portal_picker.h"
#include "foundation/host.h"
#include "foundation/layout.h"

namespace vornak::desktop {

WindowContext running_window_context() {
    const HostLayout layout = installation_layout();
    return {default_gui_data_root(), layout.package, executable_path(), layout.use_file_portal, &choose,
            [](const std::filesystem::path& data_root) { return launch_runtime(data_root); }};
}

}  // namespace vornak::desktop
