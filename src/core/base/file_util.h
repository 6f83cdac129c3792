#pragma once

// Small file-system services shared by the settings file, the session file, the log and the
// update engine. Failures throw FileSystemError carrying the system's own message.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/system.h"

namespace kestrane {

// FileSystemError and throw_errno come from the platform layer (platform/error.h).

// The user's home folder: HOME (USERPROFILE on Windows), else the account database.
std::filesystem::path home_dir();

// A leading "~" (alone or followed by a separator) becomes the home folder; anything else is
// returned unchanged, relative paths included.
std::filesystem::path expand_user(std::string_view text);

// The whole file as bytes; nothing when it does not exist or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// A small file the launcher keeps (settings, session): read only when it is a regular file of
// at most `max_bytes`, so a FIFO or a device in its place can neither block nor flood us.
struct SmallFileRead {
    enum class Status { missing, unreadable, ok };
    Status status = Status::missing;
    std::string text;
};
SmallFileRead read_small_file(const std::filesystem::path& path, std::size_t max_bytes);
inline constexpr std::size_t kSmallFileMaxBytes = 1024 * 1024;

// Opens a file for reading without blocking on a FIFO and returns it only when it is a regular
// file; else throws FileSystemError. `sequential` when it will be read once from start to end.
platform::File open_regular_file(const std::filesystem::path& path, bool sequential = false);

// Writes a sibling "{name}.{random}.tmp" that is created afresh (never an existing file or a
// link planted at that name), flushes it to disk and renames it over the target, so the target
// is always either the old or the new content. `mode`, when given, is the sibling's mode from
// its creation on, before any content is written.
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           std::optional<std::filesystem::perms> mode = std::nullopt);

// The platform's line break as written into the launcher's text files.
inline constexpr std::string_view kNativeLineBreak = platform::line_break();

// Bytes an unprivileged user may still write on the file system that holds `path`.
std::int64_t free_space(const std::filesystem::path& path);

// The process's file mode creation mask (umask), read without changing it.
unsigned process_umask();
// The mode a file created by the user gets: 0666 (0777 when executable) less the umask.
unsigned usual_file_mode(bool executable);

// A random lowercase hexadecimal text of the given length, for unique file names.
using platform::random_hex;

}  // namespace kestrane
