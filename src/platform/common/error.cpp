#include "platform/error.h"

#include <cerrno>

namespace kestrane {

namespace fs = std::filesystem;

FileSystemError::FileSystemError(std::error_code code, const fs::path& path)
    : std::runtime_error(code.message() + ": " + path.string()), code_(code) {}

FileSystemError::FileSystemError(const fs::filesystem_error& error)
    : FileSystemError(error.code(), error.path1()) {}

FileSystemError::FileSystemError(std::string message, std::error_code code)
    : std::runtime_error(std::move(message)), code_(code) {}

FileSystemError FileSystemError::not_regular_file(const fs::path& path) {
    return FileSystemError("Not a regular file: " + path.string(),
                           std::make_error_code(std::errc::invalid_argument));
}

void throw_errno(const fs::path& path) {
    throw FileSystemError(std::error_code(errno, std::generic_category()), path);
}

}  // namespace kestrane
