#pragma once

#include <string_view>

#include "build_settings.h"

namespace kestrane {

// The launcher's own semantic version, written into the build.
inline constexpr std::string_view LAUNCHER_VERSION =
    build::kLauncherVersion.empty() ? std::string_view("0.0.0-dev") : build::kLauncherVersion;

}  // namespace kestrane
