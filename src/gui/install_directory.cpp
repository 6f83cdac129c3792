/*
 * Builds a form around one editable path and hands that path to the configuration only when Save
 * is pressed. The folder picker writes into the text field alone, so Cancel leaves the stored
 * folder untouched. On Save the trimmed text goes to the configuration, and an exception raised
 * there becomes a log line and a warning box while the dialog stays open with the player's text
 * still in it.
 */
#include "gui/install_directory.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>

#include "base/diagnostics.h"
#include "base/file_util.h"
#include "presentation/failure_cause.h"

namespace kestrane {

InstallDirectoryDialog::InstallDirectoryDialog(Config& config_, QWidget* parent,
                                               WindowDialogs& dialogs)
    : QDialog(parent), config(config_), dialogs_(dialogs) {
    setWindowTitle("Game installation folder");
    setMinimumWidth(560);
    setStyleSheet("QLineEdit { color: #152738; background: white; padding: 6px; }");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Choose where Kestrane game files are stored."));
    auto* row = new QHBoxLayout;
    // A relative folder is resolved against the current working directory, so the player sees
    // where it really lies.
    path_edit = new QLineEdit(QDir::toNativeSeparators(
        QString::fromStdString(std::filesystem::absolute(config.install_dir).string())));
    path_edit->setAccessibleName("Game installation folder");
    row->addWidget(path_edit, 1);
    auto* browse_btn = new QPushButton(QString::fromUtf8("Browse\u2026"));
    connect(browse_btn, &QPushButton::clicked, this, &InstallDirectoryDialog::browse);
    row->addWidget(browse_btn);
    layout->addLayout(row);
    auto* note = new QLabel(
        "Select an existing game folder to reuse its files, or choose a new folder. Missing "
        "files will be downloaded when you click Update Game. Files in the previous folder will "
        "not be moved or deleted.");
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    // Save reaches the override below rather than closing the dialog directly, which is what lets
    // a bad folder be refused.
    connect(buttons, &QDialogButtonBox::accepted, this, &InstallDirectoryDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &InstallDirectoryDialog::reject);
    layout->addWidget(buttons);
}

void InstallDirectoryDialog::browse() {
    // The picker is given the text now in the field, even if it has not been saved. An empty
    // result leaves that text alone.
    const QString chosen = dialogs_.choose_folder(this, "Select Game Folder", path_edit->text());
    if (!chosen.isEmpty()) path_edit->setText(QDir::toNativeSeparators(chosen));
}

void InstallDirectoryDialog::accept() {
    const QString text = path_edit->text().trimmed();
    try {
        // Thrown inside the try block so that blank input, such as three spaces trimmed to
        // nothing, takes the same log, message and return as a folder the configuration refuses.
        if (text.isEmpty()) throw InvalidSettingError("Enter a game installation folder.");
        config.set_install_dir(text.toStdString());
    } catch (const std::exception& error) {
        // The system's own words ("No such file or directory: /proc") are not what the player
        // needs to hear; the log keeps them.
        LOGGER.warning("Game folder %s refused: %s", text.toStdString(), error.what());
        dialogs_.message(
            this, WindowDialogs::Kind::warning, "Game folder unavailable",
            QString::fromStdString(folder_error_text(error, expand_user(text.toStdString()))));
        return;
    }
    // Reached only after the configuration took the folder, so an accepted result tells the caller
    // that the setting was stored.
    QDialog::accept();
}

}  // namespace kestrane
