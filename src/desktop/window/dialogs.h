// The window's message boxes and file choosers behind one interface, so that
// the smoke probe and the tests can put recorders in their place.
#pragma once

#include <filesystem>
#include <optional>

#include <QString>

class QWidget;

namespace vornak::desktop {

class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_info(QWidget* parent, const QString& title, const QString& text) = 0;
    // True for yes.
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;

    // filters in the toolkit's form: "Name (*.a *.b);;Other (*.c)".
    virtual std::optional<std::filesystem::path> choose_file(QWidget* parent, const QString& title,
                                                             const QString& filters) = 0;
    virtual std::optional<std::filesystem::path> choose_folder(QWidget* parent, const QString& title) = 0;
};

// The toolkit's own message boxes and file dialogs.
class QtDialogs : public Dialogs {
public:
    void show_error(QWidget* parent, const QString& title, const QString& text) override;
    void show_info(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<std::filesystem::path> choose_file(QWidget* parent, const QString& title,
                                                     const QString& filters) override;
    std::optional<std::filesystem::path> choose_folder(QWidget* parent, const QString& title) override;
};

// A local path as the toolkit shows it, and back.
QString path_to_qt(const std::filesystem::path& path);
std::filesystem::path path_from_qt(const QString& text);

}  // namespace vornak::desktop
