#pragma once

#include <filesystem>

namespace kestrane {

// The folder that holds "resources": beside the executable for an installed launcher, the
// project tree for a run from the build tree.
std::filesystem::path resource_root(const std::filesystem::path& executable_dir);

// resource_root / "resources" / "logo-square_192.png".
std::filesystem::path application_icon_path(const std::filesystem::path& executable_dir);

}  // namespace kestrane
