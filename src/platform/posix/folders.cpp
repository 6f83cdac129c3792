/*
 * Finds the user's home, data, cache and temporary folders from the environment, and creates
 * folders and permissions for that user. The data and cache folders come from an XDG variable or
 * else are built on home_dir(). Private folders get mode 0700 in the mkdir call itself, so there
 * is no moment at which others could enter; ensure_private_folder also checks what it finds at the
 * path.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/error.h"
#include "platform/folders.h"
#include "platform/system.h"

namespace kestrane::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    // A relative value counts as unset: with XDG_CACHE_HOME=cache the caller falls back to the
    // folder under home.
    if (value == nullptr || *value == '\0' || !fs::path(value).is_absolute()) return std::nullopt;
    return fs::path(value);
}

}  // namespace

fs::path home_dir() {
    if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') {
        return fs::path(value);
    }
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return fs::path(entry->pw_dir);
    }
    return fs::path(".");
}

std::optional<fs::path> local_app_data_dir() {
    if (const char* value = std::getenv("LOCALAPPDATA"); value != nullptr && *value != '\0') {
        return fs::path(value);
    }
    return std::nullopt;
}

fs::path user_data_dir() {
    if (current_system() == System::macos) {
        return home_dir() / "Library" / "Application Support";
    }
    return absolute_variable("XDG_DATA_HOME").value_or(home_dir() / ".local" / "share");
}

fs::path temp_dir() {
    return fs::temp_directory_path();
}

fs::path private_cache_dir() {
    // Not the shared temporary folder: whoever made a name there first would own it for every
    // other user. The user's cache folder is theirs alone.
    return absolute_variable("XDG_CACHE_HOME").value_or(home_dir() / ".cache");
}

bool create_private_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    // Anything at the name gives EEXIST, a file or a link too, so false does not promise a folder.
    if (errno == EEXIST) return false;
    throw_errno(path);
}

void ensure_private_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw_errno(path);
    struct stat st;
    // lstat rather than stat, so that a link to a folder fails the S_ISDIR test below.
    if (::lstat(path.c_str(), &st) != 0) throw_errno(path);
    // 022 covers writing by group and others: 0755 passes, while 0775 leaves 020 and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        throw std::runtime_error("Launcher update folder " + path.string() +
                                 " belongs to another user or can be changed by others");
    }
}

unsigned process_umask() {
    // /proc tells the mask without touching it; umask() would have to set it to read it, and a
    // file another thread creates meanwhile would get the wrong mode.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Umask:")) continue;
        try {
            // After the six characters of "Umask:" comes white space, which stoul skips; "0022"
            // read in base 8 is 18.
            return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777u;
        } catch (const std::exception&) {
            break;
        }
    }
    // Reached when /proc gave no usable line. The mask is set and restored just once, and later
    // calls return that first value.
    static const unsigned at_start = [] {
        const mode_t mask = ::umask(022);
        ::umask(mask);
        return static_cast<unsigned>(mask);
    }();
    return at_start;
}

void make_executable(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw_errno(path);
    // The existing bits are kept: 0644 becomes 0755.
    if (::chmod(path.c_str(), (st.st_mode & 07777) | 0111) != 0) throw_errno(path);
}

}  // namespace kestrane::platform
