#include "file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#ifndef _WIN32
#include <pwd.h>
#endif

namespace kestrane {

namespace fs = std::filesystem;

FileSystemError::FileSystemError(std::error_code code, const fs::path& path)
    : std::runtime_error(code.message() + ": " + path.string()), code_(code) {}

FileSystemError::FileSystemError(const fs::filesystem_error& error)
    : FileSystemError(error.code(), error.path1()) {}

void throw_errno(const fs::path& path) {
    throw FileSystemError(std::error_code(errno, std::generic_category()), path);
}

fs::path home_dir() {
#ifdef _WIN32
    const char* names[] = {"USERPROFILE", "HOME"};
#else
    const char* names[] = {"HOME"};
#endif
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return fs::path(value);
    }
#ifndef _WIN32
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return fs::path(entry->pw_dir);
    }
#endif
    return fs::path(".");
}

fs::path expand_user(std::string_view text) {
    if (text.empty() || text.front() != '~') return fs::path(text);
    if (text.size() == 1) return home_dir();
    const char next = text[1];
    if (next == '/' || next == '\\') return home_dir() / fs::path(text.substr(2));
    return fs::path(text);  // "~name" forms are left alone
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buffer).str();
}

void write_file_atomically(const fs::path& target, std::string_view content,
                           std::optional<fs::perms> mode) {
    fs::path temp = target;
    temp += ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw_errno(temp);
    auto fail = [&](const fs::path& path) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        throw_errno(path);
    };
    if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) fail(temp);
    try {
        write_all(fd, content, temp);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::fsync(fd) != 0) fail(temp);
    if (::close(fd) != 0) throw_errno(temp);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw_errno(target);
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(path);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string random_hex(std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<int> digit(0, 15);
    std::string out(length, '0');
    for (char& c : out) c = kDigits[digit(engine)];
    return out;
}

}  // namespace kestrane
