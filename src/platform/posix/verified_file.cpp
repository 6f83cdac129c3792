#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/verified_file.h"

namespace kestrane::platform {

VerifiedFile::VerifiedFile(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw_errno(path);
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        const int error = errno;
        ::close(fd_);
        throw FileSystemError(std::error_code(error, std::generic_category()), path);
    }
    regular_ = S_ISREG(st.st_mode);
    size_ = static_cast<std::int64_t>(st.st_size);
    owned_ = st.st_uid == ::geteuid();
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

VerifiedFile::~VerifiedFile() {
    if (fd_ >= 0) ::close(fd_);
}

void VerifiedFile::make_executable() {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw_errno(path_);
    if (::fchmod(fd_, (st.st_mode & 07777) | 0111) != 0) throw_errno(path_);
}

}  // namespace kestrane::platform
