#pragma once

// When the play button may start the game and when periodic checks and automatic updates may
// run: pure functions of what the window knows, so that their tables are tested on their own.

namespace kestrane {

inline constexpr int AUTO_UPDATE_INTERVAL_MS = 60000;

bool play_enabled_for_state(bool has_session, bool game_installed, bool game_update_running,
                            bool game_current = false);
bool can_start_periodic_update_check(bool game_update_running, bool launcher_update_running,
                                     bool game_process_running);
bool should_auto_update_game(bool game_installed, bool game_update_running,
                             bool launcher_update_running, bool game_process_running);

// The jobs the window starts, for the one rule of when each may start.
enum class JobKind {
    launcher_check,    // the launcher's own check (silent, or asked for)
    game_check,        // a check of the game files, which opens with a silent launcher check
    game_update,       // an update asked for, or the step a check left pending
    automatic_update,  // an update the "auto update" setting starts
    launch,            // starting the game once fresh checks have confirmed it
};

// What the rule reads, each evaluated once.
struct JobConditions {
    bool closing = false;
    // A dialog that changes what jobs work on is open (the game folder's).
    bool held = false;
    bool game_job_running = false;
    bool launcher_job_running = false;
    bool game_running = false;
    bool launcher_current = false;
    bool game_current = false;
    bool game_installed = false;
    bool auto_update = false;  // the player's setting
};

// No job starts while the window closes, while a dialog holds the jobs, or while a game job
// runs; the launcher's check may run beside the game, every other job waits for it, and an
// update or a launch needs a current launcher.
bool job_may_start(JobKind kind, const JobConditions& conditions);

}  // namespace kestrane
