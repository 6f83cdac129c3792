#pragma once

// The dialog that chooses the game's install folder: a path field with a folder picker; Save
// stores it through the configuration, which creates and tests the folder.

#include <QDialog>

#include "gui/window_services.h"
#include "settings/config.h"

class QLineEdit;

namespace kestrane {

class InstallDirectoryDialog : public QDialog {
    Q_OBJECT

  public:
    InstallDirectoryDialog(Config& config, QWidget* parent, WindowDialogs& dialogs);

    void browse();
    void accept() override;

    Config& config;
    QLineEdit* path_edit = nullptr;

  private:
    WindowDialogs& dialogs_;
};

}  // namespace kestrane
