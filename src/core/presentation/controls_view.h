#pragma once

// What the window's controls show, derived from its state fields alone. The window gathers the
// facts once, derives the view, and applies it to its widgets; nothing here knows Qt.

#include <optional>
#include <string>

namespace kestrane {

// What the last game job said about the installation.
enum class GameFreshness { unknown, current, required, failed };
// What the last launcher job said about this launcher build.
enum class LauncherFreshness { unknown, checking, current, required, failed };

const char* to_string(GameFreshness value);
const char* to_string(LauncherFreshness value);

// The facts the derivation reads, each evaluated once per derivation.
struct WindowFacts {
    bool signed_in = false;
    bool game_installed = false;    // the game executable exists
    bool game_job_running = false;  // a check or an update
    bool game_check_only = false;   // the running (or starting) game job is a check
    bool launcher_job_running = false;
    bool game_running = false;
    GameFreshness game = GameFreshness::unknown;
    LauncherFreshness launcher = LauncherFreshness::unknown;
    // The release the last check found on the channel, and the one the folder last matched.
    std::optional<std::string> offered_release;
    std::optional<std::string> installed_release;
    // What a pre-load holds of the channel's upcoming release, for a current game's status.
    std::optional<std::string> preload_notice;
};

struct ControlsView {
    bool busy = false;
    bool play_enabled = false;
    std::string play_text;
    std::string play_tooltip;
    bool folder_enabled = false;
    std::string folder_tooltip;
    bool launcher_update_enabled = false;
    bool channel_enabled = false;
    // Absent while a game job runs: its handlers own the status line then.
    std::optional<std::string> status;
};

inline constexpr const char* PLAY_TOOLTIP = "Update checks must succeed before the game can start.";
inline constexpr const char* FOLDER_LOCKED_TOOLTIP =
    "Finish the update or close the game before changing its folder.";
inline constexpr const char* FOLDER_TOOLTIP =
    "Choose where game files are stored, or select an existing installation.";

ControlsView derive_controls(const WindowFacts& facts);

}  // namespace kestrane
