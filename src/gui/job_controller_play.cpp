// The play button: what a press means, the launch once fresh checks have confirmed it, and
// noticing the end of the game that was started.
#include <QTimer>

#include "base/diagnostics.h"
#include "gui/job_controller.h"

namespace kestrane {

void JobController::play() {
    if (busy()) return;
    if (launcher_freshness_ != LauncherFreshness::current) {
        start_game_check();
    } else if (game_freshness_ == GameFreshness::required) {
        start_game_update(false);
    } else {
        // Even "START\nGAME" checks again first; after a failed check it only checks.
        start_game_check(game_freshness_ == GameFreshness::current);
    }
}

void JobController::launch_verified_game() {
    if (launch_preconditions_hold()) emit launch_ready();
}

bool JobController::game_executable_ready() {
    if (is_game_installed()) return true;
    LOGGER.warning("Game executable not found at %s",
                   config_.resolved_game_executable_path().string());
    message(WindowDialogs::Kind::warning, "Game Not Installed",
            "Game files are missing. Update the game or choose the correct game folder.");
    emit state_changed();
    return false;
}

void JobController::launch(const std::string& id_token) {
    // A renewal of the sign-in waits for the credential store in a nested event loop, where the
    // periodic timer and job handlers run: a check or an update may have started meanwhile
    // (possibly replacing files), the folder may have changed. Everything is tested again.
    if (!launch_preconditions_hold()) {
        // A check that started meanwhile is as fresh as the one this launch waited for: the
        // press carries over to it. An update, or anything else, drops it.
        if (game_check_pending_ || (is_update_running() && game_check_only_)) {
            launch_after_check_ = true;
        }
        return;
    }
    if (!game_executable_ready()) return;
    try {
        game_process_ = services_.start_game(id_token, config_.resolved_game_executable_path());
    } catch (const std::exception& error) {
        LOGGER.error("Game launch failed: %s", error.what());
        message(WindowDialogs::Kind::critical, "Launch failed",
                "Could not start the game. Please try again.");
        return;
    }
    stop_preload(false);  // paused while the game runs; it goes on after
    emit status_line("Game launched.");
    emit log_line("Launching game... [OK]");
    if (!closing_) game_watch_timer_->start();
    follow_game_for_sharing();
    emit state_changed();
}

void JobController::adopt_game(std::unique_ptr<PollableProcess> process) {
    game_process_ = std::move(process);
}

void JobController::watch_game_process() {
    if (!game_process_) {
        game_watch_timer_->stop();
        follow_game_for_sharing();
        return;
    }
    std::optional<int> exit_code;
    try {
        exit_code = game_process_->poll();
    } catch (const std::exception& error) {
        // Cannot be asked: the game keeps counting as running, as the derivation has it.
        LOGGER.warning("Could not ask the game process: %s", error.what());
        return;
    }
    if (!exit_code) return;
    game_watch_timer_->stop();
    follow_game_for_sharing();
    emit log_line(QString::fromStdString(game_closed_text(*exit_code)));
    emit state_changed();
    if (game_freshness_ == GameFreshness::current) start_preload();
}

}  // namespace kestrane
