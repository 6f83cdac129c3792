#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <vector>

namespace kestrane::testing {

namespace fs = std::filesystem;

// Makes renames inside a folder fail. On Linux, also for root: the immutable flag where the file
// system has it, else a folder without write permission. On Windows, the folder's files held
// open without leave to be renamed or deleted.
class LockedFolder {
  public:
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;
#ifdef _WIN32
    explicit LockedFolder(const fs::path& folder) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            HANDLE handle =
                CreateFileW(entry.path().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle != INVALID_HANDLE_VALUE) held_.push_back(handle);
        }
    }
    ~LockedFolder() {
        for (HANDLE handle : held_) CloseHandle(handle);
    }

  private:
    std::vector<HANDLE> held_;
#else
    explicit LockedFolder(const fs::path& folder) : folder_(folder) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
        if (!immutable_) fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
    ~LockedFolder() {
        if (immutable_) {
            const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
            int flags = 0;
            ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            ::close(fd);
        } else {
            fs::permissions(folder_, fs::perms::owner_all);
        }
    }

  private:
    fs::path folder_;
    bool immutable_ = false;
#endif
};

}  // namespace kestrane::testing
