/*
 * Passes the directory straight on to the aot function that writes the files.
 */
#include "support/synthetic_program.h"

#include "aot/abi_validation.h"

namespace vornak::testing {

void write_synthetic_program(const std::filesystem::path& directory) { aot::write_synthetic_program(directory); }

}  // namespace vornak::testing
