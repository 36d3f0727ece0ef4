/*
 * Checks choose_mode against a table of argument lists: a mode switch works only in first place,
 * and anything unrecognised there, even an empty string, goes to the command line.
 */
#include "entry/dispatch.h"

#include <gtest/gtest.h>

namespace vornak::entry {
namespace {

TEST(ChooseMode, OnlyTheFirstArgumentCounts) {
    using Arguments = std::vector<std::string>;
    const std::pair<Arguments, EntryMode> cases[] = {
        {{}, EntryMode::Window},
        {{"--play"}, EntryMode::Play},
        {{"--play", "doctor"}, EntryMode::Play},
        {{"--install-worker", "--rom", "x"}, EntryMode::InstallWorker},
        {{"--gui-smoke"}, EntryMode::GuiSmoke},
        {{"doctor", "--play"}, EntryMode::CommandLine},
        {{"verify", "--install-worker"}, EntryMode::CommandLine},
        {{"--help"}, EntryMode::CommandLine},
        {{"-h"}, EntryMode::CommandLine},
        {{""}, EntryMode::CommandLine},
    };
    for (const auto& [arguments, mode] : cases) {
        // The label tests for an empty list first, since front() on an empty vector is undefined.
        EXPECT_EQ(choose_mode(arguments), mode) << (arguments.empty() ? "(none)" : arguments.front());
    }
}

}  // namespace
}  // namespace vornak::entry
