// The parts of an open file that are the same on every system.
#include "platform/file.h"
#include "platform/error.h"

namespace kestrane::platform {

File File::open(const std::filesystem::path& path, const FileOpenOptions& options) {
    std::error_code error;
    std::optional<File> file = try_open(path, options, error);
    if (!file) throw FileSystemError(error, path);
    return std::move(*file);
}

File::File(File&& other) noexcept : native_(other.native_), path_(std::move(other.path_)) {
    other.native_ = kClosed;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        native_ = other.native_;
        path_ = std::move(other.path_);
        other.native_ = kClosed;
    }
    return *this;
}

File::~File() {
    close();
}

}  // namespace kestrane::platform
