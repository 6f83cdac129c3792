#pragma once

// A downloaded program held open from its verification to its start, so that what starts is
// what was checked: on POSIX the descriptor itself is run, on Windows the file stays open
// without write or delete sharing until the program has started.

#include <cstdint>
#include <filesystem>

#include "platform/file.h"

namespace kestrane::platform {

class VerifiedFile {
  public:
    // Opens the file for reading without following a link at its name. Throws FileSystemError.
    explicit VerifiedFile(const std::filesystem::path& path);
    ~VerifiedFile();
    VerifiedFile(const VerifiedFile&) = delete;
    VerifiedFile& operator=(const VerifiedFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The open file to read the content through.
    const File& file() const { return file_; }
    bool is_regular() const { return regular_; }
    std::int64_t size() const { return size_; }
    bool owned_by_current_user() const { return owned_; }
    // Adds the execute permissions (POSIX), through the descriptor.
    void make_executable();

  private:
    std::filesystem::path path_;
    File file_;
    bool regular_ = false;
    std::int64_t size_ = 0;
    bool owned_ = false;
};

}  // namespace kestrane::platform
