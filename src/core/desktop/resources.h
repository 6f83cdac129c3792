#pragma once

#include <filesystem>

namespace kestrane {

// The folder that holds "resources": beside the executable for an installed launcher, the
// project tree for a run from the build tree.
std::filesystem::path resource_root(const std::filesystem::path& executable_dir);

// How the launcher was installed, which decides where its resources lie.
enum class InstallLayout {
    source_tree,  // a build run from the build tree: the project tree
    beside,       // an AppImage or a plain copy: beside the executable
    debian,       // the Debian package: {prefix}/share/kestrane-launcher for {prefix}/games
};
InstallLayout build_install_layout();
std::filesystem::path resource_root_for(InstallLayout layout,
                                        const std::filesystem::path& executable_dir);

// resource_root / "resources" / "logo-square_192.png".
std::filesystem::path application_icon_path(const std::filesystem::path& executable_dir);

}  // namespace kestrane
