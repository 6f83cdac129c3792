// The play button: what a press means, the launch once fresh checks have confirmed it, and
// noticing the end of the game that was started.
#include <QLabel>
#include <QTimer>

#include "gui/main_window.h"
#include "presentation/flow_texts.h"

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

bool MainWindow::launch_preconditions_hold() const {
    return launcher_freshness == LauncherFreshness::current &&
           game_freshness == GameFreshness::current && !is_update_running() &&
           !is_launcher_update_running() && !is_game_process_running();
}

void MainWindow::launch_verified_game() {
    if (!launch_preconditions_hold()) return;
    if (sign_in_busy()) {
        launch_after_sign_in_ = true;
        return;
    }
    // The executable is looked for before the sign-in is renewed, and again afterwards.
    auto executable_missing = [this] {
        if (is_game_installed()) return false;
        LOGGER.warning("Game executable not found at %s", game_executable_path().string());
        dialogs_->message(this, WindowDialogs::Kind::warning, "Game Not Installed",
                          "Game files are missing. Update the game or choose the correct game "
                          "folder.");
        update_launcher_state();
        return true;
    };
    if (executable_missing() || !ensure_token()) return;
    // A renewal waits for the credential store in a nested event loop, where the periodic
    // timer and job handlers run: a check or an update may have started meanwhile (possibly
    // replacing files), the folder may have changed. Everything is tested again.
    if (!launch_preconditions_hold()) {
        // A check that started meanwhile is as fresh as the one this launch waited for: the
        // press carries over to it. An update, or anything else, drops it.
        if (game_check_pending || (is_update_running() && game_check_only)) {
            launch_after_check = true;
        }
        return;
    }
    if (executable_missing()) return;
    try {
        game_process = services_.start_game(session->id_token, game_executable_path());
    } catch (const std::exception& error) {
        LOGGER.error("Game launch failed: %s", error.what());
        dialogs_->message(this, WindowDialogs::Kind::critical, "Launch failed",
                          "Could not start the game. Please try again.");
        return;
    }
    patch_status->setText("Game launched.");
    append_update_log("Launching game... [OK]");
    if (!closing) game_watch_timer->start();
    follow_game_for_sharing();
    update_launcher_state();
}

void MainWindow::watch_game_process() {
    if (!game_process) {
        game_watch_timer->stop();
        follow_game_for_sharing();
        return;
    }
    std::optional<int> exit_code;
    try {
        exit_code = game_process->poll();
    } catch (const std::exception& error) {
        // Cannot be asked: the game keeps counting as running, as the derivation has it.
        LOGGER.warning("Could not ask the game process: %s", error.what());
        return;
    }
    if (!exit_code) return;
    game_watch_timer->stop();
    follow_game_for_sharing();
    append_update_log(QString::fromStdString(game_closed_text(*exit_code)));
    update_launcher_state();
}

}  // namespace kestrane
