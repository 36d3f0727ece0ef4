/*
 * Builds the main window on a plain root widget and keeps its controls in step with the
 * installation state. Preparing a title and choosing through the portal run off the interface
 * thread; their results go as events into a queue in shared state, and a timer takes them out
 * about every 100 ms and applies them to the widgets. The busy and picking flags block a second
 * start until the matching final event arrives. Closing sets the shared closing flag, stops the
 * timer and waits a limited time for both kinds of work.
 */
#include "desktop/window/vornak_window.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWindow>

#include "desktop/game_language.h"
#include "desktop/window/wrapped_label.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/thread_name.h"

namespace vornak::desktop {

namespace fs = std::filesystem;

namespace {

constexpr int WRAP_WIDTH = 700;
constexpr std::chrono::milliseconds POLL_INTERVAL(100);
// The two waits run one after the other on the interface thread, so together they allow 15 + 10 =
// 25 seconds.
constexpr std::chrono::seconds PICKER_CLOSE_WAIT(15);
constexpr std::chrono::seconds WORKER_CLOSE_WAIT(10);

const char* const INTRODUCTION =
    "Select your own decrypted Nintendo 3DS cartridge image. Vornak accepts .3ds and .cci ROMs, extracts the "
    "required native data, and does not handle encryption keys. You can also select a folder containing "
    "decompressed code.bin, exheader.bin and romfs.bin.\n\n"
    "Vornak will download the official RerOzavaz package and install its modified HUD and menu textures for "
    "correct single-screen functionality. Internet access is needed unless a verified local copy is already "
    "available.";
const char* const NO_LANGUAGES = "Available after ROM preparation";
const char* const ROM_FILTERS = "Nintendo 3DS ROM (*.3ds *.cci);;3DS image (*.3ds);;CCI image (*.cci)";

QString qt_text(const std::string& text) {
    return QString::fromStdString(text);
}

// The padding around one widget in its grid cell, in pixels.
QLayout* padded(QWidget* widget, int left, int top, int right, int bottom) {
    // The grid itself has no spacing, so the margins of this box are the cell's whole padding. The
    // box has no parent yet; the grid takes ownership in addLayout.
    auto* box = new QHBoxLayout;
    box->setContentsMargins(left, top, right, bottom);
    box->setSpacing(0);
    box->addWidget(widget);
    return box;
}

}  // namespace

// Brings the window to the front by keeping it above the others for 300 ms, then lets it take its
// normal place again.
void present_window(QWidget* root) {
    if (root->isMinimized()) {
        root->showNormal();
    }
    root->show();
    root->raise();
    // The window handle's flags change in place; the widget's would hide and
    // re-show the window.
    if (QWindow* window = root->windowHandle()) {
        window->setFlag(Qt::WindowStaysOnTopHint, true);
        // With root as context the timer is dropped when root is destroyed. The handle is fetched
        // again because it may have changed by then.
        QTimer::singleShot(300, root, [root] {
            if (QWindow* handle = root->windowHandle()) {
                handle->setFlag(Qt::WindowStaysOnTopHint, false);
            }
        });
        window->requestActivate();
    }
    root->activateWindow();
    root->setFocus(Qt::ActiveWindowFocusReason);
}

// The widgets must exist before the signal is connected and the state is loaded, and the title and
// languages must be loaded before refresh_actions reads them. The first fit waits for the event
// loop. The poll timer fires once and is started again by poll_events.
VornakWindow::VornakWindow(QWidget* root, Dialogs& dialogs, WindowContext context)
    : root_(root), dialogs_(dialogs), context_(std::move(context)) {
    root_->setWindowTitle(WINDOW_TITLE);
    root_->resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    root_->setMinimumSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    root_->installEventFilter(this);
    build_layout();
    connect(image_entry_, &QLineEdit::textChanged, this, [this] { refresh_actions(); });
    refresh_active_title();
    refresh_actions();
    QTimer::singleShot(0, this, [this] { fit_to_content(); });
    poll_timer_.setSingleShot(true);
    connect(&poll_timer_, &QTimer::timeout, this, [this] { poll_events(); });
    poll_timer_.start(POLL_INTERVAL);
}

// Covers a window destroyed without a close: the picker thread sees the flag and the worker is
// asked to end, but nothing is waited for here.
VornakWindow::~VornakWindow() {
    shared_->closing = true;
    if (worker_) {
        worker_->request_close();
    }
}

QLabel* VornakWindow::status_label() const {
    return status_;
}

// Three columns: captions, a middle one that takes the spare width, and the browse button. Rows
// that belong together span columns. The widgets are children of root_, which therefore owns them.
void VornakWindow::build_layout() {
    auto* grid = new QGridLayout(root_);
    grid->setContentsMargins(20, 20, 20, 20);
    grid->setSpacing(0);
    grid->setColumnStretch(1, 1);

    auto* heading = new QLabel(WINDOW_TITLE, root_);
    QFont heading_font("Segoe UI", 18);
    heading_font.setBold(true);
    heading->setFont(heading_font);
    grid->addWidget(heading, 0, 0, 1, 3, Qt::AlignLeft);

    auto* introduction = new WrappedLabel(INTRODUCTION, WRAP_WIDTH, root_);
    grid->addLayout(padded(introduction, 0, 4, 0, 18), 1, 0, 1, 3, Qt::AlignLeft);

    grid->addLayout(padded(new QLabel("Decrypted ROM", root_), 0, 5, 12, 5), 2, 0);
    image_entry_ = new QLineEdit(root_);
    grid->addLayout(padded(image_entry_, 0, 5, 0, 5), 2, 1);
    browse_button_ = new QPushButton("Browse...", root_);
    grid->addLayout(padded(browse_button_, 8, 5, 0, 5), 2, 2);

    auto* data_label =
        new WrappedLabel("Private generated data: " + path_to_qt(context_.data_root), WRAP_WIDTH, root_);
    grid->addLayout(padded(data_label, 0, 5, 0, 0), 3, 0, 1, 3, Qt::AlignLeft);

    extracted_button_ = new QPushButton("Use extracted data...", root_);
    grid->addLayout(padded(extracted_button_, 0, 5, 0, 0), 4, 0, 1, 3, Qt::AlignLeft);

    grid->addLayout(padded(new QLabel("Game language", root_), 0, 10, 0, 0), 5, 0);
    language_box_ = new QComboBox(root_);
    language_box_->setEnabled(false);
    grid->addLayout(padded(language_box_, 0, 10, 0, 0), 5, 1, 1, 2);

    auto* separator = new QFrame(root_);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    grid->addLayout(padded(separator, 0, 18, 0, 14), 6, 0, 1, 3);

    status_ = new WrappedLabel("Checking the local installation...", WRAP_WIDTH, root_);
    grid->addWidget(status_, 7, 0, 1, 3, Qt::AlignLeft | Qt::AlignTop);

    progress_ = new QProgressBar(root_);
    progress_->setTextVisible(false);
    stop_progress();
    grid->addLayout(padded(progress_, 0, 10, 0, 18), 8, 0, 1, 3);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    buttons->addStretch(1);
    prepare_button_ = new QPushButton("Prepare and install", root_);
    launch_button_ = new QPushButton("Launch game", root_);
    buttons->addSpacing(8);
    buttons->addWidget(prepare_button_);
    buttons->addSpacing(8);
    buttons->addWidget(launch_button_);
    grid->addLayout(buttons, 9, 0, 1, 3);
    // Spare height stays below the content.
    grid->setRowStretch(10, 1);

    connect(browse_button_, &QPushButton::clicked, this, [this] { browse_image(); });
    connect(extracted_button_, &QPushButton::clicked, this, [this] { browse_extracted(); });
    // activated fires for a choice by the user alone, so refilling the box from code does not save
    // a language.
    connect(language_box_, &QComboBox::activated, this, [this](int index) { choose_language(index); });
    connect(prepare_button_, &QPushButton::clicked, this, [this] { prepare_and_install(); });
    connect(launch_button_, &QPushButton::clicked, this, [this] { launch_game(); });
}

// Raises the minimum size to what the content asks for and enlarges a smaller window, but leaves a
// larger one alone. If the content needs 700 pixels of height and WINDOW_HEIGHT is less, a window
// 650 high grows to 700 and one 900 high stays.
void VornakWindow::fit_to_content() {
    if (QLayout* layout = root_->layout()) {
        layout->activate();
    }
    const QSize requested = root_->sizeHint();
    const QSize needed(std::max(WINDOW_WIDTH, requested.width()), std::max(WINDOW_HEIGHT, requested.height()));
    root_->setMinimumSize(needed);
    if (root_->width() < needed.width() || root_->height() < needed.height()) {
        root_->resize(std::max(needed.width(), root_->width()), std::max(needed.height(), root_->height()));
    }
}

// An unchanged text returns early and saves a new layout. The fit is put off to the next turn of
// the event loop, when the layout can take the new text into account.
void VornakWindow::set_status(const QString& text) {
    if (status_->text() == text) {
        return;
    }
    status_->setText(text);
    status_->updateGeometry();
    QTimer::singleShot(0, this, [this] { fit_to_content(); });
}

// Sets the status before reading the languages, so that a failure there replaces the title message
// and stays visible.
void VornakWindow::refresh_active_title() {
    active_title_ = load_active_title(context_.data_root / "active-title.json");
    if (!active_title_) {
        set_status("No active title is installed. Select a decrypted ROM.");
    } else {
        set_status("Ready to play: " + qt_text(active_title_->recipe_id) + "\n" +
                   path_to_qt(active_title_->directory));
    }
    refresh_languages();
}

// Refills the language box from the stored settings. A missing document is no error and shows the
// placeholder, as does one that cannot be read or validated; the latter also changes the status.
void VornakWindow::refresh_languages() {
    language_options_ = json::array();
    QString selected_label;
    const fs::path document = config_path(context_.data_root);
    if (path_exists(document)) {
        try {
            const json stored = load_json_object(document);
            validate(stored);
            language_options_ = stored["available"];
            for (const json& option : language_options_) {
                if (option["code"] == stored["selected"]) {
                    selected_label = qt_text(option["label"].get<std::string>());
                }
            }
        } catch (const std::exception& failure) {
            // The list may already be filled when a later option throws, so it is emptied again.
            language_options_ = json::array();
            set_status("Cannot read game language settings: " + qt_text(failure_message(failure)));
        }
    }
    const QSignalBlocker quiet(language_box_);
    language_box_->clear();
    if (language_options_.empty()) {
        language_box_->addItem(NO_LANGUAGES);
        return;
    }
    for (const json& option : language_options_) {
        language_box_->addItem(qt_text(option["label"].get<std::string>()));
    }
    // A label that is not found gives index -1, which leaves the box without a current entry.
    language_box_->setCurrentIndex(language_box_->findText(selected_label));
}

// Must run after a change to busy_, picking_, the title or the language list. An entry of blanks
// counts as empty. The two browse buttons stay enabled; their handlers test the flags themselves.
void VornakWindow::refresh_actions() {
    const bool idle = !busy_ && !picking_;
    language_box_->setEnabled(!language_options_.empty() && idle);
    prepare_button_->setEnabled(!image_entry_->text().trimmed().isEmpty() && idle);
    launch_button_->setEnabled(active_title_.has_value() && idle);
}

void VornakWindow::browse_image() {
    if (busy_ || picking_) {
        return;
    }
    const QString title = "Select a decrypted .3ds or .cci ROM";
    if (context_.use_file_portal) {
        choose_through_portal(title, false);
        return;
    }
    // A cancelled dialog leaves the entry as it was; a new text enables the install button through
    // textChanged.
    if (const std::optional<fs::path> chosen = dialogs_.choose_file(root_, title, ROM_FILTERS)) {
        image_entry_->setText(path_to_qt(*chosen));
    }
}

void VornakWindow::browse_extracted() {
    if (busy_ || picking_) {
        return;
    }
    const QString title = "Select extracted title data";
    if (context_.use_file_portal) {
        choose_through_portal(title, true);
        return;
    }
    if (const std::optional<fs::path> chosen = dialogs_.choose_folder(root_, title)) {
        image_entry_->setText(path_to_qt(*chosen));
        refresh_actions();
    }
}

// Finds the option by its label, since the box holds labels while select takes the code. After a
// failure the box is filled again from the stored settings, which undoes the choice on screen.
void VornakWindow::choose_language(int index) {
    if (busy_ || picking_) {
        return;
    }
    const std::string label = language_box_->itemText(index).toStdString();
    try {
        const json* match = nullptr;
        for (const json& option : language_options_) {
            if (option["label"] == label) {
                match = &option;
                break;
            }
        }
        if (match == nullptr) {
            throw ValueError("Selected game language is unavailable");
        }
        select(context_.data_root, (*match)["code"].get<std::string>());
        set_status("Game language saved. Applies on the next full game start.");
    } catch (const std::exception& failure) {
        show_error(qt_text(failure_message(failure)));
        refresh_languages();
    }
}

void VornakWindow::prepare_and_install() {
    if (busy_ || picking_) {
        return;
    }
    const fs::path rom = resolve_path(expand_user(path_from_qt(image_entry_->text().trimmed())));
    busy_ = true;
    // A range from 0 to 0 makes the bar show activity without a percentage.
    progress_->setRange(0, 0);
    set_status("Starting title preparation...");
    refresh_actions();
    // The previous installation's thread has already handed on its last event.
    worker_ = std::make_unique<WorkerOwner>();
    // The callback holds the shared state and not the window, so a late event still finds a live
    // queue even when the window is gone.
    const std::shared_ptr<Shared> shared = shared_;
    worker_->start(worker_command(context_.worker_executable, rom, context_.data_root, current_process_id()),
                   context_.package,
                   [shared](const WorkerEvent& event) { shared->events.push({event.name, event.payload, {}, {}}); },
                   "VelmoraVornak");
}

// Failures of these two types end in an error box; other exceptions pass through. The busy flag is
// not touched, so the window does not follow the running game.
void VornakWindow::launch_game() {
    try {
        Process game = context_.launch(context_.data_root);
        game.detach();
    } catch (const VornakError& failure) {
        show_error(qt_text(failure_message(failure)));
    } catch (const std::system_error& failure) {
        show_error(qt_text(failure_message(failure)));
    }
}

// Starts the picker thread and returns at once. picking_ stays set until poll_events handles the
// selection event, and picker_ lets close_requested wait for the thread although it is detached.
void VornakWindow::choose_through_portal(const QString& title, bool directory) {
    picking_ = true;
    refresh_actions();
    // The window id goes in as hexadecimal: id 62914567 gives x11:3c00007.
    const std::string parent = "x11:" + QString::number(static_cast<qulonglong>(root_->winId()), 16).toStdString();
    const fs::path helper = context_.package / "velmora-file-chooser";
    auto done = std::make_shared<std::promise<void>>();
    picker_ = done->get_future();
    // The thread holds only shared state, so that closing may give up on it.
    std::thread([shared = shared_, choose = context_.choose_through_portal, helper, parent, done,
                 title = title.toStdString(), directory] {
        name_current_thread("VelmoraFilePortal");
        // One event is pushed on success, cancel and failure alike, because it is what clears
        // picking_. After a cancel it carries neither path nor error.
        WindowEvent event{"selection", {}, {}, {}};
        try {
            event.path = choose(helper, title, directory, parent, shared->closing);
        } catch (const std::exception& failure) {
            event.error = failure_message(failure);
        }
        // The event is queued before the promise is set, so whoever waited on picker_ finds it
        // there.
        shared->events.push(std::move(event));
        done->set_value();
    }).detach();
}

// The timer starts again only after the whole batch, so a dialog opened by handle, which runs its
// own event loop, cannot lead to a nested poll. The window may close during such a dialog; the
// remaining events are then dropped and the timer stays off.
void VornakWindow::poll_events() {
    for (const WindowEvent& event : shared_->events.take_all()) {
        if (closed_) {
            return;
        }
        handle(event);
    }
    if (!closed_) {
        poll_timer_.start(POLL_INTERVAL);
    }
}

// Applies one event on the interface thread; an unknown name is ignored. A stage payload must be
// an array of two with a text second, so ["a", "Extracting"] shows Extracting, and other shapes
// change nothing. busy_ is cleared before the message box opens, so closing the window meanwhile
// asks no question.
void VornakWindow::handle(const WindowEvent& event) {
    if (event.name == "selection") {
        picking_ = false;
        if (event.path) {
            image_entry_->setText(path_to_qt(*event.path));
        }
        if (event.error) {
            show_error(qt_text(*event.error));
        }
        refresh_actions();
    } else if (event.name == "stage") {
        if (event.payload.is_array() && event.payload.size() == 2 && event.payload[1].is_string()) {
            set_status(qt_text(event.payload[1].get<std::string>()));
        }
    } else if (event.name == "error") {
        busy_ = false;
        stop_progress();
        set_status("Title preparation failed.");
        show_error(qt_text(event.payload.is_string() ? event.payload.get<std::string>() : event.payload.dump()));
        refresh_actions();
    } else if (event.name == "complete") {
        busy_ = false;
        stop_progress();
        // The title is loaded before the actions are refreshed, otherwise the launch button would
        // still follow the old one.
        refresh_active_title();
        refresh_actions();
        dialogs_.show_info(root_, WINDOW_TITLE, "The title is ready. You can launch Velmora now.");
    }
}

void VornakWindow::stop_progress() {
    progress_->setRange(0, 100);
    progress_->setValue(0);
}

void VornakWindow::show_error(const QString& text) {
    dialogs_.show_error(root_, WINDOW_TITLE, text);
}

// Gives false, with nothing changed, when the user wants to keep a running preparation. Otherwise
// the flag is set before the waits, since the picker ends its helper on seeing it, and the timer
// stops so that no further events are handled.
bool VornakWindow::close_requested() {
    if (busy_ && !dialogs_.ask_yes_no(root_, WINDOW_TITLE, "Title preparation is still running. Close Vornak?")) {
        return false;
    }
    shared_->closing = true;
    poll_timer_.stop();
    if (picker_) {
        // The result does not matter: after a timeout the detached thread goes on with its shared
        // state, and dropping a promise's future does not block.
        picker_->wait_for(PICKER_CLOSE_WAIT);
        picker_.reset();
    }
    if (worker_) {
        // Kills the worker when it still runs, or as soon as it has started.
        worker_->request_close();
        worker_->wait(WORKER_CLOSE_WAIT);
    }
    closed_ = true;
    return true;
}

// Ignoring the event and returning true keeps the window open. Once closed_ is set, a further
// close event passes straight through without a second question or wait.
bool VornakWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == root_ && event->type() == QEvent::Close && !closed_) {
        if (!close_requested()) {
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace vornak::desktop
