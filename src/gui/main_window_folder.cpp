// What the window works on: the install folder, the update channel, and the reset of the
// game's saved display settings.
#include <QComboBox>
#include <QLabel>

#include "game/game_settings.h"
#include "gui/install_directory.h"
#include "gui/main_window.h"

namespace kestrane {

// Handles three choices made in the window: the install folder, the update channel and the reset
// of the game's saved display settings. Each handler first asks jobs_ whether running work rules
// the action out, and returns if it does. The folder and channel handlers work through config_ and
// then tell jobs_ about the outcome, so that follow-up work starts from the new values. The reset
// leaves config_ alone and reports through the log, the status line and a box.
void MainWindow::on_change_install_dir() {
    if (!jobs_->may_change_folder()) return;
    // The hold covers the whole time the modal dialog is open and is lifted on both ways out, by
    // result and by exception; otherwise it would outlast the dialog.
    jobs_->hold(true);
    int result = QDialog::Rejected;
    try {
        InstallDirectoryDialog dialog(config_, this, *services_.dialogs);
        result = dialog.exec();
    } catch (...) {
        jobs_->hold(false);
        throw;
    }
    jobs_->hold(false);
    // Called after the hold is lifted, and for a cancelled dialog too, which arrives as false.
    jobs_->folder_chosen(result == QDialog::Accepted);
}

void MainWindow::on_update_channel_changed(int) {
    if (jobs_->is_update_running()) return;
    const QVariant data = channel_combo->currentData();
    // With nothing selected, or an item without string data, the variant has another type and the
    // call ends here.
    if (data.typeId() != QMetaType::QString) return;
    const std::string key = data.toString().toStdString();
    // Choosing the stored channel again saves nothing and does not reach jobs_.
    if (key == config_.update_channel) {
        update_channel_ui();
        return;
    }
    try {
        config_.set_update_channel(key);
    } catch (const std::exception& error) {
        services_.dialogs->message(this, WindowDialogs::Kind::critical, "Update Channel",
                                   QString("Could not save update channel: %1").arg(error.what()));
        // A failed save refreshes the channel display and skips channel_changed(), so jobs_ hears
        // only of saved channels.
        update_channel_ui();
        return;
    }
    update_channel_ui();
    jobs_->channel_changed();
}

void MainWindow::on_reset_settings_clicked() {
    const QString title = "Reset Settings";
    if (jobs_->is_update_running() || jobs_->is_launcher_update_running()) {
        services_.dialogs->message(this, WindowDialogs::Kind::information, title,
                                   "Finish the current update before resetting game settings.");
        return;
    }
    if (jobs_->is_game_process_running()) {
        services_.dialogs->message(this, WindowDialogs::Kind::warning, title,
                                   "Close Project Vantrel before resetting saved game settings.");
        return;
    }
    if (!services_.dialogs->ask(
            this, title,
            "Reset saved display settings for Project Vantrel?\n\nThis keeps auth, "
            "saves, installs, and launcher settings intact.",
            false)) {
        return;
    }
    ResetSettingsResult result;
    try {
        result = reset_game_user_settings();
    } catch (const std::exception& error) {
        LOGGER.error("Reset game settings failed: %s", error.what());
        services_.dialogs->message(this, WindowDialogs::Kind::critical, title,
                                   "Could not reset game display settings. Please try again.");
        return;
    }
    // Files are renamed rather than deleted; the logged pair tells where the old settings went.
    for (const RenamedSettingsFile& file : result.renamed) {
        LOGGER.info("Reset game settings: %s -> %s", file.original_path.string(),
                    file.backup_path.string());
    }
    for (const auto& path : result.missing) {
        LOGGER.info("Reset game settings skipped: %s missing", path.string());
    }
    if (result.changed()) {
        append_update_log("Game display settings reset.");
        patch_status->setText("GAME SETTINGS RESET\nKESTRANE");
        services_.dialogs->message(
            this, WindowDialogs::Kind::information, title,
            "Saved display settings were reset. Project Vantrel will recreate "
            "defaults on next launch.");
    } else {
        patch_status->setText("NO GAME SETTINGS FOUND\nKESTRANE");
        services_.dialogs->message(this, WindowDialogs::Kind::information, title,
                                   "No saved display settings were found.");
    }
}

}  // namespace kestrane
