#include <thread>

#include "platform/error.h"
#include "platform/files.h"
#include "wide.h"

namespace kestrane::platform {

namespace fs = std::filesystem;

std::unique_ptr<FolderLock> FolderLock::try_acquire(const fs::path& folder) {
    // A folder's handle cannot carry a byte-range lock, so the lock is a file in it that one
    // process at a time may open: no sharing at all, gone when its last handle closes (also
    // when the process dies).
    const fs::path file = folder / ".kestrane-update.lock";
    HANDLE handle =
        CreateFileW(native_path(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return nullptr;
        // A lock file of a run that is just closing is marked for deletion and refuses to be
        // opened: that run still holds the folder.
        if (error == ERROR_ACCESS_DENIED &&
            GetFileAttributesW(native_path(file).c_str()) != INVALID_FILE_ATTRIBUTES) {
            return nullptr;
        }
        throw_error(error, folder);
    }
    return std::unique_ptr<FolderLock>(new FolderLock(reinterpret_cast<std::intptr_t>(handle)));
}

FolderLock::~FolderLock() {
    CloseHandle(reinterpret_cast<HANDLE>(native_));
}

void replace_file(const fs::path& source, const fs::path& target,
                  std::chrono::milliseconds patience) {
    const std::wstring from = native_path(source);
    const std::wstring to = native_path(target);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (MoveFileExW(from.c_str(), to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return;
        }
        const DWORD error = GetLastError();
        // A scanner or an indexer that opened the target without delete sharing lets go of it
        // within moments; anything else is a real failure.
        const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                          error == ERROR_LOCK_VIOLATION;
        if (!held || std::chrono::steady_clock::now() >= deadline) throw_error(error, target);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void create_folders(const fs::path& folder) {
    // One level at a time through the long form: the library's own create_directories cannot
    // walk a "\\?\" path.
    const fs::path absolute = plain_absolute(folder);
    fs::path built = absolute.root_path();
    for (const fs::path& part : absolute.relative_path()) {
        if (part.empty()) continue;
        built /= part;
        const std::wstring native = native_path(built);
        if (CreateDirectoryW(native.c_str(), nullptr)) continue;
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(native.c_str());
        if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            continue;
        }
        throw_error(error == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : error, built);
    }
}

std::int64_t free_space(const fs::path& path) {
    // What this user may still write (quotas included), not the disk's whole free space.
    std::wstring folder = native_path(path);
    if (!folder.ends_with(L'\\')) folder += L'\\';
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) {
        throw_last_error(path);
    }
    return static_cast<std::int64_t>(available.QuadPart);
}

std::optional<fs::path> make_running_program_replaceable(const fs::path& program) {
    const std::wstring from = native_path(program);
    if (GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path aside = program;
        aside += attempt == 0 ? L".old" : L"." + std::to_wstring(attempt) + L".old";
        const std::wstring to = native_path(aside);
        // An earlier build put aside goes now, unless it still runs: then the next name.
        if (GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES && !DeleteFileW(to.c_str())) {
            continue;
        }
        if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
            const DWORD error = GetLastError();
            if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) continue;
            throw_error(error, program);
        }
        if (!CopyFileW(to.c_str(), from.c_str(), TRUE)) {
            const DWORD error = GetLastError();
            MoveFileExW(to.c_str(), from.c_str(), MOVEFILE_WRITE_THROUGH);  // as it was
            throw_error(error, program);
        }
        return aside;
    }
    throw_error(ERROR_FILE_EXISTS, program);
}

fs::path current_program() {
    std::wstring buffer(32768, L'\0');
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) throw_last_error("current program");
    buffer.resize(length);
    return plain_absolute(fs::path(buffer));
}

}  // namespace kestrane::platform
