// Loading a title plugin and checking that it speaks this runtime's plugin
// ABI: both title queries answer version 2 with a consistent program record
// and refuse every other version.
#pragma once

#include <string>

#include "velmora_title_whole_aot_abi.h"

namespace velmora {

// The checked program record; throws std::runtime_error saying what is wrong.
// The library stays loaded for the life of the process.
const VelmoraTitleWholeAotProgram& load_title_plugin(const std::string& path);

}  // namespace velmora
