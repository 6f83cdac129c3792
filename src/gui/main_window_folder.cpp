// What the window works on: the install folder, the update channel, and the reset of the
// game's saved display settings.
#include <QComboBox>
#include <QLabel>

#include "game/game_settings.h"
#include "gui/install_directory.h"
#include "gui/main_window.h"

namespace kestrane {

void MainWindow::on_change_install_dir() {
    // A running check does not prevent the change; its results will not match the new folder.
    if ((is_update_running() && !game_check_only) || is_launcher_update_running() ||
        is_game_process_running()) {
        return;
    }
    install_dialog_open = true;
    launch_after_check = false;
    int result = QDialog::Rejected;
    try {
        InstallDirectoryDialog dialog(config_, this, *dialogs_);
        result = dialog.exec();
    } catch (...) {
        install_dialog_open = false;
        throw;
    }
    install_dialog_open = false;
    if (closing) return;
    if (result != QDialog::Accepted) {
        // A check may have been refused while the dialog was open.
        if (game_freshness == GameFreshness::unknown) start_game_check();
        return;
    }
    game_hash_cache->clear();
    launch_after_check = false;
    update_install_dir_label();
    game_freshness = GameFreshness::unknown;
    update_launcher_state();
    patch_status->setText("Game folder changed.");
    LOGGER.info("Install path set: %s", config_.install_dir.string());
    append_update_log("Game folder changed.");
    start_game_check();
}

void MainWindow::on_update_channel_changed(int) {
    if (is_update_running()) return;
    const QVariant data = channel_combo->currentData();
    if (data.typeId() != QMetaType::QString) return;
    const std::string key = data.toString().toStdString();
    if (key == config_.update_channel) {
        update_channel_ui();
        return;
    }
    try {
        config_.set_update_channel(key);
    } catch (const std::exception& error) {
        dialogs_->message(this, WindowDialogs::Kind::critical, "Update Channel",
                          QString("Could not save update channel: %1").arg(error.what()));
        update_channel_ui();
        return;
    }
    // The old channel's transport is closed before the new one exists.
    stop_p2p();
    torrent_transport = config_.p2p_enabled ? make_transport() : nullptr;
    refresh_p2p_stats();
    update_channel_ui();
    patch_status->setText(QString::fromStdString(update_channel_label(key) + " channel selected."));
    LOGGER.info("Update channel set: %s", config_.manifest_url);
    append_update_log("Game update channel changed.");
    game_freshness = GameFreshness::unknown;
    start_game_check();
}

void MainWindow::on_reset_settings_clicked() {
    const QString title = "Reset Settings";
    if (is_update_running() || is_launcher_update_running()) {
        dialogs_->message(this, WindowDialogs::Kind::information, title,
                          "Finish the current update before resetting game settings.");
        return;
    }
    if (is_game_process_running()) {
        dialogs_->message(this, WindowDialogs::Kind::warning, title,
                          "Close Project Vantrel before resetting saved game settings.");
        return;
    }
    if (!dialogs_->ask(this, title,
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
        dialogs_->message(this, WindowDialogs::Kind::critical, title,
                          "Could not reset game display settings. Please try again.");
        return;
    }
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
        dialogs_->message(this, WindowDialogs::Kind::information, title,
                          "Saved display settings were reset. Project Vantrel will recreate "
                          "defaults on next launch.");
    } else {
        patch_status->setText("NO GAME SETTINGS FOUND\nKESTRANE");
        dialogs_->message(this, WindowDialogs::Kind::information, title,
                          "No saved display settings were found.");
    }
}

}  // namespace kestrane
