#pragma once

#include <QDialog>

namespace kestrane {

// The sharing settings dialog. While it is open the window hands it the lock state: its
// controls accept input only while no job and no game runs.
class SettingsDialog : public QDialog {
    Q_OBJECT

  public:
    explicit SettingsDialog(QWidget* parent = nullptr) : QDialog(parent) {}
    virtual void set_controls_enabled(bool enabled) { setEnabled(enabled); }
};

}  // namespace kestrane
