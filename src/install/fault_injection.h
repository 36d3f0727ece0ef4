// Crash points for tests of crash safety. Only a test build defines
// VORNAK_FAULT_INJECTION; everywhere else a point compiles to nothing.
#pragma once

namespace vornak::install {

#ifdef VORNAK_FAULT_INJECTION
// Kills the process at once (SIGKILL, as a power cut or kill -9 would) when
// VORNAK_FAULT_POINT names this point and this is its VORNAK_FAULT_HIT-th
// passage (the first when unset).
void activation_fault_point(const char* name);
#else
inline void activation_fault_point(const char*) {}
#endif

}  // namespace vornak::install
