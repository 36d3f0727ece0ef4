// Play mode's choice between the game and the window.
#include "desktop/play_mode.h"

#include <gtest/gtest.h>

#include <sstream>

#include "foundation/errors.h"

namespace vornak::desktop {
namespace {

// What one run of play mode did: its status, the windows it opened, the number of launch attempts
// and its error text.
struct PlayRun {
    int status;
    std::vector<std::optional<std::string>> windows;  // the start-up error of each window run
    int launches;
    std::string err;
};

// Runs play mode with recording steps in place of the real ones. The window step returns 4, a
// status the games here do not use, so the result shows which way was taken.
PlayRun play(const std::vector<std::string>& arguments, bool active, const std::function<Process()>& launch) {
    PlayRun run{0, {}, 0, {}};
    PlayModeSteps steps{[&run](const std::optional<std::string>& error) {
                            run.windows.push_back(error);
                            return 4;
                        },
                        [active] { return active; },
                        [&run, &launch] {
                            // Counted before the launch, so an attempt that throws is counted too.
                            ++run.launches;
                            return launch();
                        }};
    std::ostringstream err;
    run.status = run_play_mode(arguments, err, steps);
    run.err = err.str();
    return run;
}

Process game_ending_with(int status) {
    return start_process({"/bin/sh", "-c", "exit " + std::to_string(status)});
}

TEST(PlayMode, LaunchesTheActiveTitleOrOpensTheWindow) {
    const auto game = [] { return game_ending_with(3); };
    const PlayRun played = play({}, true, game);
    // The game's own exit status becomes that of play mode.
    EXPECT_EQ(played.status, 3);
    EXPECT_EQ(played.launches, 1);
    EXPECT_TRUE(played.windows.empty());

    const PlayRun none = play({}, false, game);
    EXPECT_EQ(none.status, 4);
    EXPECT_EQ(none.launches, 0);
    // One window run without a start-up error, which differs from an empty list, where no window
    // opened.
    EXPECT_EQ(none.windows, std::vector<std::optional<std::string>>{std::nullopt});

    // The option opens the window even though a title is active.
    const PlayRun vornak = play({"--vornak"}, true, game);
    EXPECT_EQ(vornak.status, 4);
    EXPECT_EQ(vornak.launches, 0);
    EXPECT_EQ(vornak.windows.size(), 1u);
}

TEST(PlayMode, AFailedLaunchOpensTheWindowWithItsText) {
    // The return type has to be spelled out: a body that only throws would be deduced as void and
    // would not fit the launch step.
    const PlayRun failed = play({}, true, []() -> Process {
        throw VornakError("An activation was interrupted; run Vornak again before playing");
    });
    EXPECT_EQ(failed.status, 4);
    // The text goes to the error stream with a line break and to the window without one.
    EXPECT_EQ(failed.err, "An activation was interrupted; run Vornak again before playing\n");
    EXPECT_EQ(failed.windows, std::vector<std::optional<std::string>>{
                                  "An activation was interrupted; run Vornak again before playing"});
}

TEST(PlayMode, OtherArgumentsPrintTheUsage) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--window"}, {"--vornak", "--vornak"}, {"doctor"}}) {
        // A title is active and could be launched, so the zero counts below show that the
        // arguments are refused first.
        const PlayRun refused = play(arguments, true, [] { return game_ending_with(0); });
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, "Usage: velmora [--vornak]\n");
        EXPECT_EQ(refused.launches, 0);
        EXPECT_TRUE(refused.windows.empty());
    }
}

}  // namespace
}  // namespace vornak::desktop
