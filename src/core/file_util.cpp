/*
 * Reads and writes whole files on POSIX descriptors, and passes questions about folders, space and
 * umask to the platform layer. Reading a small file goes through open_regular_file, which turns
 * away anything but regular files. Writing goes to a randomly named sibling that replaces the
 * target only once it is complete, so a failed write leaves the old content in place.
 */
#include "file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/files.h"
#include "platform/folders.h"

namespace kestrane {

namespace fs = std::filesystem;

fs::path home_dir() {
    return platform::home_dir();
}

fs::path expand_user(std::string_view text) {
    if (text.empty() || text.front() != '~') return fs::path(text);
    if (text.size() == 1) return home_dir();
    const char next = text[1];
    // "~/games" becomes the home folder plus "games". The separator is dropped because appending
    // an absolute path would replace the home folder.
    if (next == '/' || next == '\\') return home_dir() / fs::path(text.substr(2));
    return fs::path(text);  // "~name" forms are left alone
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    // For an empty file this sets failbit on buffer, not on in, so the result is an empty string
    // and not nullopt.
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buffer).str();
}

ScopedFd::~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
}

SmallFileRead read_small_file(const fs::path& path, std::size_t max_bytes) {
    SmallFileRead result;
    int opened = -1;
    try {
        opened = open_regular_file(path);
    } catch (const FileSystemError& error) {
        const bool absent = error.code() == std::errc::no_such_file_or_directory ||
                            error.code() == std::errc::not_a_directory;
        result.status = absent ? SmallFileRead::Status::missing : SmallFileRead::Status::unreadable;
        return result;
    }
    const ScopedFd fd(opened);
    // Stays unreadable until the end of the file is reached, so each early return below reports a
    // failure with empty text.
    result.status = SmallFileRead::Status::unreadable;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Checked before appending, so text never grows past max_bytes. With a limit of 100000,
        // reads of 65536 and 34464 bytes still pass; one byte more is refused.
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > max_bytes) return result;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    result.status = SmallFileRead::Status::ok;
    result.text = std::move(text);
    return result;
}

int open_regular_file(const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; it is cleared again below
    // once the file is known to be regular. The caller owns the returned descriptor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw_errno(path);
    struct stat st;
    // Asks the open descriptor, not the path, so the file checked is the one that will be read.
    if (::fstat(fd, &st) != 0) {
        // Saved because close may change errno.
        const int error = errno;
        ::close(fd);
        throw FileSystemError(std::error_code(error, std::generic_category()), path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw FileSystemError::not_regular_file(path);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void write_file_atomically(const fs::path& target, std::string_view content,
                           std::optional<fs::perms> mode) {
    const mode_t create_mode = mode ? static_cast<mode_t>(*mode) : 0666;
    fs::path temp;
    int fd = -1;
    for (;;) {
        // A fresh name on each round: O_EXCL refuses an existing file, and EEXIST leads to another
        // try. The sibling shares the target's folder, so the replacement stays within one file
        // system.
        temp = target;
        temp += "." + random_hex(12) + ".tmp";
        fd =
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
        if (fd >= 0) break;
        if (errno != EEXIST) throw_errno(temp);
    }
    auto fail = [&](const fs::path& path) {
        const int saved = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        errno = saved;
        throw_errno(path);
    };
    // The creation mode passes through the umask; an explicit mode must hold exactly.
    if (mode && ::fchmod(fd, create_mode) != 0) fail(temp);
    try {
        write_all(fd, content, temp);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    // The content goes to disk before the rename, so that a crash does not leave the target's name
    // on a file with missing data.
    if (::fsync(fd) != 0) fail(temp);
    const int closed = ::close(fd);
    // The descriptor is gone even if close failed; -1 keeps fail from closing it a second time.
    fd = -1;
    if (closed != 0) fail(temp);
    try {
        platform::replace_file(temp, target);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        // A write may take only part of the data: if 4 of 10 bytes go through, the next round
        // sends the other 6.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(path);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::int64_t free_space(const fs::path& path) {
    return platform::free_space(path);
}

unsigned process_umask() {
    return platform::process_umask();
}

unsigned usual_file_mode(bool executable) {
    // Under umask 022 this gives 0755 for programs and 0644 for other files.
    return (executable ? 0777u : 0666u) & ~process_umask();
}

std::string random_hex(std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Each thread has an engine of its own, so concurrent calls need no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<int> digit(0, 15);
    std::string out(length, '0');
    for (char& c : out) c = kDigits[digit(engine)];
    return out;
}

}  // namespace kestrane
