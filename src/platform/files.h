#pragma once

// File operations whose form differs between systems.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace kestrane::platform {

// An exclusive lock on a folder for one update run, across processes, released when the object
// goes or its process dies.
class FolderLock {
  public:
    // The lock, or nothing when another process holds it. Throws FileSystemError when the
    // folder cannot be opened.
    static std::unique_ptr<FolderLock> try_acquire(const std::filesystem::path& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    explicit FolderLock(std::intptr_t native) : native_(native) {}
    std::intptr_t native_;
};

// Puts `source` in the place of `target` in one step: a reader sees the old file or the new one,
// never a mix. On Windows a virus scanner or an indexer may hold the target open for a moment;
// the replacement is retried for up to `patience` before the failure is thrown.
void replace_file(const std::filesystem::path& source, const std::filesystem::path& target,
                  std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

// Creates the folder and every missing parent; also past Windows' 260-character limit.
void create_folders(const std::filesystem::path& folder);

// Bytes the user may still write on the file system that holds `path`.
std::int64_t free_space(const std::filesystem::path& path);

// Before an installer replaces the running program: Windows cannot replace a running program's
// file but can rename it, so it moves aside to "{name}.old" (or "{name}.{n}.old" while an
// earlier one still runs) and a copy takes its name again, which the installer may replace and
// which stays a working program if the installation is cancelled. Returns where the running
// file went. Elsewhere a running program's file may simply be replaced: nothing is done.
std::optional<std::filesystem::path> make_running_program_replaceable(
    const std::filesystem::path& program);

// The running program's own file.
std::filesystem::path current_program();

}  // namespace kestrane::platform
