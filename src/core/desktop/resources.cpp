/*
 * Maps the build's packaging flags to an install layout, and that layout plus the executable's
 * folder to the place of the resources.
 */
#include "desktop/resources.h"

#include "build_settings.h"

namespace kestrane {

// The Debian flag is tested first and so wins when both flags are set.
InstallLayout build_install_layout() {
    if constexpr (build::kDebPackage) return InstallLayout::debian;
    if constexpr (build::kPackaged) return InstallLayout::beside;
    return InstallLayout::source_tree;
}

// For the Debian layout, /usr/games gives /usr/share/kestrane-launcher. The folder must come
// without a trailing slash, since parent_path of "/usr/games/" is "/usr/games".
std::filesystem::path resource_root_for(InstallLayout layout,
                                        const std::filesystem::path& executable_dir) {
    switch (layout) {
        case InstallLayout::debian:
            // Relative to the executable, so that a package unpacked elsewhere (a test's
            // staging folder) finds its own files too.
            return executable_dir.parent_path() / "share" / "kestrane-launcher";
        case InstallLayout::beside:
            return executable_dir;
        case InstallLayout::source_tree:
            break;
    }
    return std::filesystem::path(build::kSourceDir);
}

std::filesystem::path resource_root(const std::filesystem::path& executable_dir) {
    return resource_root_for(build_install_layout(), executable_dir);
}

std::filesystem::path application_icon_path(const std::filesystem::path& executable_dir) {
    return resource_root(executable_dir) / "resources" / "logo-square_192.png";
}

}  // namespace kestrane
