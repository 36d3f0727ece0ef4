// Crash points of the AOT builds, for tests of crash safety. Only the crash
// test helper defines VORNAK_FAULT_INJECTION (and the function, which kills
// the process at the chosen passage); everywhere else a point is nothing.
#pragma once

namespace vornak::aot {

#ifdef VORNAK_FAULT_INJECTION
void aot_fault_point(const char* name);
#else
inline void aot_fault_point(const char*) {}
#endif

}  // namespace vornak::aot
