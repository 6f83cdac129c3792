#pragma once

// The folders a user's programs keep their things in, and the permissions of what they create.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrane::platform {

// HOME (USERPROFILE first on Windows), else the account database.
std::filesystem::path home_dir();

// LOCALAPPDATA when set; else on Windows the user's local application data folder; elsewhere
// nothing (games keep their settings elsewhere there).
std::optional<std::filesystem::path> local_app_data_dir();

// Where a user's programs keep their data: XDG_DATA_HOME or ~/.local/share, the roaming
// application data folder on Windows, ~/Library/Application Support on macOS.
std::filesystem::path user_data_dir();

// The temporary folder (on Windows the user's own).
std::filesystem::path temp_dir();

// A folder base that no other user can write to, for files kept between runs: the user's cache
// folder (XDG_CACHE_HOME or ~/.cache) on POSIX, the user's own temporary folder on Windows.
std::filesystem::path private_cache_dir();

// Creates the folder, readable and writable by the user alone, and throws when what is there
// belongs to another user or can be changed by others (POSIX; on Windows the folder inherits
// the per-user folder's access list).
void ensure_private_folder(const std::filesystem::path& path);

// Creates the folder, for the user alone (POSIX 0700; on Windows it inherits the per-user
// folder's access list): true when this call made it, false when something was there already.
// Throws FileSystemError for any other failure.
bool create_private_folder(const std::filesystem::path& path);

// A folder made afresh under a name no one else holds, "{prefix}{random}" in `parent`, removed
// with all it holds when the object goes, unless kept.
class TempFolder {
  public:
    static TempFolder create(const std::filesystem::path& parent, std::string_view prefix);
    TempFolder(TempFolder&& other) noexcept;
    TempFolder& operator=(TempFolder&&) = delete;
    TempFolder(const TempFolder&) = delete;
    ~TempFolder();

    const std::filesystem::path& path() const { return path_; }
    void keep() { kept_ = true; }

  private:
    explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
    bool kept_ = false;
};

// The process's file mode creation mask (umask), read without changing it; 0 on Windows.
unsigned process_umask();

// Adds the execute permissions to a file (a downloaded program); nothing on Windows, where the
// name decides.
void make_executable(const std::filesystem::path& path);

}  // namespace kestrane::platform
