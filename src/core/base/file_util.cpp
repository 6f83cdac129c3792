/*
 * Gives the rest of the program its file reads, atomic writes and a few path and mode helpers, on
 * top of the platform layer. Reads come in two kinds: read_file takes whatever the stream yields,
 * while read_small_file goes through open_regular_file and enforces a size limit. Both report
 * failure in their result, whereas open_regular_file and write_file_atomically let exceptions
 * through to the caller.
 */
#include "base/file_util.h"

#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "platform/folders.h"

namespace kestrane {

namespace fs = std::filesystem;

fs::path home_dir() {
    return platform::home_dir();
}

fs::path expand_user(std::string_view text) {
    if (text.empty() || text.front() != '~') return fs::path(text);
    if (text.size() == 1) return home_dir();
    const char next = text[1];
    // The separator is dropped with the "~", since joining a path that begins with one would
    // replace the home folder: "~/a" joins just "a".
    if (next == '/' || next == '\\') return home_dir() / fs::path(text.substr(2));
    return fs::path(text);  // "~name" forms are left alone
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // An empty file sets the fail bit on `buffer`, not on `in`, so it yields an empty string
    // rather than nothing.
    if (in.bad()) return std::nullopt;
    return std::move(buffer).str();
}

SmallFileRead read_small_file(const fs::path& path, std::size_t max_bytes) {
    SmallFileRead result;
    platform::File file;
    try {
        file = open_regular_file(path);
    } catch (const FileSystemError& error) {
        result.status = platform::is_missing(error.code()) ? SmallFileRead::Status::missing
                                                           : SmallFileRead::Status::unreadable;
        return result;
    }
    // Set ahead of the loop, so that the early returns below report unreadable with an empty text.
    result.status = SmallFileRead::Status::unreadable;
    std::string text;
    char buffer[65536];
    try {
        for (;;) {
            const std::size_t n =
                file.read_at(buffer, sizeof buffer, static_cast<std::int64_t>(text.size()));
            // Tested before appending, so the text never outgrows max_bytes. A file of exactly
            // max_bytes passes, because the next read returns 0.
            if (text.size() + n > max_bytes) return result;
            if (n == 0) break;
            text.append(buffer, n);
        }
    } catch (const FileSystemError&) {
        return result;
    }
    result.status = SmallFileRead::Status::ok;
    result.text = std::move(text);
    return result;
}

platform::File open_regular_file(const fs::path& path, bool sequential) {
    platform::FileOpenOptions options;
    options.follow_links = true;
    options.no_wait = true;
    options.sequential = sequential;
    platform::File file = platform::File::open(path, options);
    // Asked of the file already opened rather than of its path, so the answer holds for what the
    // caller will read.
    if (!file.status().regular) throw FileSystemError::not_regular_file(path);
    return file;
}

void write_file_atomically(const fs::path& target, std::string_view content,
                           std::optional<fs::perms> mode) {
    const int create_mode = mode ? static_cast<int>(*mode) : 0666;
    platform::TempFile temp = platform::TempFile::create(
        target.parent_path(), target.filename().string() + ".", ".tmp", create_mode);
    // The creation mode passes through the umask; an explicit mode must hold exactly.
    if (mode) temp.file().set_permissions(create_mode);
    // Content is flushed before the rename, or a power cut could leave the target's name on
    // unwritten data. An exception before replace_file leaves the target untouched.
    temp.file().write_at(content.data(), content.size(), 0);
    temp.file().flush();
    temp.file().close();
    platform::replace_file(temp.path(), target);
    temp.keep();
}

std::int64_t free_space(const fs::path& path) {
    return platform::free_space(path);
}

unsigned process_umask() {
    return platform::process_umask();
}

unsigned usual_file_mode(bool executable) {
    // With a umask of 022 this gives 0644, or 0755 when executable.
    return (executable ? 0777u : 0666u) & ~process_umask();
}

}  // namespace kestrane
