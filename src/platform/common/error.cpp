/*
 * Gives file system failures one exception type that carries its error code, and sorts such codes
 * into a few kinds. The code's category picks the table: generic codes are errno numbers, system
 * codes are the platform's own.
 */
#include "platform/error.h"

#include <cerrno>

namespace kestrane {

namespace fs = std::filesystem;

FileSystemError::FileSystemError(std::error_code code, const fs::path& path)
    : std::runtime_error(code.message() + ": " + path.string()), code_(code) {}

// Only the first path is kept; the second one of a failed copy or rename does not reach the
// message.
FileSystemError::FileSystemError(const fs::filesystem_error& error)
    : FileSystemError(error.code(), error.path1()) {}

FileSystemError::FileSystemError(std::string message, std::error_code code)
    : std::runtime_error(std::move(message)), code_(code) {}

// No system call has failed here, so a code is supplied: invalid_argument, which kind_of sorts as
// `other`.
FileSystemError FileSystemError::not_regular_file(const fs::path& path) {
    return FileSystemError("Not a regular file: " + path.string(),
                           std::make_error_code(std::errc::invalid_argument));
}

namespace platform {

namespace {

// The C library's numbers, the same names on every system (Windows' C library has no EDQUOT).
ErrorKind kind_of_errno(int value) {
    switch (value) {
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return ErrorKind::disk_full;
        case EACCES:
        case EPERM:
        case EROFS:
            return ErrorKind::not_writable;
        case ENOTDIR:
        case EEXIST:
            return ErrorKind::not_a_folder;
        case ENAMETOOLONG:
        case ELOOP:
            return ErrorKind::unusable_name;
        default:
            return ErrorKind::other;
    }
}

}  // namespace

#ifndef _WIN32
// Outside Windows the system category holds errno numbers too, so one table serves both.
ErrorKind kind_of_system_code(int value) {
    return kind_of_errno(value);
}
#endif

ErrorKind kind_of(const std::error_code& code) {
    if (code.category() == std::generic_category()) return kind_of_errno(code.value());
    if (code.category() == std::system_category()) return kind_of_system_code(code.value());
    // Numbers of a foreign category have their own meaning and must not be looked up as errno
    // values.
    return ErrorKind::other;
}

}  // namespace platform

// To be called right after the failing call, since any call in between may overwrite errno.
void throw_errno(const fs::path& path) {
    throw FileSystemError(std::error_code(errno, std::generic_category()), path);
}

}  // namespace kestrane
