// The compile launcher: a program that takes a compiler's command line and
// runs it, possibly on another machine (distcc, or any wrapper of that form).
// It stands before the compiler in each unit's command and is no part of an
// object's identity: the same sources, toolchain and arguments give the same
// keys whether a unit is compiled here or elsewhere.
//
// The objects agree byte for byte when the compile runs under the same name
// everywhere. A ThinLTO object records the name of the file its compiler was
// given as the module's source file name, and ThinLTO derives the summary's
// module hash and the global identifiers of internal symbols from it. A unit
// is therefore compiled under its bare name in the generated directory (the
// compiler runs there), which is the same in every generated directory.
// distcc preprocesses the unit here and has the server compile that text
// under a temporary name of its own ("distccd_XXXXXXXX.ii" in the server's
// TMPDIR), which no compiler option maps back. The compile wrapper
// (vornak-compile-unit, companions/vornak_compile_unit) mends that: named
// after the launcher, it stands before the compiler on both machines and has
// the server compile the preprocessed text from standard input under the
// name its first line marker gives, the unit's bare name. It must lie at the
// same path on the client and every server and be allowed by each server's
// command list (DISTCC_CMDLIST, or an entry in /usr/lib/distcc). Without it
// the objects carry the same code under a different module name, and the
// cache keeps whichever was published first under a key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/host.h"

namespace vornak::aot {

// Name the launcher and the wrapper when no setting does; empty or unset
// means none.
inline constexpr const char* COMPILE_LAUNCHER_VARIABLE = "VORNAK_COMPILE_LAUNCHER";
inline constexpr const char* COMPILE_WRAPPER_VARIABLE = "VORNAK_COMPILE_WRAPPER";

// The launcher a build uses: the setting when given (empty text: none), else
// the environment's COMPILE_LAUNCHER_VARIABLE. A name without a directory is
// looked up in the environment's PATH, any other path is taken from the
// working directory; the result is absolute but keeps the name it was given,
// since launchers such as distcc take their mode from it. Fails with
// WholeAotObjectError "native compile launcher was not found: {name}" or
// "native compile launcher is not a regular file: {path}".
std::optional<std::filesystem::path> compile_launcher(const std::optional<std::string>& setting,
                                                      const Environment& environment);

// The wrapper, found like the launcher from the setting or
// COMPILE_WRAPPER_VARIABLE; a build uses it only together with a launcher.
// Fails with WholeAotObjectError "native compile wrapper was not found:
// {name}" or "native compile wrapper is not a regular file: {path}".
std::optional<std::filesystem::path> compile_wrapper(const std::optional<std::string>& setting,
                                                     const Environment& environment);

}  // namespace vornak::aot
