#pragma once

// An open file, with the operations the update engine and the publisher do on one: positional
// reads and writes (the four transfers and the helper threads share nothing but the handle),
// its status, an advisory lock that dies with its process, flushing, and writes past the page
// cache where the system allows it. One type on every system, so that no caller needs a system
// header.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace kestrane::platform {

enum class FileAccess { read, write, read_write };

struct FileOpenOptions {
    FileAccess access = FileAccess::read;
    // Create the file when it does not exist.
    bool create = false;
    // With `create`: fail when anything exists at the name, so that a link or a file planted
    // there is never written through.
    bool exclusive = false;
    // A link at the name is refused rather than followed.
    bool follow_links = false;
    // Open without waiting for a writer (a FIFO at the name would otherwise block the open).
    bool no_wait = false;
    // The permissions of a file this open creates (POSIX; Windows gives the folder's).
    int permissions = 0600;
};

struct FileStatus {
    bool regular = false;
    bool directory = false;
    std::int64_t size = 0;
    // Names the file has; a second one means someone else may reach its bytes.
    std::int64_t links = 1;
    bool owned_by_current_user = true;
    // Nanoseconds since the Unix epoch.
    std::int64_t modified_ns = 0;
    // Which file system, and which file on it (together they name the file).
    std::uint64_t device = 0;
    std::uint64_t identity = 0;
};

class File {
  public:
    // Throws FileSystemError naming the path.
    static File open(const std::filesystem::path& path, const FileOpenOptions& options = {});
    // Nothing, with the reason in `error`, when the file cannot be opened.
    static std::optional<File> try_open(const std::filesystem::path& path,
                                        const FileOpenOptions& options, std::error_code& error);

    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return native_ != kClosed; }
    const std::filesystem::path& path() const { return path_; }
    void close();

    FileStatus status() const;
    // Reads up to `size` bytes at `offset`; fewer only at the end of the file (0 past it).
    std::size_t read_at(void* buffer, std::size_t size, std::int64_t offset) const;
    // Writes all `size` bytes at `offset`.
    void write_at(const void* buffer, std::size_t size, std::int64_t offset);
    // Cuts or extends the file to `size` bytes.
    void resize(std::int64_t size);
    // Puts what was written on the disk.
    void flush();
    // An exclusive lock on the whole file, without waiting: false when another holder has it.
    // It is released when the file is closed or its process ends. On POSIX it binds only those
    // who ask for it; on Windows no other handle may read or write the file meanwhile.
    bool try_lock();
    // POSIX permission bits; nothing on Windows, where a new file takes its folder's.
    void set_permissions(int mode);
    // Writes that follow bypass the page cache, where the system can switch that on for an open
    // file (Linux's O_DIRECT): offsets, sizes and buffers must then be block-aligned. False when
    // it cannot, and nothing changed.
    bool bypass_page_cache();
    // Back to the page cache (for a last, unaligned block).
    void use_page_cache();

    // The descriptor or HANDLE, for the few callers that hand it to a library.
    std::intptr_t native() const { return native_; }

  private:
    static constexpr std::intptr_t kClosed = -1;
    File(std::intptr_t native, std::filesystem::path path)
        : native_(native), path_(std::move(path)) {}

    std::intptr_t native_ = kClosed;
    std::filesystem::path path_;
};

}  // namespace kestrane::platform
