#pragma once

// Inside the update engine only.

#include <filesystem>
#include <memory>

#include "patcher/callbacks.h"
#include "platform/files.h"

namespace kestrane {

// One update run per install folder at a time, across processes: an exclusive lock on the
// folder itself, released when the run ends or its process dies.
class InstallFolderLock {
  public:
    explicit InstallFolderLock(const std::filesystem::path& folder)
        : lock_(platform::FolderLock::try_acquire(folder)) {
        if (!lock_) {
            throw InstallFolderBusy("Another launcher is updating the game in " + folder.string());
        }
    }

  private:
    std::unique_ptr<platform::FolderLock> lock_;
};

}  // namespace kestrane
