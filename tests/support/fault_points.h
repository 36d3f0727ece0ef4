// The killing half of a fault point, for crash-test helpers: a helper built
// with its subsystem's points compiled in defines the point function by
// calling this.
#pragma once

namespace vornak::testing {

// Kills the process at once (SIGKILL, as a power cut or kill -9 would) when
// VORNAK_FAULT_POINT names this point and this is its VORNAK_FAULT_HIT-th
// passage (the first when unset).
void kill_at_chosen_fault_point(const char* name);

}  // namespace vornak::testing
