// Names the calling thread for debuggers and process listings.
#pragma once

#include <string_view>

namespace vornak {

// Linux keeps the first 15 bytes; Windows from version 10 on keeps it whole,
// older systems go without. Never fails.
void name_current_thread(std::string_view name);

}  // namespace vornak
