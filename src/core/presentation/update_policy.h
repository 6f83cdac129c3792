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

}  // namespace kestrane
