// Built only while this tree carries no file portal picker: a choice through
// the portal then fails with a plain message instead of a missing symbol.
#include "desktop/portal_picker.h"

#include "foundation/errors.h"

namespace vornak::desktop {

std::optional<std::filesystem::path> choose(const std::filesystem::path&, const std::string&, bool,
                                            const std::string&, const std::atomic<bool>&) {
    throw VornakError("The desktop file portal is not available in this build");
}

std::filesystem::path selected_path(std::string_view) {
    throw VornakError("The desktop file portal is not available in this build");
}

}  // namespace vornak::desktop
