#pragma once

// Paths between the launcher's UTF-8 text and the system's own form.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane::platform {

// UTF-8 text as a path and back, whatever the system's own encoding (UTF-16 on Windows).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// UTF-8 ⇄ UTF-16. Invalid input (a broken sequence, a lone surrogate) throws
// std::invalid_argument rather than turning into another name.
std::wstring utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::wstring_view text);

// An absolute Windows path in the form that lifts the 260-character limit: "\\?\C:\..." or
// "\\?\UNC\server\share\..."; forward slashes become backslashes. A relative path, or one that
// already has the prefix, is returned unchanged.
std::wstring windows_long_path(std::wstring_view path);

// Pairs of relative paths that name the same file where names are compared without regard to
// case (Windows and macOS by default): two files of a release would become one there.
std::vector<std::pair<std::string, std::string>> case_collisions(
    const std::vector<std::string>& paths);

}  // namespace kestrane::platform
