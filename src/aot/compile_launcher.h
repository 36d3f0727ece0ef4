// The compile launcher: a program that takes a compiler's command line and
// runs it, possibly on another machine (distcc, or any wrapper of that form).
// It stands before the compiler in each unit's command and is no part of an
// object's identity: the same sources, toolchain and arguments give the same
// keys whether a unit is compiled here or elsewhere.
//
// The objects agree in code, not always in every byte: a ThinLTO object
// records the name of the file its compiler was given as the module's source
// file name, and ThinLTO derives the summary's module hash and the global
// identifiers of internal symbols from the module. distcc preprocesses the
// unit here and has the server compile that text under a temporary name of its
// own ("distccd_XXXXXXXX.ii" in the server's TMPDIR), which no compiler option
// maps back (the debug and file prefix maps do not reach the module name).
// A local object names the unit's path, so it too differs between two
// generated directories with the same key. The cache keeps whichever object
// was published first under a key; all of them carry the same code, though a
// plugin linked from them may differ in the names of promoted internal symbols.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/host.h"

namespace vornak::aot {

// Names the launcher when no setting does; empty or unset means none.
inline constexpr const char* COMPILE_LAUNCHER_VARIABLE = "VORNAK_COMPILE_LAUNCHER";

// The launcher a build uses: the setting when given (empty text: none), else
// the environment's COMPILE_LAUNCHER_VARIABLE. A name without a directory is
// looked up in the environment's PATH, any other path is taken from the
// working directory; the result is absolute but keeps the name it was given,
// since launchers such as distcc take their mode from it. Fails with
// WholeAotObjectError "native compile launcher was not found: {name}" or
// "native compile launcher is not a regular file: {path}".
std::optional<std::filesystem::path> compile_launcher(const std::optional<std::string>& setting,
                                                      const Environment& environment);

}  // namespace vornak::aot
