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
    if (options.create) disposition = options.exclusive ? CREATE_NEW : OPEN_ALWAYS;
    // Other handles may read, write, rename and delete beside this one, as on POSIX: the
    // installation renames over files that a scanner or the game may hold.
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    // The link itself is opened, and then refused below.
    if (!options.follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    ScopedHandle handle(CreateFileW(native_path(path).c_str(), access, sharing, nullptr,
                                    disposition, flags, nullptr));
    if (!handle.valid()) {
        error = system_error(GetLastError());
        return std::nullopt;
    }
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
    return File(reinterpret_cast<std::intptr_t>(handle.release()), path);
}

void File::close() {
    if (native_ == kClosed) return;
    CloseHandle(handle_of(native_));
    native_ = kClosed;
}

FileStatus File::status() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle_of(native_), &info)) throw_last_error(path_);
    FileStatus status;
    status.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status.regular = !status.directory &&
                     (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                     GetFileType(handle_of(native_)) == FILE_TYPE_DISK;
    status.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                            info.nFileSizeLow);
    status.links = static_cast<std::int64_t>(info.nNumberOfLinks);
    // A file in the user's own folders is the user's; Windows says so through access rights,
    // which the open itself already checked.
    status.owned_by_current_user = true;
    // FILETIME counts 100 ns from 1601; the Unix epoch is 11644473600 s later.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime;
    status.modified_ns = (static_cast<std::int64_t>(ticks) - 116444736000000000LL) * 100;
    status.device = info.dwVolumeSerialNumber;
    status.identity = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return status;
}

std::size_t File::read_at(void* buffer, std::size_t size, std::int64_t offset) const {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        OVERLAPPED position = at_offset(offset + static_cast<std::int64_t>(done));
        DWORD got = 0;
        if (!ReadFile(handle_of(native_), bytes + done, want, &got, &position)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) break;
            throw_error(error, path_);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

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

void File::resize(std::int64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    if (!SetFileInformationByHandle(handle_of(native_), FileEndOfFileInfo, &end, sizeof end)) {
        throw_last_error(path_);
    }
}

void File::flush() {
    if (!FlushFileBuffers(handle_of(native_))) throw_last_error(path_);
}

bool File::try_lock() {
    // Windows' byte-range locks bind every other handle too: while this one holds it, no other
    // handle may read or write the file.
    OVERLAPPED whole{};
    if (LockFileEx(handle_of(native_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   MAXDWORD, MAXDWORD, &whole)) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
    throw_error(error, path_);
}

void File::set_permissions(int) {}

bool File::bypass_page_cache() {
    // Only at creation (FILE_FLAG_NO_BUFFERING), which the callers do not ask for.
    return false;
}

void File::use_page_cache() {}

}  // namespace kestrane::platform
