/*
 * Locks folders, replaces files, creates folders and finds the running program. The folder lock is
 * a flock on a descriptor of the folder itself, so it needs no lock file; the FolderLock owns that
 * descriptor, and closing it in the destructor releases the lock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/error.h"
#include "platform/files.h"

namespace kestrane::platform {

namespace fs = std::filesystem;

std::unique_ptr<FolderLock> FolderLock::try_acquire(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno(folder);
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return nullptr;
        throw FileSystemError(std::error_code(error, std::generic_category()), folder);
    }
    return std::unique_ptr<FolderLock>(new FolderLock(fd));
}

FolderLock::~FolderLock() {
    ::close(static_cast<int>(native_));
}

// Both paths must lie on the same file system, or rename fails with EXDEV. The patience goes
// unused, as nothing is retried.
void replace_file(const fs::path& source, const fs::path& target, std::chrono::milliseconds) {
    // rename(2) is atomic and does not care who has the target open.
    if (::rename(source.c_str(), target.c_str()) != 0) throw_errno(target);
}

void create_folders(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw FileSystemError(error, folder);
}

std::optional<fs::path> make_running_program_replaceable(const fs::path&) {
    return std::nullopt;
}

fs::path current_program() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) throw FileSystemError(error, "/proc/self/exe");
    return self;
}

}  // namespace kestrane::platform
