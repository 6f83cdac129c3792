#include "resources.h"

#include "build_settings.h"

namespace kestrane {

std::filesystem::path resource_root(const std::filesystem::path& executable_dir) {
    if constexpr (build::kPackaged) {
        return executable_dir;
    } else {
        return std::filesystem::path(build::kSourceDir);
    }
}

std::filesystem::path application_icon_path(const std::filesystem::path& executable_dir) {
    return resource_root(executable_dir) / "resources" / "logo-square_192.png";
}

}  // namespace kestrane
