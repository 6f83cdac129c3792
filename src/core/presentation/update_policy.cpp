#include "presentation/update_policy.h"

namespace kestrane {

bool play_enabled_for_state(bool has_session, bool game_installed, bool game_update_running,
                            bool game_current) {
    return has_session && game_installed && !game_update_running && game_current;
}

bool can_start_periodic_update_check(bool game_update_running, bool launcher_update_running,
                                     bool game_process_running) {
    return !game_update_running && !launcher_update_running && !game_process_running;
}

bool should_auto_update_game(bool game_installed, bool game_update_running,
                             bool launcher_update_running, bool game_process_running) {
    return game_installed &&
           can_start_periodic_update_check(game_update_running, launcher_update_running,
                                           game_process_running);
}

bool job_may_start(JobKind kind, const JobConditions& c) {
    if (c.closing || c.held || c.game_job_running) return false;
    switch (kind) {
        case JobKind::launcher_check:
            return !c.launcher_job_running;
        case JobKind::game_check:
            return can_start_periodic_update_check(c.game_job_running, c.launcher_job_running,
                                                   c.game_running);
        case JobKind::game_update:
            return c.launcher_current && !c.launcher_job_running && !c.game_running;
        case JobKind::automatic_update:
            return c.launcher_current && c.auto_update &&
                   should_auto_update_game(c.game_installed, c.game_job_running,
                                           c.launcher_job_running, c.game_running);
        case JobKind::launch:
            return c.launcher_current && c.game_current && !c.launcher_job_running &&
                   !c.game_running;
    }
    return false;
}

}  // namespace kestrane
