#pragma once

// The error every file-system and process operation throws: the system's own message and the
// path it concerns, "{message}: {path}".

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kestrane {

class FileSystemError : public std::runtime_error {
  public:
    FileSystemError(std::error_code code, const std::filesystem::path& path);
    explicit FileSystemError(const std::filesystem::filesystem_error& error);
    // "Not a regular file: {path}" (a FIFO, a device or a folder where a file belongs).
    static FileSystemError not_regular_file(const std::filesystem::path& path);
    std::error_code code() const { return code_; }

  private:
    FileSystemError(std::string message, std::error_code code);
    std::error_code code_;
};

namespace platform {

// What a file-system error means for the player, whichever system's numbers it carries.
enum class ErrorKind { other, disk_full, not_writable, not_a_folder, unusable_name };
ErrorKind kind_of(const std::error_code& code);
// The same for a number of the system's own category (errno on POSIX, Win32 error codes).
ErrorKind kind_of_system_code(int value);

}  // namespace platform

// Throws FileSystemError for the current errno and the given path.
[[noreturn]] void throw_errno(const std::filesystem::path& path);

}  // namespace kestrane
