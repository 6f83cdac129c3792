/*
 * Moves the game's settings files aside under time-stamped names. reset_game_user_settings takes
 * the given paths or works them out from the local application data folder, picks a free backup
 * name for each existing file and renames it within its folder. Absent files are reported in the
 * result, while failed renames are gathered into one exception at the end.
 */
#include "game/game_settings.h"

#include <cstdlib>
#include <ctime>

#include "base/file_util.h"
#include "base/text_util.h"
#include "platform/folders.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// Looks at the link itself, so a dangling link also counts as existing and its name is not taken
// for a backup.
bool exists_here(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

std::string backup_stamp(std::chrono::system_clock::time_point when) {
    return format_local_time(std::chrono::system_clock::to_time_t(when), "%Y%m%d-%H%M%S");
}

}  // namespace

std::optional<fs::path> local_app_data_root() {
    return platform::local_app_data_dir();
}

std::vector<fs::path> game_user_settings_paths(const std::optional<fs::path>& local_app_data) {
    std::optional<fs::path> root = local_app_data;
    // An empty path counts as not given. Without any root the list is empty, and a reset then
    // changes nothing.
    if (!root || root->empty()) root = local_app_data_root();
    if (!root) return {};
    const fs::path config = *root / "Vantrel" / "Saved" / "Config";
    return {config / "Windows" / "GameUserSettings.ini",
            config / "WindowsNoEditor" / "GameUserSettings.ini"};
}

// The stamp has a resolution of one second, so a second reset within it needs the index:
// GameUserSettings.ini.20270120-180000.bak is followed by
// GameUserSettings.ini.20270120-180000.1.bak. The free name matters because a rename can replace
// an existing file.
fs::path _unique_backup_path(const fs::path& path, const std::string& stamp) {
    const std::string base = path.filename().string() + "." + stamp;
    fs::path candidate = path.parent_path() / (base + ".bak");
    if (!exists_here(candidate)) return candidate;
    for (int index = 1; index <= 999; ++index) {
        candidate = path.parent_path() / (base + "." + std::to_string(index) + ".bak");
        if (!exists_here(candidate)) return candidate;
    }
    throw ResetSettingsError("Could not allocate backup file name for " + path.string());
}

ResetSettingsResult reset_game_user_settings(
    const std::optional<fs::path>& local_app_data,
    const std::optional<std::vector<fs::path>>& settings_paths,
    std::optional<std::chrono::system_clock::time_point> timestamp) {
    // A given list wins even when it is empty; local_app_data is then not looked at.
    const std::vector<fs::path> files =
        settings_paths ? *settings_paths : game_user_settings_paths(local_app_data);
    // Taken once, so all files of one reset carry the same stamp.
    const std::string stamp = backup_stamp(timestamp.value_or(std::chrono::system_clock::now()));
    ResetSettingsResult result;
    std::vector<std::string> notes;
    for (const fs::path& file : files) {
        if (!exists_here(file)) {
            result.missing.push_back(file);
            continue;
        }
        const fs::path backup = _unique_backup_path(file, stamp);
        std::error_code error;
        fs::rename(file, backup, error);
        if (error) {
            // A failed rename does not stop the files after it. If the first of two files is
            // renamed and the second fails, the call throws, yet the first stays renamed.
            notes.push_back(file.string() + ": " + error.message());
            continue;
        }
        result.renamed.push_back({file, backup});
    }
    if (!notes.empty()) {
        std::string message = "Could not reset one or more game settings files:";
        for (const std::string& note : notes) message += "\n" + note;
        throw ResetSettingsError(message);
    }
    return result;
}

}  // namespace kestrane
