/*
 * Finds the user's home, data, cache and temporary folders, and creates folders. The home and
 * application data lookups try an environment variable first, then ask the shell for its known
 * folder, and fall back last on a fixed path, so setting a variable redirects a location.
 */
#include <shlobj.h>

#include <cstdlib>

#include "platform/error.h"
#include "platform/folders.h"
#include "wide.h"

namespace kestrane::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> variable(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    // A variable set to nothing counts as unset, so the next source is tried.
    if (value == nullptr || *value == L'\0') return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR text = nullptr;
    std::optional<fs::path> folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &text))) folder = text;
    // The buffer must be freed whether or not the call succeeded; freeing null does nothing.
    CoTaskMemFree(text);
    return folder;
}

}  // namespace

fs::path home_dir() {
    if (auto folder = variable(L"USERPROFILE")) return *folder;
    if (auto folder = variable(L"HOME")) return *folder;
    return known_folder(FOLDERID_Profile).value_or(fs::path("."));
}

std::optional<fs::path> local_app_data_dir() {
    if (auto folder = variable(L"LOCALAPPDATA")) return folder;
    if (auto folder = known_folder(FOLDERID_LocalAppData)) return folder;
    return home_dir() / "AppData" / "Local";
}

fs::path user_data_dir() {
    if (auto folder = variable(L"APPDATA")) return *folder;
    return known_folder(FOLDERID_RoamingAppData).value_or(home_dir() / "AppData" / "Roaming");
}

fs::path temp_dir() {
    return fs::temp_directory_path();
}

fs::path private_cache_dir() {
    // Windows gives every user a temporary folder of their own.
    return temp_dir();
}

// True means this call made the folder, false that the name was already taken, be it by a folder
// or a file. The parent must exist: CreateDirectoryW makes one level only.
bool create_private_folder(const fs::path& path) {
    if (CreateDirectoryW(native_path(path).c_str(), nullptr)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return false;
    throw_error(error, path);
}

void ensure_private_folder(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) throw FileSystemError(error, path);
}

unsigned process_umask() {
    return 0;
}

void make_executable(const fs::path&) {}

}  // namespace kestrane::platform
