#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace kestrane {

// Binary patches between two releases of a file: a zstd frame compressed with the old file as
// its reference prefix and long-distance matching (what `zstd --patch-from` makes), so that a
// small change inside a large file costs a small download.

// A patch that cannot be made or applied: corrupt, made from another file, too large a result.
class PatchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// zstd takes a reference prefix of at most 2 GiB (its largest window).
inline constexpr std::int64_t kPatchReferenceLimit = std::int64_t{1} << 31;

// Writes the patch that turns `old_file` into `new_file` to `patch` (created afresh). Both files
// are mapped, not read into memory. `level` is zstd's compression level; `threads` > 1 lets
// zstd compress on that many worker threads. Throws PatchError or FileSystemError.
void make_patch(const std::filesystem::path& old_file, const std::filesystem::path& new_file,
                const std::filesystem::path& patch, int level, int threads = 1);

struct PatchOutput {
    std::int64_t size = 0;
    std::string sha256;  // of the bytes written, 64 lowercase hexadecimal digits
};

// Applies `patch` to `old_file` and writes the result to `output` (created or truncated), which
// must come to exactly `expected_size` bytes: the output is mapped at that size and filled as
// zstd produces it, so memory stays small whatever the file's size, and the space is claimed
// before anything is written. The result is hashed as it is produced. `progress` receives the
// bytes written so far and may throw to stop. Throws PatchError (corrupt patch, wrong reference,
// a result of another size) or FileSystemError (no space, unreadable files).
PatchOutput apply_patch(const std::filesystem::path& old_file, const std::filesystem::path& patch,
                        const std::filesystem::path& output, std::int64_t expected_size,
                        const std::function<void(std::int64_t)>& progress = {});

}  // namespace kestrane
