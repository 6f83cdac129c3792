/*
 * Turns one snapshot of the window's facts into the text and enabled state of its controls. The
 * derivation keeps no state of its own, so equal facts give equal views. derive_controls works out
 * the enabled flags itself and leaves the button label and the status line to two helpers. Each
 * helper is a ladder of early returns in which the first matching fact wins, so reordering its
 * tests changes what the player reads.
 */
#include "presentation/controls_view.h"

#include "presentation/flow_texts.h"
#include "presentation/update_policy.h"

namespace kestrane {

const char* to_string(GameFreshness value) {
    switch (value) {
        case GameFreshness::unknown:
            return "unknown";
        case GameFreshness::current:
            return "current";
        case GameFreshness::required:
            return "required";
        case GameFreshness::failed:
            return "failed";
    }
    return "unknown";
}

const char* to_string(LauncherFreshness value) {
    switch (value) {
        case LauncherFreshness::unknown:
            return "unknown";
        case LauncherFreshness::checking:
            return "checking";
        case LauncherFreshness::current:
            return "current";
        case LauncherFreshness::required:
            return "required";
        case LauncherFreshness::failed:
            return "failed";
    }
    return "unknown";
}

namespace {

// The button puts a running game above every launcher state; the status line (below) puts the
// launcher states first. Both orders are deliberate.
std::string play_text(const WindowFacts& f) {
    if (f.game_running) return "GAME\nRUNNING";
    if (f.launcher == LauncherFreshness::required) return "LAUNCHER\nUPDATE";
    if (f.launcher == LauncherFreshness::failed) return "RETRY\nCHECK";
    // The job flag decides here, not LauncherFreshness::checking: with that value but no launcher
    // job running, the label falls through to the game's state.
    if (f.launcher_job_running) return "CHECKING";
    if (f.game_job_running) return f.game_check_only ? "CHECKING" : "UPDATING";
    switch (f.game) {
        case GameFreshness::required:
            return "UPDATE\nGAME";
        case GameFreshness::failed:
            return "RETRY\nCHECK";
        case GameFreshness::current:
            return "START\nGAME";
        case GameFreshness::unknown:
            break;
    }
    return "CHECKING";
}

// Called only while no game job runs, which is why no branch here speaks of a running check or
// update.
std::string status_text(const WindowFacts& f) {
    if (f.launcher == LauncherFreshness::required) {
        return "Launcher update required. Click Install Update first.";
    }
    if (f.launcher == LauncherFreshness::failed) {
        return "Launcher check failed. Retry before updating the game.";
    }
    if (f.launcher_job_running) return "Checking for launcher updates...";
    if (f.game_running) return "Game running.";
    if (f.game == GameFreshness::failed) {
        return "Update check failed. Retry to verify the game before playing.";
    }
    if (f.game == GameFreshness::unknown) return "Checking for game updates...";
    // Failed and unknown have already returned, so the game is current or required here. A current
    // game whose executable is missing therefore also reads as needing an update, without the
    // release lines.
    if (f.game == GameFreshness::required || !f.game_installed) {
        // Which release is on offer, and which one it replaces, when the check said.
        if (f.game == GameFreshness::required && f.offered_release) {
            return "Update required for Kestrane.\n" +
                   release_offer_text(*f.offered_release, f.installed_release);
        }
        return "Update required for Kestrane.";
    }
    const std::string ready = f.signed_in ? "Ready to play Kestrane." : "Sign in to play Kestrane.";
    return f.preload_notice ? ready + "\n" + *f.preload_notice : ready;
}

}  // namespace

ControlsView derive_controls(const WindowFacts& f) {
    ControlsView view;
    view.busy = f.game_job_running || f.launcher_job_running || f.game_running;
    const bool current = f.game == GameFreshness::current;
    // A failed check, a required update or a failed job leave the button usable as a retry or
    // update button, signed in or not.
    const bool actionable =
        f.launcher == LauncherFreshness::failed || f.game == GameFreshness::required ||
        f.game == GameFreshness::failed ||
        play_enabled_for_state(f.signed_in, f.game_installed, f.game_job_running, current);
    // Being busy or needing a launcher update overrides every reason to enable the button. For
    // example, a signed-out player with a required game update can press it while idle, but not
    // once the launcher state is required.
    view.play_enabled = !view.busy && f.launcher != LauncherFreshness::required && actionable;
    view.play_text = play_text(f);
    view.play_tooltip = PLAY_TOOLTIP;
    // A check only reads the folder, so it does not lock it.
    const bool folder_locked =
        (f.game_job_running && !f.game_check_only) || f.launcher_job_running || f.game_running;
    view.folder_enabled = !folder_locked;
    view.folder_tooltip = folder_locked ? FOLDER_LOCKED_TOOLTIP : FOLDER_TOOLTIP;
    // A running game does not block this one, unlike the play, folder and channel controls.
    view.launcher_update_enabled = !f.game_job_running && !f.launcher_job_running;
    view.channel_enabled = !view.busy;
    if (!f.game_job_running) view.status = status_text(f);
    return view;
}

}  // namespace kestrane
