#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/sha256.h"
#include "platform/file.h"

namespace kestrane {

// Writes a large download into its file and hashes it with SHA-256 as it arrives, each on a
// thread of its own, so that the receiving thread only decrypts and copies. Bytes are gathered
// into blocks of kBlockBytes; at most kBlocks of them exist, so append() waits when the disk or
// the hash falls behind.
//
// On Linux the blocks go to the disk with direct I/O where the file system allows it: a
// download of many gigabytes then neither evicts the player's page cache nor spends a core on
// copying every page into it. Where direct I/O is refused, the same blocks are written through
// the page cache.
class HashingFileWriter {
  public:
    static constexpr std::size_t kBlockBytes = 2 * 1024 * 1024;
    static constexpr std::size_t kBlocks = 4;

    // `file` is open for writing, owned by the caller and kept open until the writer is
    // finished or destroyed. Writing begins at `start` (a multiple of
    // kBlockBytes, so that direct I/O stays aligned), and `primed` is the hash of the bytes before
    // it, when an earlier run received those.
    explicit HashingFileWriter(platform::File& file, std::int64_t start = 0,
                               std::unique_ptr<Sha256> primed = nullptr);
    // Stops at once, discarding what was not written yet.
    ~HashingFileWriter();
    HashingFileWriter(const HashingFileWriter&) = delete;
    HashingFileWriter& operator=(const HashingFileWriter&) = delete;

    // Copies the bytes; throws FileSystemError when an earlier write failed.
    void append(std::string_view bytes);
    // Waits until every byte is written and hashed; 64 lowercase hexadecimal digits of exactly
    // the bytes before `start` and those appended. Throws FileSystemError when a write failed. Call
    // once.
    std::string finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrane
