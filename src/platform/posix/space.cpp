#include "platform/error.h"
#include "platform/files.h"

namespace kestrane::platform {

std::int64_t free_space(const std::filesystem::path& path) {
    // statvfs's f_bavail: what an unprivileged user may still use, not the disk's whole space.
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(path, error);
    if (error) throw FileSystemError(error, path);
    return static_cast<std::int64_t>(space.available);
}

}  // namespace kestrane::platform
