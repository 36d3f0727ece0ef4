/*
 * Carries out the window's messages and choices with Qt's modal static dialogs, which return once
 * the user has answered. Both choosers pass Qt's answer through one helper that turns an empty
 * string into no choice. The two path conversions at the end form a pair, so a path put into an
 * entry as text can be read back as a path.
 */
#include "desktop/window/dialogs.h"

#include <QFile>
#include <QFileDialog>
#include <QMessageBox>

#include "foundation/paths.h"

namespace vornak::desktop {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> chosen(const QString& path) {
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path_from_qt(path);
}

}  // namespace

void QtDialogs::show_error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

void QtDialogs::show_info(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

// No is the default button, and leaving the box without choosing Yes gives false.
bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

std::optional<fs::path> QtDialogs::choose_file(QWidget* parent, const QString& title, const QString& filters) {
    return chosen(QFileDialog::getOpenFileName(parent, title, QString(), filters));
}

std::optional<fs::path> QtDialogs::choose_folder(QWidget* parent, const QString& title) {
    return chosen(QFileDialog::getExistingDirectory(parent, title));
}

QString path_to_qt(const fs::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.wstring());
#else
    // Bytes that are not UTF-8 come back unchanged through encodeName.
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

fs::path path_from_qt(const QString& text) {
#ifdef _WIN32
    return fs::path(text.toStdWString());
#else
    return fs::path(QFile::encodeName(text).toStdString());
#endif
}

}  // namespace vornak::desktop
