#pragma once

// Resetting the game's saved display settings: the files are renamed to time-stamped backups,
// so the game writes fresh defaults and the old files can be restored by hand.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrane {

struct RenamedSettingsFile {
    std::filesystem::path original_path;
    std::filesystem::path backup_path;
};

struct ResetSettingsResult {
    std::vector<RenamedSettingsFile> renamed;
    std::vector<std::filesystem::path> missing;
    bool changed() const { return !renamed.empty(); }
};

class ResetSettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// LOCALAPPDATA when set and non-empty; on Windows else "~/AppData/Local"; elsewhere nothing.
std::optional<std::filesystem::path> local_app_data_root();

// The two GameUserSettings.ini files under the folder (or under local_app_data_root()).
std::vector<std::filesystem::path> game_user_settings_paths(
    const std::optional<std::filesystem::path>& local_app_data = std::nullopt);

ResetSettingsResult reset_game_user_settings(
    const std::optional<std::filesystem::path>& local_app_data = std::nullopt,
    const std::optional<std::vector<std::filesystem::path>>& settings_paths = std::nullopt,
    std::optional<std::chrono::system_clock::time_point> timestamp = std::nullopt);

// "{name}.{stamp}.bak", else "{name}.{stamp}.{1..999}.bak": the first name where nothing exists.
std::filesystem::path _unique_backup_path(const std::filesystem::path& path,
                                          const std::string& stamp);

}  // namespace kestrane
