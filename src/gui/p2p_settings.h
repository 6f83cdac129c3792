#pragma once

// The settings dialog: the game display-settings reset and file verification, the download
// limit, and peer sharing (on or off, upload limit, pausing while the game runs) with the live
// transfer report that the window refreshes every second.

#include <QDialog>
#include <functional>

#include "gui/window_services.h"
#include "settings/config.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace kestrane {

class SettingsDialog : public QDialog {
    Q_OBJECT

  public:
    // The dialog's result when the player asked for a verification (settings saved first).
    static constexpr int VerifyRequested = 2;

    SettingsDialog(Config& config, QWidget* parent, std::function<void()> reset_settings,
                   WindowDialogs& dialogs);

    // Locks or unlocks what must wait for the end of a job or the game: the sharing switch
    // and limit, the reset and the verification. The download limit and the pause setting
    // stay usable, and Save with them: a new limit reaches a running update.
    void set_controls_enabled(bool enabled);
    // Replaces both report texts, keeping the details' scroll position.
    void set_sharing_status(const QString& text, const QString& details = {});
    void accept() override;

    Config& config;
    QPushButton* reset_settings_btn = nullptr;
    QPushButton* verify_btn = nullptr;
    QSpinBox* download_limit = nullptr;
    QCheckBox* pause_while_playing = nullptr;
    QCheckBox* preload = nullptr;
    QCheckBox* enabled = nullptr;
    QSpinBox* upload_limit = nullptr;
    QLabel* sharing_status = nullptr;
    QPlainTextEdit* sharing_details = nullptr;
    QLabel* locked_note = nullptr;
    QPushButton* save_btn = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // The dialog's three groups, built in the order they stand.
    QGroupBox* game_group(std::function<void()> reset_settings);
    QGroupBox* downloads_group();
    QGroupBox* sharing_group();
    void fit_height();
    // Saves what may be saved now; false (and a message) when a value was refused.
    bool save();
    // The limit box follows both the lock and the sharing tick.
    void update_limit_enabled();

    WindowDialogs& dialogs_;
    bool controls_enabled_ = true;
};

}  // namespace kestrane
