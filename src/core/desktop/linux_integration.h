#pragma once

// On Linux the AppImage gives itself a stable home, an icon and an application-menu entry at
// every start. Nothing happens elsewhere, from the build tree, or outside the AppImage runtime.

#include <filesystem>
#include <string>

#include "build_settings.h"

namespace kestrane {

// XDG_DATA_HOME when it is an absolute path, else "~/.local/share".
std::filesystem::path data_home();

// Installs the running AppImage (named by APPIMAGE) when this is a packaged Linux build. The
// Debian package brings its own menu entry and icons: a second entry would only confuse.
// File-system failures throw.
void integrate_linux_appimage(const std::filesystem::path& icon,
                              bool packaged = build::kPackaged && !build::kDebPackage);

// Copies the AppImage to "{data_home}/kestrane-launcher/KestraneLauncher.AppImage" (mode 755)
// unless it runs from there, installs the icon and writes the desktop entry. Returns the copy.
std::filesystem::path install_appimage(const std::filesystem::path& source,
                                       const std::filesystem::path& icon,
                                       const std::filesystem::path& data_home);

// The quoted value of the entry's Exec key for a path.
std::string desktop_exec(const std::string& path);
std::string desktop_entry(const std::filesystem::path& installed_appimage);

}  // namespace kestrane
