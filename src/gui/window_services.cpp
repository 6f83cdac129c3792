#include "gui/window_services.h"

#include <QFileDialog>
#include <QMessageBox>

namespace kestrane {

void QtWindowDialogs::message(QWidget* parent, Kind kind, const QString& title,
                              const QString& text) {
    switch (kind) {
        case Kind::information:
            QMessageBox::information(parent, title, text);
            break;
        case Kind::warning:
            QMessageBox::warning(parent, title, text);
            break;
        case Kind::critical:
            QMessageBox::critical(parent, title, text);
            break;
    }
}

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
