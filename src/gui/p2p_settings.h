#pragma once

// The settings dialog: the game display-settings reset, and peer sharing (on or off, upload
// limit) with the live transfer report that the window refreshes every second.

#include <QDialog>
#include <functional>

#include "config.h"
#include "gui/window_services.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace kestrane {

class SettingsDialog : public QDialog {
    Q_OBJECT

  public:
    SettingsDialog(Config& config, QWidget* parent, std::function<void()> reset_settings,
                   WindowDialogs& dialogs);

    // Locks or unlocks the sharing controls, the reset button and Save; Close stays usable.
    void set_controls_enabled(bool enabled);
    // Replaces both report texts, keeping the details' scroll position.
    void set_sharing_status(const QString& text, const QString& details = {});
    void accept() override;

    Config& config;
    QPushButton* reset_settings_btn = nullptr;
    QCheckBox* enabled = nullptr;
    QSpinBox* upload_limit = nullptr;
    QLabel* sharing_status = nullptr;
    QPlainTextEdit* sharing_details = nullptr;
    QLabel* locked_note = nullptr;
    QPushButton* save_btn = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void fit_height();
    // The limit box follows both the lock and the sharing tick.
    void update_limit_enabled();

    WindowDialogs& dialogs_;
    bool controls_enabled_ = true;
};

}  // namespace kestrane
