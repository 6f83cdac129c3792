#pragma once

// A file system of its own, small, for this test process only: a tmpfs in a private mount
// namespace (the mount goes with the process). Needs root, which CI has; false elsewhere, and
// on Windows.

#include <cstdint>
#include <filesystem>
#include <string>

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#endif

namespace kestrane::testing {

inline bool mount_small_tmpfs(const std::filesystem::path& where, std::int64_t bytes) {
#ifdef _WIN32
    (void)where;
    (void)bytes;
    return false;
#else
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    std::filesystem::create_directories(where);
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
#endif
}

}  // namespace kestrane::testing
