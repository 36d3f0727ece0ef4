/*
 * Checks the progress line, first as text from progress_line and then as the bytes a
 * TerminalProgress writes to a descriptor. Build code calls the report functions without naming a
 * listener; a ScopedBuildProgress connects them to the display for as long as it lives.
 */
#include "entry/terminal_progress.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "foundation/files.h"
#include "support/temporary_directory.h"

namespace vornak::entry {
namespace {

TEST(TerminalProgress, LineShowsStageUnitsAndElapsedTime) {
    EXPECT_EQ(progress_line("structural IR", 0, 0, 0.04), "structural IR [0.0 s]");
    // A total of 0, as above, leaves the unit count out. Times keep one decimal: 0.04 shows as 0.0
    // and 12.345 as 12.3.
    EXPECT_EQ(progress_line("whole-AOT plugin", 3, 257, 12.345), "whole-AOT plugin: 3/257 units compiled [12.3 s]");
}

TEST(TerminalProgress, DrawsInPlaceAndClearsItsLineAtTheEnd) {
    testing::TemporaryDirectory root;
    const auto path = root / "terminal";
    // A regular file stands in for the terminal because it keeps each redraw, including those a
    // screen would overwrite.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(descriptor, 0);
    {
        TerminalProgress progress(descriptor);
        // Declared after progress, so it is destroyed first: reports stop arriving before the
        // display goes away. The descriptor is closed only after both, since the display still
        // clears its line at the end.
        const ScopedBuildProgress listening(progress);
        report_build_stage("whole-AOT plugin");
        report_build_units(2, 5);
        ::usleep(600'000);  // at least one redraw after the update
    }
    report_build_units(5, 5);  // nobody listens any more
    ::close(descriptor);
    const std::string drawn = read_file_bytes(path);
    EXPECT_TRUE(drawn.starts_with("\r")) << drawn;
    EXPECT_NE(drawn.find("whole-AOT plugin: 2/5 units compiled ["), std::string::npos) << drawn;
    // The report made after the block left no trace, which shows that the listener was really
    // disconnected.
    EXPECT_EQ(drawn.find("5/5"), std::string::npos) << drawn;
    // The last drawn line ends by erasing to its right; the final carriage return and erase then
    // blank the line itself.
    EXPECT_TRUE(drawn.ends_with("\x1b[K\r\x1b[K")) << drawn;
}

TEST(TerminalProgress, OnlyTerminalsCount) {
    testing::TemporaryDirectory root;
    const auto path = root / "file";
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_FALSE(is_terminal(descriptor));
    ::close(descriptor);
    // An invalid descriptor simply answers false, so callers need not check for one first.
    EXPECT_FALSE(is_terminal(-1));
}

}  // namespace
}  // namespace vornak::entry
