// The parts of an open file that are the same on every system.
#include "platform/file.h"
#include "platform/error.h"
#include "platform/folders.h"

#include <random>
#include <type_traits>

namespace kestrane::platform {

File File::open(const std::filesystem::path& path, const FileOpenOptions& options) {
    std::error_code error;
    std::optional<File> file = try_open(path, options, error);
    if (!file) throw FileSystemError(error, path);
    // Moving out of the optional leaves its File closed, so its destructor has nothing to close.
    return std::move(*file);
}

File::File(File&& other) noexcept : native_(other.native_), path_(std::move(other.path_)) {
    // Marks the source as closed; otherwise both objects would close the same handle.
    other.native_ = kClosed;
}

File& File::operator=(File&& other) noexcept {
    // Without this test, assigning a file to itself would close the handle it is about to keep.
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

TempFile TempFile::create(const std::filesystem::path& folder, std::string_view prefix,
                          std::string_view suffix, int permissions) {
    FileOpenOptions options;
    options.access = FileAccess::read_write;
    options.create = true;
    // The open itself settles who gets the name, so no other process can slip in between a check
    // and the creation.
    options.exclusive = true;
    options.permissions = permissions;
    for (;;) {
        std::filesystem::path path = folder;
        path /= std::string(prefix) + random_hex(12) + std::string(suffix);
        std::error_code error;
        std::optional<File> file = File::try_open(path, options, error);
        if (file) return TempFile(std::move(*file), std::move(path));
        // Only a taken name is worth another draw; any other error, such as a missing folder,
        // would repeat forever.
        if (!already_exists(error)) {
            throw FileSystemError(error, path);
        }
    }
}

TempFile::TempFile(TempFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)), kept_(other.kept_) {
    // The moved-from object must not remove the file that now belongs to this one.
    other.kept_ = true;
}

TempFile::~TempFile() {
    // Closed before the removal, because Windows may refuse to delete a file that is still open.
    file_.close();
    if (kept_) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void TempFile::keep() {
    file_.close();
    kept_ = true;
}

TempFolder TempFolder::create(const std::filesystem::path& parent, std::string_view prefix) {
    for (;;) {
        std::filesystem::path path = parent / (std::string(prefix) + random_hex(12));
        // False means the name was taken, so another is drawn; other failures leave as exceptions.
        if (create_private_folder(path)) return TempFolder(std::move(path));
    }
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::move(other.path_)), kept_(other.kept_) {
    other.kept_ = true;
}

TempFolder::~TempFolder() {
    if (kept_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string random_hex(std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Without a destructor, as every thread-local object here must be (see sha256_of).
    static_assert(std::is_trivially_destructible_v<std::mt19937_64>);
    // One engine per thread, seeded at its first use there, so callers need no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<int> digit(0, 15);
    // Each character carries 4 bits: a length of 12 gives 2^48 possible names.
    std::string out(length, '0');
    for (char& c : out) c = kDigits[digit(engine)];
    return out;
}

}  // namespace kestrane::platform
