// The main window's states on the offscreen platform: which actions it
// offers, installing through a real worker process, picking through the
// portal, languages, launching and closing.
#include "desktop/window/vornak_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "desktop/window/gui_smoke.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "support/package_copy.h"
#include "support/temporary_directory.h"

namespace vornak::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Records every box; questions get the scripted answer.
class FakeDialogs : public Dialogs {
public:
    // Title and text are joined as "title: text", so one string comparison in a test checks both.
    // The parent widget is not recorded.
    void show_error(QWidget*, const QString& title, const QString& text) override {
        errors.push_back(title.toStdString() + ": " + text.toStdString());
    }
    void show_info(QWidget*, const QString& title, const QString& text) override {
        infos.push_back(title.toStdString() + ": " + text.toStdString());
    }
    // Returns at once with the scripted answer, so no modal box can block the test. Only the text
    // is kept; the title is dropped.
    bool ask_yes_no(QWidget*, const QString&, const QString& text) override {
        questions.push_back(text.toStdString());
        return answer;
    }
    // The filters follow the title after " | ", while choose_folder records the title alone, so an
    // entry in choices also tells which chooser was opened.
    std::optional<fs::path> choose_file(QWidget*, const QString& title, const QString& filters) override {
        choices.push_back(title.toStdString() + " | " + filters.toStdString());
        return chosen;
    }
    std::optional<fs::path> choose_folder(QWidget*, const QString& title) override {
        choices.push_back(title.toStdString());
        return chosen;
    }

    std::vector<std::string> errors, infos, questions, choices;
    // Starts as a refusal: a close that asks is turned down unless the test, or TearDown, sets
    // this to true first.
    bool answer = false;
    // Shared by both choosers and not used up by a call, so a test sets it again before each click
    // that should give another path.
    std::optional<fs::path> chosen;
};

// A portal choice that waits until the test lets it go or the window closes.
struct FakePortal {
    std::promise<std::optional<fs::path>> outcome;
    // Has to follow outcome, because members are initialized in declaration order and this takes
    // the promise's future. A promise hands out its future only once; the shared form lets get()
    // be called again by a later choice.
    std::shared_future<std::optional<fs::path>> result = outcome.get_future().share();
    std::string title, parent;
    fs::path helper;
    bool directory = false;
    // Set after the plain fields and read before them: a test that has seen true may read title,
    // parent, helper and directory although they were written on another thread.
    std::atomic<bool> called{false};

    PortalChooser chooser() {
        // The lambda holds a pointer to this object, so the FakePortal must stay alive for as long
        // as a choice may run. It blocks until there is an outcome, so it cannot run on the thread
        // that runs the event loop.
        return [this](const fs::path& helper_path, const std::string& title_text, bool folder,
                      const std::string& parent_handle, const std::atomic<bool>& closing) {
            helper = helper_path;
            title = title_text;
            directory = folder;
            parent = parent_handle;
            called = true;
            // Waits in steps of 10 ms instead of once for good, so that a closing window is
            // noticed although no outcome is ever set.
            while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
                if (closing) {
                    return std::optional<fs::path>();
                }
            }
            // Gives back the path, or throws the exception stored with set_exception, which is how
            // a test makes the portal fail.
            return result.get();
        };
    }
};

// Runs the event loop until the condition holds or the time is up.
bool spin_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    // The condition is tested before the time, so one that already holds returns true without
    // handling an event, and one that comes true in the last pass still counts.
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        // Results from workers and portal choices reach the window through the event loop, so
        // waiting without this call would not let the condition change. The short sleep after it
        // keeps the wait from using a whole core.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Each test gets a fresh fixture, with its own folders, recorders and portal. A test prepares
// files or answers first, then calls open(), clicks the real widgets and compares status(),
// actions() and the recorded boxes.
class Window : public ::testing::Test {
protected:
    // A window on this context starts the helper program as its install worker and asks the fake
    // portal. The false switches the portal off; open(true) or the test turns it on.
    WindowContext context(const fs::path& data_root) {
        return {data_root, package.path(), WORKER_HELPER, false, portal.chooser(),
                [this](const fs::path& root) {
                    // Recorded before the possible throw, so a launch that fails is listed too.
                    // launch_failure is read at the click, so a test can set it on a window that
                    // is already open.
                    launched.push_back(root);
                    if (launch_failure) {
                        throw VornakError(*launch_failure);
                    }
                    // A launch that succeeds has to return a real process; this one ends at once
                    // and leaves nothing to clean up.
                    return start_process({"/bin/true"});
                }};
    }

    VornakWindow& open(bool use_portal = false, std::optional<fs::path> data_root = std::nullopt) {
        // Without a folder of its own, a test gets the fixture's temporary data folder, which has
        // no installed title.
        WindowContext made = context(data_root ? *data_root : data.path());
        made.use_file_portal = use_portal;
        return open(made);
    }

    VornakWindow& open(const WindowContext& made) {
        // The window is built on root, so root comes first. Since this line replaces the old root
        // before the old window, a test that opens a second window resets window and then root
        // beforehand.
        root = std::make_unique<QWidget>();
        window = std::make_unique<VornakWindow>(root.get(), dialogs, made);
        root->show();
        // Handles the events caused by show(), so that sizes and states are settled before the
        // test reads them.
        QApplication::processEvents();
        return *window;
    }

    // The three enabled flags compared as one value: {true, false, false} means that only
    // preparation is offered.
    struct Actions {
        bool prepare, launch, language;
        friend bool operator==(const Actions&, const Actions&) = default;
    };
    Actions actions() const {
        return {window->prepare_button()->isEnabled(), window->launch_button()->isEnabled(),
                window->language_box()->isEnabled()};
    }
    std::string status() const { return window->status_label()->text().toStdString(); }

    void TearDown() override {
        // A test that opened nothing has no root, and the check stops there before window is used.
        // Otherwise the answer must be yes, or a worker still running would make the window refuse
        // to close.
        if (root && !window->closed()) {
            dialogs.answer = true;
            root->close();
        }
        // The window goes before the widget it was built on.
        window.reset();
        root.reset();
    }

    // The folders, the dialogs and the portal are declared before root and window. Members are
    // destroyed in reverse order, so they outlive the window that refers to them.
    testing::TemporaryDirectory data, package;
    FakeDialogs dialogs;
    FakePortal portal;
    std::vector<fs::path> launched;
    std::optional<std::string> launch_failure;
    std::unique_ptr<QWidget> root;
    std::unique_ptr<VornakWindow> window;
};

void write_languages(const fs::path& data_root, const std::string& selected) {
    atomic_write_json(data_root / "config" / "game_language.json",
                      json::parse(R"({"format": "velmora_game_language_v1", "available": [
                          {"code": "en", "label": "English", "system_id": 1},
                          {"code": "fr", "label": "Fran\u00e7ais", "system_id": 2}], "selected": ")" +
                                  selected + "\"}"));
}

TEST_F(Window, StartsIdleWithoutATitleAndPrepareFollowsTheTrimmedPath) {
    open();
    EXPECT_EQ(root->windowTitle(), "Velmora Vornak");
    EXPECT_EQ(status(), "No active title is installed. Select a decrypted ROM.");
    EXPECT_EQ(window->language_box()->currentText(), "Available after ROM preparation");
    EXPECT_GE(root->width(), 760);
    EXPECT_GE(root->height(), 390);
    const std::pair<const char*, bool> cases[] = {
        {"rom.3ds", true}, {"", false}, {"   ", false}, {"  /games/rom.cci  ", true}, {"\t", false},
    };
    // Blanks and a tab alone count as no path, while a path between blanks counts. The flags are
    // read right after setText, so the button has to follow the text without a pass of the event
    // loop.
    for (const auto& [text, enabled] : cases) {
        window->image_entry()->setText(text);
        EXPECT_EQ(actions(), (Actions{enabled, false, false})) << '"' << text << '"';
    }
}

TEST_F(Window, ShowsTheStoredLanguagesAndSavesAChoice) {
    write_languages(data.path(), "fr");
    open();
    QComboBox* box = window->language_box();
    ASSERT_EQ(box->count(), 2);
    EXPECT_EQ(box->itemText(0), "English");
    // The literal is split because a hex escape takes in as many hex digits as follow: unsplit,
    // the "a" of "ais" would become part of \xA7.
    EXPECT_EQ(box->currentText(), QString::fromUtf8("Fran\xC3\xA7" "ais"));
    EXPECT_TRUE(box->isEnabled());

    box->setCurrentIndex(0);
    // setCurrentIndex does not emit activated, which Qt keeps for a choice by the user, so the
    // test emits it to trigger the saving.
    emit box->activated(0);
    EXPECT_EQ(load_json_object(data / "config" / "game_language.json")["selected"], "en");
    EXPECT_EQ(status(), "Game language saved. Applies on the next full game start.");
    EXPECT_EQ(dialogs.errors, std::vector<std::string>{});
}

TEST_F(Window, AnUnreadableLanguageDocumentIsReportedInTheStatus) {
    // Valid JSON with the known format name but an empty list: the content is refused, not the
    // syntax. The box then looks the same as it does without any document.
    testing::write_file(data / "config" / "game_language.json", R"({"format": "velmora_game_language_v1", "available": []})");
    open();
    EXPECT_EQ(status(), "Cannot read game language settings: Invalid game language information");
    EXPECT_EQ(window->language_box()->currentText(), "Available after ROM preparation");
    EXPECT_FALSE(window->language_box()->isEnabled());
}

TEST_F(Window, AnInstallationFollowsTheWorkerToItsOutcome) {
    // The mode is typed in as the ROM path, and the helper acts on its last component. All cases
    // share one window, so each also checks that the outcome before it left the window usable.
    struct Case {
        const char* mode;
        std::vector<std::string> errors, infos;
        const char* final_status;
    };
    // The helper installs nothing, so even after "complete" and its success box the status goes
    // back to no active title. For "silent" the worker sends no event, and the error text carries
    // its exit status 7.
    const Case cases[] = {
        {"complete", {}, {"Velmora Vornak: The title is ready. You can launch Velmora now."},
         "No active title is installed. Select a decrypted ROM."},
        {"fail", {"Velmora Vornak: the decrypted ROM matches multiple revision recipes"}, {}, "Title preparation failed."},
        {"silent", {"Velmora Vornak: Vornak installation worker exited without a result (7)"}, {},
         "Title preparation failed."},
    };
    open();
    for (const Case& c : cases) {
        dialogs.errors.clear();
        dialogs.infos.clear();
        window->image_entry()->setText(c.mode);
        window->prepare_button()->click();
        // No events have been handled since the click, so the busy state, the status and the
        // locked actions must be set within the click itself. A second click therefore cannot
        // start a second worker.
        EXPECT_TRUE(window->busy());
        EXPECT_EQ(window->progress_bar()->maximum(), 0) << "the bar runs while busy";
        EXPECT_EQ(status(), "Starting title preparation...");
        EXPECT_EQ(actions(), (Actions{false, false, false}));
        ASSERT_TRUE(spin_until([&] { return !window->busy(); })) << c.mode;
        EXPECT_EQ(dialogs.errors, c.errors) << c.mode;
        EXPECT_EQ(dialogs.infos, c.infos) << c.mode;
        EXPECT_EQ(status(), c.final_status) << c.mode;
        // With a minimum of 0, a maximum of 0 makes a QProgressBar show an endless motion; 100
        // brings the ordinary bar back.
        EXPECT_EQ(window->progress_bar()->maximum(), 100);
        // The path is still in the entry, so preparation is offered again at once.
        EXPECT_EQ(actions(), (Actions{true, false, false})) << c.mode;
    }
}

TEST_F(Window, WhileInstallingBrowsingIsInertAndClosingAsksThenKillsTheWorker) {
    open();
    window->image_entry()->setText("slow");
    window->prepare_button()->click();
    // This text is the helper's first stage report, so its arrival proves that the worker is up
    // and that its output reaches the window. Closing any earlier might not meet a running worker.
    ASSERT_TRUE(spin_until([&] { return status() == "Checking the playable runtime and precompiled title catalog..."; }));
    ASSERT_TRUE(window->worker_running());
    window->browse_button()->click();
    window->extracted_button()->click();
    EXPECT_EQ(dialogs.choices, std::vector<std::string>{});
    EXPECT_EQ(actions(), (Actions{false, false, false}));

    dialogs.answer = false;
    // A refused question must stop the close altogether: the window stays visible and the worker
    // goes on.
    EXPECT_FALSE(root->close());
    EXPECT_EQ(dialogs.questions, std::vector<std::string>{"Title preparation is still running. Close Vornak?"});
    EXPECT_TRUE(root->isVisible());
    EXPECT_TRUE(window->worker_running());

    dialogs.answer = true;
    const auto started = Clock::now();
    EXPECT_TRUE(root->close());
    // The helper sleeps for 60 seconds, so a close within 10 cannot have waited for its normal
    // end.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(window->closed());
    EXPECT_FALSE(window->worker_running());
    // The killed worker's end is no failure to show.
    spin_until([] { return false; }, std::chrono::seconds(1));
    // The condition above never holds, so the loop ran for a full second and a late message about
    // the worker would have been recorded by now.
    EXPECT_EQ(dialogs.errors, std::vector<std::string>{});
}

TEST_F(Window, TheToolkitsChoosersOfferTheRomTypesAndAFolder) {
    open();
    dialogs.chosen = fs::path("/games/velmora.3ds");
    // The fake chooser answers within the click, so the entry can be checked on the next line
    // without running the event loop.
    window->browse_button()->click();
    EXPECT_EQ(window->image_entry()->text(), "/games/velmora.3ds");
    dialogs.chosen = fs::path("/games/extracted");
    window->extracted_button()->click();
    EXPECT_EQ(window->image_entry()->text(), "/games/extracted");
    EXPECT_EQ(dialogs.choices,
              (std::vector<std::string>{"Select a decrypted .3ds or .cci ROM | Nintendo 3DS ROM (*.3ds *.cci);;3DS "
                                        "image (*.3ds);;CCI image (*.cci)",
                                        "Select extracted title data"}));
    EXPECT_TRUE(window->prepare_button()->isEnabled());
}

TEST_F(Window, APortalChoiceHoldsEveryActionUntilItsSelection) {
    open(true);
    // This path alone would enable preparation, so the disabled button below shows that the
    // pending choice holds it back.
    window->image_entry()->setText("old.3ds");
    window->extracted_button()->click();
    EXPECT_TRUE(window->picking());
    EXPECT_EQ(actions(), (Actions{false, false, false}));
    // The fields of the portal are written on another thread and may be read only once called is
    // true.
    ASSERT_TRUE(spin_until([&] { return portal.called.load(); }));
    EXPECT_EQ(portal.title, "Select extracted title data");
    EXPECT_TRUE(portal.directory);
    EXPECT_EQ(portal.helper, package / "velmora-file-chooser");
    // The parent handle is the window id in hexadecimal without a prefix of its own: an id of 255
    // would give "x11:ff".
    EXPECT_EQ(portal.parent, "x11:" + QString::number(root->winId(), 16).toStdString());
    window->browse_button()->click();  // ignored while picking
    EXPECT_EQ(dialogs.choices, std::vector<std::string>{});

    // The chooser is still waiting and returns this path, which then reaches the entry through the
    // event loop. The blank in it must survive unchanged.
    portal.outcome.set_value(fs::path("/media/title data"));
    ASSERT_TRUE(spin_until([&] { return !window->picking(); }));
    EXPECT_EQ(window->image_entry()->text(), "/media/title data");
    EXPECT_EQ(actions(), (Actions{true, false, false}));
}

TEST_F(Window, APortalFailureIsShownAndAClosingWindowAbandonsTheChoice) {
    open(true);
    // Stored before the click, so the chooser finds the outcome ready at its first wait and throws
    // straight away.
    portal.outcome.set_exception(std::make_exception_ptr(VornakError("File portal did not return a local file")));
    window->browse_button()->click();
    ASSERT_TRUE(spin_until([&] { return !window->picking(); }));
    EXPECT_EQ(dialogs.errors, std::vector<std::string>{"Velmora Vornak: File portal did not return a local file"});
    EXPECT_EQ(window->image_entry()->text(), "");

    // A second portal is needed because a promise takes only one outcome, and the fixture's has
    // been used up by the failure.
    FakePortal waiting;
    window.reset();
    root.reset();
    WindowContext made = context(data.path());
    made.use_file_portal = true;
    made.choose_through_portal = waiting.chooser();
    root = std::make_unique<QWidget>();
    window = std::make_unique<VornakWindow>(root.get(), dialogs, made);
    root->show();
    window->browse_button()->click();
    ASSERT_TRUE(spin_until([&] { return waiting.called.load(); }));
    const auto started = Clock::now();
    EXPECT_TRUE(root->close());
    // The outcome of this portal is never set, so only the closing flag can end the wait. Unlike a
    // running worker, a pending choice is given up without a question.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(window->closed());
    EXPECT_EQ(dialogs.questions, std::vector<std::string>{});
}

TEST_F(Window, ARealInstallationMakesTheTitleLaunchableAndAFailedLaunchChangesNothing) {
    // The staged executable as the worker, installing the demo cartridge.
    const testing::PackageCopy installation(VORNAK_PACKAGE_DIR);
    // The data folder lies inside the package copy, so the installation leaves nothing outside it.
    WindowContext made = context(installation.root() / "data");
    made.package = installation.root();
    made.worker_executable = installation.executable();
    open(made);
    window->image_entry()->setText(QString::fromStdString((installation.root() / "demo" / "velmora-demo.3ds").string()));
    window->prepare_button()->click();
    // A real installation does far more than the helper, hence 120 seconds instead of the usual
    // 30.
    ASSERT_TRUE(spin_until([&] { return !window->busy(); }, std::chrono::seconds(120)));
    EXPECT_EQ(dialogs.errors, std::vector<std::string>{});
    EXPECT_EQ(dialogs.infos, std::vector<std::string>{"Velmora Vornak: The title is ready. You can launch Velmora now."});
    ASSERT_TRUE(window->active_title().has_value());
    // The status has two lines, the title's name and its folder. It is kept to show later that a
    // failed launch leaves it alone.
    const std::string ready = "Ready to play: velmora-demo-1.0\n" + window->active_title()->directory.string();
    EXPECT_EQ(status(), ready);
    EXPECT_EQ(window->language_box()->currentText(), "English");
    EXPECT_EQ(actions(), (Actions{true, true, true}));

    window->launch_button()->click();
    EXPECT_EQ(launched, std::vector<fs::path>{installation.root() / "data"});
    EXPECT_EQ(dialogs.errors, std::vector<std::string>{});

    // The same window now gets a launcher that throws. The message must arrive in an error box
    // while the status and all three actions stay as they were.
    launch_failure = "An activation was interrupted; run Vornak again before playing";
    window->launch_button()->click();
    EXPECT_EQ(dialogs.errors,
              std::vector<std::string>{"Velmora Vornak: An activation was interrupted; run Vornak again before playing"});
    EXPECT_EQ(status(), ready);
    EXPECT_EQ(actions(), (Actions{true, true, true}));
}

TEST_F(Window, ALongDataFolderGrowsTheWindowInsteadOfClippingIt) {
    open();
    window->fit_to_content();
    // The height with a short temporary path is the measure for the long one; a fixed number would
    // depend on the font.
    const int usual_height = root->height();
    EXPECT_GE(root->width(), 760);
    EXPECT_GE(usual_height, 390);
    window.reset();
    root.reset();

    std::string deep = "a folder with a long name";
    // The 24 rounds add 830 characters to the first 25, so the part below the temporary folder is
    // 855 characters long and cannot fit on one line.
    for (int i = 0; i < 24; ++i) {
        deep += "/another folder with a long name " + std::to_string(i);
    }
    open(false, data / deep);
    window->fit_to_content();
    const int grown_height = root->height();
    EXPECT_GT(grown_height, usual_height + 40) << "the wrapped folder takes several lines";
    // An empty array means that no recorded widget is cut off at the window's size.
    EXPECT_EQ(clipped(widget_records(root.get()), root->width(), root->height()), ordered_json::array());
    // It never shrinks below what its content needs.
    root->resize(100, 100);
    // The minimum size must follow the content: asked for 100 by 100, the window keeps the height
    // the wrapped path needs.
    EXPECT_GE(root->width(), 760);
    EXPECT_GE(root->height(), grown_height);
}

}  // namespace
}  // namespace vornak::desktop
