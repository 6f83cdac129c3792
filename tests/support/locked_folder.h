#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace kestrane::testing {

namespace fs = std::filesystem;

// Makes renames inside a folder fail, also for root: the immutable flag where the file system
// has it, else a folder without write permission.
class LockedFolder {
  public:
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;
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
};

}  // namespace kestrane::testing
