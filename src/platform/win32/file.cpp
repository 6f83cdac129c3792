/*
 * Implements open files, file status, whole-file locks and memory mappings on Win32 handles. A
 * path is opened once, and later reads, writes and status queries go through that handle, each
 * transfer naming its own offset. Opening and looking up by path report through an error code,
 * while operations on an open file or mapping throw with the file's path. Features that Windows
 * lacks, such as permission bits, are accepted and do nothing.
 */
#include <algorithm>

#include "platform/error.h"
#include "platform/file.h"
#include "wide.h"

namespace kestrane::platform {

namespace fs = std::filesystem;

namespace {

HANDLE handle_of(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

std::error_code system_error(DWORD error) {
    return std::error_code(static_cast<int>(error), std::system_category());
}

// For example, 116444736010000000 ticks are 10000000 past the epoch, which gives 1000000000 ns,
// one second into 1970. Earlier times come out negative.
std::int64_t unix_ns(std::uint64_t ticks) {
    // FILETIME counts 100 ns from 1601; the Unix epoch is 11644473600 s later.
    return (static_cast<std::int64_t>(ticks) - 116444736000000000LL) * 100;
}

// Splits a 64-bit offset into the two halves that ReadFile and WriteFile take: 4294967301 (2^32 +
// 5) becomes OffsetHigh 1 and Offset 5. Passing the position with each call makes a transfer
// independent of the handle's current file pointer.
OVERLAPPED at_offset(std::int64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
    position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return position;
}

}  // namespace

std::optional<File> File::try_open(const fs::path& path, const FileOpenOptions& options,
                                   std::error_code& error) {
    DWORD access = 0;
    if (options.access != FileAccess::write) access |= GENERIC_READ;
    if (options.access != FileAccess::read) access |= GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    // Create alone keeps the content of a file that is already there. Truncate without create
    // fails on a missing file, and TRUNCATE_EXISTING also needs write access.
    if (options.create) disposition = options.exclusive ? CREATE_NEW : OPEN_ALWAYS;
    if (options.truncate) disposition = options.create ? CREATE_ALWAYS : TRUNCATE_EXISTING;
    // Other handles may read, write, rename and delete beside this one, as on POSIX: the
    // installation renames over files that a scanner or the game may hold.
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    // The link itself is opened, and then refused below.
    if (!options.follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    if (options.sequential) flags |= FILE_FLAG_SEQUENTIAL_SCAN;
    ScopedHandle handle(CreateFileW(native_path(path).c_str(), access, sharing, nullptr,
                                    disposition, flags, nullptr));
    if (!handle.valid()) {
        error = system_error(GetLastError());
        return std::nullopt;
    }
    // The question is put to the open handle, not to the name, so the answer is about the very
    // file that was opened. Any reparse point is refused, whatever its tag, not symbolic links
    // alone.
    if (!options.follow_links) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
            error = system_error(GetLastError());
            return std::nullopt;
        }
        if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            error = system_error(ERROR_CANT_ACCESS_FILE);
            return std::nullopt;
        }
    }
    error.clear();
    // Ownership passes from the scoped handle to the File, so that the handle is closed once.
    return File(reinterpret_cast<std::intptr_t>(handle.release()), path);
}

void File::close() {
    // A second close must do nothing: Windows reuses handle values, and closing a stale one could
    // close an unrelated object.
    if (native_ == kClosed) return;
    CloseHandle(handle_of(native_));
    native_ = kClosed;
}

// Only the first query must succeed. The change time and the allocated size come from further
// queries, which fall back to the modification time and the plain size when the file system does
// not answer them.
FileStatus File::status() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle_of(native_), &info)) throw_last_error(path_);
    FileStatus status;
    status.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Pipes and consoles also have handles, so the file type is checked besides the attributes.
    status.regular = !status.directory &&
                     (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                     GetFileType(handle_of(native_)) == FILE_TYPE_DISK;
    status.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                            info.nFileSizeLow);
    status.links = static_cast<std::int64_t>(info.nNumberOfLinks);
    // A file in the user's own folders is the user's; Windows says so through access rights,
    // which the open itself already checked.
    status.owned_by_current_user = true;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime;
    status.modified_ns = unix_ns(ticks);
    FILE_BASIC_INFO basic{};
    status.changed_ns =
        GetFileInformationByHandleEx(handle_of(native_), FileBasicInfo, &basic, sizeof basic)
            ? unix_ns(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart))
            : status.modified_ns;
    FILE_STANDARD_INFO standard{};
    status.allocated = GetFileInformationByHandleEx(handle_of(native_), FileStandardInfo, &standard,
                                                    sizeof standard)
                           ? standard.AllocationSize.QuadPart
                           : status.size;
    status.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Windows has no mode bits. These fixed values only fill the field, and set_permissions() does
    // not change them.
    status.permissions = status.directory ? 0755 : 0644;
    status.device = info.dwVolumeSerialNumber;
    // Unique only within a volume, so compare it together with device. Two hard links to one file
    // give the same pair.
    status.identity = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return status;
}

// Reads until the buffer is full or the file ends, so a result below size means end of file. The
// system's count is 32 bits wide, hence pieces of at most 1 GiB: a 2.5 GiB request takes at least
// three calls, of 1, 1 and 0.5 GiB.
std::size_t File::read_at(void* buffer, std::size_t size, std::int64_t offset) const {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        OVERLAPPED position = at_offset(offset + static_cast<std::int64_t>(done));
        DWORD got = 0;
        if (!ReadFile(handle_of(native_), bytes + done, want, &got, &position)) {
            const DWORD error = GetLastError();
            // With an explicit position, a read starting at or past the end fails with this code
            // instead of succeeding with zero bytes. Both forms end the loop.
            if (error == ERROR_HANDLE_EOF) break;
            throw_error(error, path_);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

// Returns only when all bytes are handed over. When a later piece fails, the earlier ones stay
// written.
void File::write_at(const void* buffer, std::size_t size, std::int64_t offset) {
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        OVERLAPPED position = at_offset(offset + static_cast<std::int64_t>(done));
        DWORD wrote = 0;
        if (!WriteFile(handle_of(native_), bytes + done, want, &wrote, &position)) {
            throw_last_error(path_);
        }
        done += wrote;
    }
}

// Sets the length directly, without moving the file pointer as SetEndOfFile would require. It
// shortens as well as extends.
void File::resize(std::int64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    if (!SetFileInformationByHandle(handle_of(native_), FileEndOfFileInfo, &end, sizeof end)) {
        throw_last_error(path_);
    }
}

// FlushFileBuffers needs a handle with write access, so a file opened only for reading fails here.
void File::flush() {
    if (!FlushFileBuffers(handle_of(native_))) throw_last_error(path_);
}

// Windows' byte-range locks bind every handle: a lock on the content would stop other handles
// (and this process's own) from reading or writing it. One byte far past any real end of file is
// locked instead, which binds only those who ask for the same lock, as flock() does on POSIX.
constexpr DWORD kLockOffsetHigh = 0x40000000;

// Locks one byte at offset 2^62 (0x40000000 in the high half). False means that another handle
// holds it; other errors throw. The system drops the lock when the handle closes.
bool File::try_lock() {
    OVERLAPPED far_byte{};
    far_byte.OffsetHigh = kLockOffsetHigh;
    if (LockFileEx(handle_of(native_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &far_byte)) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
    throw_error(error, path_);
}

// Without the fail-immediately flag the call waits for the current holder. It must name the same
// byte as try_lock(), or the two would not exclude each other.
void File::lock() {
    OVERLAPPED far_byte{};
    far_byte.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(handle_of(native_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &far_byte)) {
        throw_last_error(path_);
    }
}

void File::allocate(std::int64_t size) {
    // A file that is not sparse gets its clusters when it is extended (NTFS, exFAT, FAT): the
    // new length is the reservation.
    if (size > 0 && status().size < size) resize(size);
}

void File::set_permissions(int) {}

bool File::bypass_page_cache() {
    // Only at creation (FILE_FLAG_NO_BUFFERING), which the callers do not ask for.
    return false;
}

// Nothing to restore, since bypass_page_cache() leaves the cache on.
void File::use_page_cache() {}

std::optional<FileStatus> status_of(const fs::path& path, bool follow_links,
                                    std::error_code& error) {
    // Attributes only: such an open is allowed whatever sharing other handles chose.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders too
    // Describes the link itself, so that the status can have link set; without the flag the target
    // is described.
    if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle;
    try {
        handle = CreateFileW(native_path(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, flags, nullptr);
    } catch (const std::invalid_argument&) {
        // A name that cannot be converted becomes an ordinary error code, one that is_missing()
        // counts as missing.
        error = system_error(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        error = system_error(GetLastError());
        return std::nullopt;
    }
    const File file(reinterpret_cast<std::intptr_t>(handle), path);
    // File::status() throws, while this function promises an error code, so the exception is
    // translated here.
    try {
        FileStatus status = file.status();
        error.clear();
        return status;
    } catch (const FileSystemError& failure) {
        error = failure.code();
        return std::nullopt;
    }
}

// Codes made from GetLastError carry raw Windows values in the system category and are compared as
// such. Codes of other categories are compared with the portable conditions.
bool is_missing(const std::error_code& error) {
    if (error.category() == std::system_category()) {
        return error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND ||
               error.value() == ERROR_INVALID_NAME || error.value() == ERROR_DIRECTORY;
    }
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// A name that cannot be converted gives null, just like a failed open, so callers have one case to
// check. Without append, existing content is discarded.
std::FILE* open_stream(const fs::path& path, bool append) {
    try {
        // "N": not inherited by started programs.
        return _wfopen(native_path(path).c_str(), append ? L"abN" : L"wbN");
    } catch (const std::invalid_argument&) {
        return nullptr;
    }
}

bool already_exists(const std::error_code& error) {
    if (error.category() == std::system_category()) {
        // Windows has two codes for this: CreateFileW with CREATE_NEW reports the first,
        // CreateDirectoryW the second.
        return error.value() == ERROR_FILE_EXISTS || error.value() == ERROR_ALREADY_EXISTS;
    }
    return error == std::errc::file_exists;
}

FileMapping::FileMapping(const File& file, std::size_t size, Access access)
    : size_(size), path_(file.path()) {
    // Windows refuses to map an empty file, so a size of zero makes no mapping, and flush() and
    // the destructor then find nothing to do.
    if (size == 0) return;
    const bool write = access == Access::write;
    const auto length = static_cast<std::uint64_t>(size);
    // With write access, a size beyond the end of the file extends the file to it; a read-only
    // mapping fails instead.
    ScopedHandle section(CreateFileMappingW(
        handle_of(file.native()), nullptr, write ? PAGE_READWRITE : PAGE_READONLY,
        static_cast<DWORD>(length >> 32), static_cast<DWORD>(length & 0xffffffffu), nullptr));
    if (!section.valid()) throw_last_error(path_);
    void* view = MapViewOfFile(section.get(), write ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, size);
    if (view == nullptr) throw_last_error(path_);
    // The members are set only after both steps succeed. A constructor that throws gets no
    // destructor call, so until then the scoped handle must own the section.
    data_ = static_cast<char*>(view);
    section_ = reinterpret_cast<std::intptr_t>(section.release());
}

FileMapping::~FileMapping() {
    if (data_ != nullptr) UnmapViewOfFile(data_);
    if (section_ != 0) CloseHandle(reinterpret_cast<HANDLE>(section_));
}

void FileMapping::advise_sequential() {
    // Windows reads a mapped file ahead by itself; there is no hint to give.
}

void FileMapping::flush() {
    // FlushViewOfFile hands over the changed pages but does not wait for the disk; File::flush()
    // on a writable handle must follow for that.
    if (data_ != nullptr && !FlushViewOfFile(data_, size_)) throw_last_error(path_);
}

}  // namespace kestrane::platform
