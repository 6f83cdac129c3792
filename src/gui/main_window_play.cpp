// The play button: what a press means, and the launch once fresh checks have confirmed it.
#include <QLabel>

#include "gui/main_window.h"

namespace kestrane {

void MainWindow::on_play() {
    if (is_update_running() || is_launcher_update_running() || is_game_process_running()) return;
    if (launcher_freshness != LauncherFreshness::current) {
        start_game_check();
    } else if (game_freshness == GameFreshness::required) {
        start_game_update(false);
    } else {
        // Even "START\nGAME" checks again first; after a failed check it only checks.
        start_game_check(game_freshness == GameFreshness::current);
    }
}

void MainWindow::launch_verified_game() {
    if (launcher_freshness != LauncherFreshness::current ||
        game_freshness != GameFreshness::current || is_update_running() ||
        is_launcher_update_running() || is_game_process_running()) {
        return;
    }
    if (sign_in_busy()) {
        launch_after_sign_in_ = true;
        return;
    }
    const std::filesystem::path executable = game_executable_path();
    if (!is_game_installed()) {
        LOGGER.warning("Game executable not found at %s", executable.string());
        dialogs_->message(this, WindowDialogs::Kind::warning, "Game Not Installed",
                          "Game files are missing. Update the game or choose the correct game "
                          "folder.");
        update_launcher_state();
        return;
    }
    if (!ensure_token()) return;
    try {
        game_process = services_.start_game(session->id_token, executable);
    } catch (const std::exception& error) {
        LOGGER.error("Game launch failed: %s", error.what());
        dialogs_->message(this, WindowDialogs::Kind::critical, "Launch failed",
                          "Could not start the game. Please try again.");
        return;
    }
    patch_status->setText("Game launched.");
    append_update_log("Launching game... [OK]");
    update_launcher_state();
}

}  // namespace kestrane
