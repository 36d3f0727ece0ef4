// The demo title prepared the way `prepare` does it, for tests and
// benchmarks of the stages that build on a prepared title.
#pragma once

#include <filesystem>

namespace vornak::testing {

// The staged package's distribution, whose translator data is the demo
// title's.
std::filesystem::path demo_distribution();

// Copies the demo title's code and ExHeader (and a small RomFS) into
// {data}/sources, verifies them against a recipe naming them and prepares
// the title under {data}/titles; gives the prepared title directory.
std::filesystem::path prepare_demo_title(const std::filesystem::path& data);

}  // namespace vornak::testing
