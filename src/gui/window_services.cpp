/*
 * Puts real Qt boxes and the system folder picker behind the window's dialog interface. Each call
 * opens a modal dialog and returns only after the player has closed it, so the caller gets the
 * answer as a plain return value and nothing is remembered between calls.
 */
#include "gui/window_services.h"

#include <QFileDialog>
#include <QMessageBox>

namespace kestrane {

void QtWindowDialogs::message(QWidget* parent, Kind kind, const QString& title, const QString& text,
                              const QString& details) {
    const QMessageBox::Icon icon = kind == Kind::information ? QMessageBox::Information
                                   : kind == Kind::warning   ? QMessageBox::Warning
                                                             : QMessageBox::Critical;
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    // Plain text: a cause may quote a folder name, which must not be read as markup.
    box.setTextFormat(Qt::PlainText);
    if (!details.isEmpty()) box.setInformativeText(details);
    box.exec();
}

// Only Yes compares equal, so leaving the box with Escape gives false just as No does, whichever
// button is the default.
bool QtWindowDialogs::ask(QWidget* parent, const QString& title, const QString& text,
                          bool yes_is_default) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                 yes_is_default ? QMessageBox::Yes : QMessageBox::No) ==
           QMessageBox::Yes;
}

QString QtWindowDialogs::choose_folder(QWidget* parent, const QString& caption,
                                       const QString& start) {
    return QFileDialog::getExistingDirectory(parent, caption, start);
}

}  // namespace kestrane
