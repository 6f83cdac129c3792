#pragma once

// An open file, with the operations the update engine and the publisher do on one: positional
// reads and writes (the four transfers and the helper threads share nothing but the handle),
// its status, an advisory lock that dies with its process, flushing, and writes past the page
// cache where the system allows it. One type on every system, so that no caller needs a system
// header.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
    // Cut an existing file to nothing.
    bool truncate = false;
    // The file will be read from start to end once: the system may read ahead further.
    bool sequential = false;
    // The permissions of a file this open creates (POSIX; Windows gives the folder's).
    int permissions = 0600;
};

struct FileStatus {
    bool regular = false;
    bool directory = false;
    // A symbolic link (or, on Windows, any reparse point), when its name was asked without
    // following it.
    bool link = false;
    std::int64_t size = 0;
    // Bytes the file takes on the disk (less than its size where it is sparse).
    std::int64_t allocated = 0;
    // Names the file has; a second one means someone else may reach its bytes.
    std::int64_t links = 1;
    bool owned_by_current_user = true;
    // Nanoseconds since the Unix epoch.
    std::int64_t modified_ns = 0;
    // When the file's content or status last changed (POSIX ctime; on Windows its change time).
    std::int64_t changed_ns = 0;
    // POSIX permission bits (07777); on Windows 0644, or 0755 for a folder.
    int permissions = 0;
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
    // Makes the file at least `size` bytes long with its room reserved on the disk, so that
    // writing it later cannot fail for want of space (a mapped write would fail with a signal).
    void allocate(std::int64_t size);
    // Puts what was written on the disk.
    void flush();
    // An exclusive lock on the whole file, without waiting: false when another holder has it.
    // It is released when the file is closed or its process ends, and binds only those who ask
    // for it: other handles still read and write the file.
    bool try_lock();
    // The same lock, waiting for another holder to let go.
    void lock();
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
    friend class VerifiedFile;
    friend std::optional<FileStatus> status_of(const std::filesystem::path& path, bool follow_links,
                                               std::error_code& error);
    static constexpr std::intptr_t kClosed = -1;
    File(std::intptr_t native, std::filesystem::path path)
        : native_(native), path_(std::move(path)) {}

    std::intptr_t native_ = kClosed;
    std::filesystem::path path_;
};

// The status of what is at `path`, the last link followed or not; nothing, with the reason in
// `error`, when it cannot be asked.
std::optional<FileStatus> status_of(const std::filesystem::path& path, bool follow_links,
                                    std::error_code& error);
// Whether an error says that nothing is at the path (or a parent is not a folder).
bool is_missing(const std::error_code& error);
// Whether an error says that something is at the path already.
bool already_exists(const std::error_code& error);

// An open file's bytes mapped into memory, for patches: read-only, or writable straight into
// the file. Its size is fixed at mapping; the file must be at least that long.
class FileMapping {
  public:
    enum class Access { read, write };
    // Throws FileSystemError naming the file. A size of 0 maps nothing and succeeds.
    FileMapping(const File& file, std::size_t size, Access access);
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Says that the bytes will be used once, from start to end.
    void advise_sequential();
    // Puts what was written through the mapping into the file (not yet on the disk).
    void flush();

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    [[maybe_unused]] std::intptr_t section_ = 0;  // Windows' mapping object (unused on POSIX)
    std::filesystem::path path_;
};

// A file created afresh under a name no one else holds, "{prefix}{random}{suffix}" in `folder`,
// removed again when the object goes unless it was kept (renamed into place, say).
class TempFile {
  public:
    static TempFile create(const std::filesystem::path& folder, std::string_view prefix,
                           std::string_view suffix = {}, int permissions = 0600);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    File& file() { return file_; }
    const std::filesystem::path& path() const { return path_; }
    // Closes the file, which then stays where it is.
    void keep();

  private:
    TempFile(File file, std::filesystem::path path)
        : file_(std::move(file)), path_(std::move(path)) {}
    File file_;
    std::filesystem::path path_;
    bool kept_ = false;
};

// Opens a C stream on the file in binary mode, `append` or else truncated, that started
// programs never inherit (the game must not hold the launcher's log open); null on failure.
std::FILE* open_stream(const std::filesystem::path& path, bool append);

// A random lowercase hexadecimal text of the given length, for unique file names.
std::string random_hex(std::size_t length);

}  // namespace kestrane::platform
