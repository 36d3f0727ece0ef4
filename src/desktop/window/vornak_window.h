// The main window: the user picks a decrypted cartridge image or a folder of
// extracted title data, installs it through the install worker, chooses the
// game language and launches the game. Only the window's thread touches the
// widgets and the state; background threads reach it through the event
// queue, polled every 100 ms.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include "desktop/guided_install.h"
#include "desktop/window/dialogs.h"
#include "desktop/window/window_context.h"
#include "desktop/window/window_events.h"
#include "desktop/worker_owner.h"
#include "foundation/json.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace vornak::desktop {

class WrappedLabel;

inline constexpr const char* WINDOW_TITLE = "Velmora Vornak";
inline constexpr int WINDOW_WIDTH = 760;
inline constexpr int WINDOW_HEIGHT = 390;

// Brings the window to the front: shown if minimised, raised, made topmost
// and, 300 ms later, not topmost again, with the keyboard focus forced to it.
void present_window(QWidget* root);

class VornakWindow : public QObject {
    Q_OBJECT
public:
    // Builds the window on the top-level widget root, which it does not own.
    VornakWindow(QWidget* root, Dialogs& dialogs, WindowContext context);
    ~VornakWindow() override;

    QWidget* root() const { return root_; }
    QLineEdit* image_entry() const { return image_entry_; }
    QPushButton* browse_button() const { return browse_button_; }
    QPushButton* extracted_button() const { return extracted_button_; }
    QComboBox* language_box() const { return language_box_; }
    QLabel* status_label() const;
    QProgressBar* progress_bar() const { return progress_; }
    QPushButton* prepare_button() const { return prepare_button_; }
    QPushButton* launch_button() const { return launch_button_; }

    bool busy() const { return busy_; }
    bool picking() const { return picking_; }
    bool closed() const { return closed_; }
    // Whether an install worker process runs now.
    bool worker_running() const { return worker_ && worker_->running(); }
    const std::optional<ActiveTitle>& active_title() const { return active_title_; }

    // Lets pending layout settle and makes the window at least as large as
    // its content asks, never smaller than 760 by 390.
    void fit_to_content();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Shared {
        std::atomic<bool> closing{false};
        WindowEventQueue events;
    };

    void build_layout();
    void set_status(const QString& text);
    void refresh_active_title();
    void refresh_languages();
    void refresh_actions();
    void browse_image();
    void browse_extracted();
    void choose_language(int index);
    void prepare_and_install();
    void launch_game();
    void choose_through_portal(const QString& title, bool directory);
    void poll_events();
    void handle(const WindowEvent& event);
    void stop_progress();
    void show_error(const QString& text);
    // Closing as the user asked: false when the user chose to stay.
    bool close_requested();

    QWidget* root_;
    Dialogs& dialogs_;
    WindowContext context_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();

    QLineEdit* image_entry_ = nullptr;
    QPushButton* browse_button_ = nullptr;
    QPushButton* extracted_button_ = nullptr;
    QComboBox* language_box_ = nullptr;
    WrappedLabel* status_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* prepare_button_ = nullptr;
    QPushButton* launch_button_ = nullptr;

    json language_options_ = json::array();
    std::optional<ActiveTitle> active_title_;
    bool busy_ = false;
    bool picking_ = false;
    bool closed_ = false;
    std::unique_ptr<WorkerOwner> worker_;
    std::optional<std::future<void>> picker_;
    QTimer poll_timer_;
};

}  // namespace vornak::desktop
