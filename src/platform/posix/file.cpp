/*
 * Carries out the operations of File and FileMapping with POSIX calls on a descriptor that
 * try_open obtains and the File owns until it is closed. try_open and status_of hand a failure
 * back as an error code, while most operations on an open file or a mapping throw with the path.
 * Reads and writes pass their own offset, so threads that share a File do not disturb each other's
 * position. The lock and the O_DIRECT flag, however, belong to the open file as a whole and affect
 * every user of the descriptor.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/file.h"

namespace kestrane::platform {

namespace fs = std::filesystem;

namespace {

int open_flags(const FileOpenOptions& options) {
    // Set in the open itself: a flag added afterwards would leave a moment in which another thread
    // could start a program that inherits the descriptor.
    int flags = O_CLOEXEC;
    switch (options.access) {
        case FileAccess::read:
            flags |= O_RDONLY;
            break;
        case FileAccess::write:
            flags |= O_WRONLY;
            break;
        case FileAccess::read_write:
            flags |= O_RDWR;
            break;
    }
    if (options.create) flags |= O_CREAT;
    // O_EXCL is undefined without O_CREAT for ordinary files, so `exclusive` alone has no effect.
    if (options.create && options.exclusive) flags |= O_EXCL;
    // This refuses a link only as the last part of the path; links among the parent folders are
    // still followed.
    if (!options.follow_links) flags |= O_NOFOLLOW;
    if (options.no_wait) flags |= O_NONBLOCK;
    if (options.truncate) flags |= O_TRUNC;
    return flags;
}

std::int64_t nanoseconds(const struct timespec& time) {
    // The seconds are widened before the multiplication, which would overflow a 32-bit time_t. For
    // example, 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 +
           static_cast<std::int64_t>(time.tv_nsec);
}

FileStatus status_from(const struct stat& st) {
    FileStatus status;
    status.regular = S_ISREG(st.st_mode);
    status.directory = S_ISDIR(st.st_mode);
    status.link = S_ISLNK(st.st_mode);
    status.size = static_cast<std::int64_t>(st.st_size);
    // st_blocks counts units of 512 bytes, not the file system's block size: 8 units are 4096
    // bytes.
    status.allocated = static_cast<std::int64_t>(st.st_blocks) * 512;
    status.links = static_cast<std::int64_t>(st.st_nlink);
    // Asked once: a check asks after thousands of files, and this process never changes user.
    static const uid_t self = ::geteuid();
    status.owned_by_current_user = st.st_uid == self;
    status.modified_ns = nanoseconds(st.st_mtim);
    status.changed_ns = nanoseconds(st.st_ctim);
    status.permissions = static_cast<int>(st.st_mode & 07777);
    status.device = static_cast<std::uint64_t>(st.st_dev);
    status.identity = static_cast<std::uint64_t>(st.st_ino);
    return status;
}

int fd_of(std::intptr_t native) {
    return static_cast<int>(native);
}

}  // namespace

std::optional<File> File::try_open(const fs::path& path, const FileOpenOptions& options,
                                   std::error_code& error) {
    int fd;
    do {
        // The permissions matter only when this call creates the file, and the umask still cuts
        // them: 0666 under a umask of 022 becomes 0644.
        fd = ::open(path.c_str(), open_flags(options), static_cast<mode_t>(options.permissions));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    // A length of 0 means up to the end of the file. This is only advice, so its result is not
    // looked at.
    if (options.sequential) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (options.no_wait) {
        // Only the open was not to wait; reads and writes on a regular file never do anyway.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    error.clear();
    return File(fd, path);
}

void File::close() {
    // A second close does nothing, so the destructor may follow an explicit close. Without this, a
    // number reused since then could be closed under its new owner.
    if (native_ == kClosed) return;
    ::close(fd_of(native_));
    native_ = kClosed;
}

FileStatus File::status() const {
    struct stat st;
    if (::fstat(fd_of(native_), &st) != 0) throw_errno(path_);
    return status_from(st);
}

std::size_t File::read_at(void* buffer, std::size_t size, std::int64_t offset) const {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    // pread may return less than was asked. If 6 of 10 bytes arrive, the next round asks for 4 at
    // offset + 6.
    while (done < size) {
        const ssize_t n = ::pread(fd_of(native_), bytes + done, size - done,
                                  static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno(path_);
        // Zero bytes means the end of the file, which is how the caller gets a short count.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void File::write_at(const void* buffer, std::size_t size, std::int64_t offset) {
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // A partial write resumes after the bytes already taken. When a later round fails, the
        // earlier bytes stay in the file.
        const ssize_t n = ::pwrite(fd_of(native_), bytes + done, size - done,
                                   static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno(path_);
        done += static_cast<std::size_t>(n);
    }
}

void File::resize(std::int64_t size) {
    int result;
    do {
        // Bytes added by extending the file read as zeros.
        result = ::ftruncate(fd_of(native_), static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result != 0) throw_errno(path_);
}

void File::flush() {
    if (::fsync(fd_of(native_)) != 0) throw_errno(path_);
}

bool File::try_lock() {
    int result;
    do {
        // The lock belongs to this opening of the file, so a second open conflicts with it even
        // within the same process.
        result = ::flock(fd_of(native_), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    // This error alone means that another holder has the lock; anything else is a real failure and
    // throws.
    if (errno == EWOULDBLOCK) return false;
    throw_errno(path_);
}

void File::lock() {
    while (::flock(fd_of(native_), LOCK_EX) != 0) {
        if (errno != EINTR) throw_errno(path_);
    }
}

void File::allocate(std::int64_t size) {
    if (size <= 0) return;
    // posix_fallocate returns its error instead of setting errno, so throw_errno would report an
    // unrelated code. It never shortens a file.
    const int error = ::posix_fallocate(fd_of(native_), 0, static_cast<off_t>(size));
    // File systems without reserved allocation still take the length.
    if (error == EOPNOTSUPP || error == ENOSYS || error == EINVAL) {
        // resize would also cut, hence the test: asking for 100 bytes leaves a 300-byte file
        // whole.
        if (status().size < size) resize(size);
        return;
    }
    if (error != 0) throw FileSystemError(std::error_code(error, std::generic_category()), path_);
}

void File::set_permissions(int mode) {
    if (::fchmod(fd_of(native_), static_cast<mode_t>(mode)) != 0) throw_errno(path_);
}

bool File::bypass_page_cache() {
#ifdef O_DIRECT
    const int flags = ::fcntl(fd_of(native_), F_GETFL);
    // The flags are read first because F_SETFL replaces the whole set; O_APPEND, for one, would
    // otherwise be lost.
    return flags >= 0 && ::fcntl(fd_of(native_), F_SETFL, flags | O_DIRECT) == 0;
#else
    return false;
#endif
}

void File::use_page_cache() {
#ifdef O_DIRECT
    const int flags = ::fcntl(fd_of(native_), F_GETFL);
    // Does nothing when the flag is not set, so it may be called whether or not the bypass
    // succeeded.
    if (flags >= 0 && (flags & O_DIRECT) != 0) ::fcntl(fd_of(native_), F_SETFL, flags & ~O_DIRECT);
#endif
}

std::optional<FileStatus> status_of(const fs::path& path, bool follow_links,
                                    std::error_code& error) {
    struct stat st;
    // Only lstat describes the link itself; with `follow_links` the result never has `link` set.
    const int result = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (result != 0) {
        error = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    error.clear();
    return status_from(st);
}

bool is_missing(const std::error_code& error) {
    // The second case arises when a parent in the path is a file: "a/b" where "a" is a regular
    // file.
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

std::FILE* open_stream(const fs::path& path, bool append) {
    // The "e" asks for close-on-exec, and "w" truncates an existing file at once.
    return std::fopen(path.c_str(), append ? "abe" : "wbe");
}

bool already_exists(const std::error_code& error) {
    return error == std::errc::file_exists;
}

FileMapping::FileMapping(const File& file, std::size_t size, Access access)
    : size_(size), path_(file.path()) {
    // mmap rejects a length of 0. data_ stays null, which the other methods take as nothing to do.
    if (size == 0) return;
    const bool write = access == Access::write;
    // MAP_SHARED carries writes through to the file, and needs a file opened for both reading and
    // writing.
    void* data = ::mmap(nullptr, size, write ? PROT_READ | PROT_WRITE : PROT_READ,
                        write ? MAP_SHARED : MAP_PRIVATE, fd_of(file.native()), 0);
    if (data == MAP_FAILED) throw_errno(path_);
    // The mapping outlives the descriptor, so the File may be closed while the bytes are still in
    // use.
    data_ = static_cast<char*>(data);
}

FileMapping::~FileMapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

void FileMapping::advise_sequential() {
    if (data_ != nullptr) ::madvise(data_, size_, MADV_SEQUENTIAL);
}

void FileMapping::flush() {
    if (data_ != nullptr && ::msync(data_, size_, MS_SYNC) != 0) throw_errno(path_);
}

}  // namespace kestrane::platform
