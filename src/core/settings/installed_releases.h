#pragma once

// Which release each install folder last matched, so the window can tell the player what is
// installed and what is on offer ("Update 1.1.0 available (installed: 1.0.0)."). Kept in
// "installed-releases.json" beside the settings file, never in the game folder, whose files
// must stay exactly the release's. A record is a remark, not a fact the launcher relies on:
// reading never fails and writing failures are the caller's to log.

#include <filesystem>
#include <optional>
#include <string>

namespace kestrane {

std::filesystem::path installed_releases_path(const std::filesystem::path& settings_path);

// The release last recorded for the folder; nothing when unknown or unreadable.
std::optional<std::string> read_installed_release(const std::filesystem::path& settings_path,
                                                  const std::filesystem::path& install_dir);

// Records the release for the folder (atomically). Keeps the most recent folders only.
void write_installed_release(const std::filesystem::path& settings_path,
                             const std::filesystem::path& install_dir, const std::string& release);

}  // namespace kestrane
