/*
 * Installs a running AppImage into the user's data folder and adds an icon and a menu entry for
 * it. integrate_linux_appimage decides whether there is anything to install, and install_appimage
 * does the work in order: program, icon, then the desktop entry that refers to both. The program
 * goes through a temporary file in its own folder, so a failed copy leaves the installed one as it
 * was. A failed step throws and the later ones do not run.
 */
#include "linux_integration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "file_util.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// A uniquely named file in the target folder, removed unless it was renamed into place.
class TemporaryCopy {
  public:
    explicit TemporaryCopy(const fs::path& folder) {
        std::string pattern = (folder / ".KestraneLauncher.AppImage.XXXXXX").string();
        // mkstemp writes the chosen name over the X characters, so path_ can be taken from the
        // pattern only afterwards.
        fd_ = ::mkstemp(pattern.data());
        if (fd_ < 0) throw_errno(folder);
        path_ = pattern;
    }
    ~TemporaryCopy() {
        if (fd_ >= 0) ::close(fd_);
        std::error_code ignored;
        if (!installed_) fs::remove(path_, ignored);
    }
    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;

    void fill_from(const fs::path& source) {
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) throw_errno(source);
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // close() may overwrite errno, which throw_errno still needs for the read error.
                const int saved = errno;
                ::close(in);
                errno = saved;
                throw_errno(source);
            }
            if (n == 0) break;
            try {
                write_all(fd_, std::string_view(buffer.data(), static_cast<std::size_t>(n)), path_);
            } catch (...) {
                ::close(in);
                throw;
            }
        }
        ::close(in);
        // mkstemp creates the file readable and writable by its owner only; without this mode the
        // installed program could not be started.
        if (::fchmod(fd_, 0755) != 0) throw_errno(path_);
        const int fd = fd_;
        // Cleared before closing, so the destructor cannot close the same descriptor number a
        // second time. The result of close() counts because some file systems report a failed
        // write only there.
        fd_ = -1;
        if (::close(fd) != 0) throw_errno(path_);
    }
    void install(const fs::path& target) {
        platform::replace_file(path_, target);
        // Set only after the replacement succeeded; if that throws, the destructor still removes
        // the temporary file.
        installed_ = true;
    }

  private:
    fs::path path_;
    int fd_ = -1;
    bool installed_ = false;
};

void make_folders(const fs::path& folder) {
    try {
        fs::create_directories(folder);
    } catch (const fs::filesystem_error& error) {
        throw FileSystemError(error);
    }
}

// A target that does not exist yet gives false, so a first install goes on to copy.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code error;
    const bool same = fs::equivalent(a, b, error);
    return !error && same;
}

}  // namespace

fs::path data_home() {
    return platform::user_data_dir();
}

// Three passes whose order matters: double the percent signs, which otherwise start field codes,
// escape what is special inside quotes, then escape for the desktop file's string values. The path
// /a$b%c becomes "/a\\$b%%c". One backslash ends up as four. Line breaks wait for the last pass,
// as an earlier one would have its backslash doubled.
std::string desktop_exec(const std::string& path) {
    std::string text;
    for (char c : path) {
        text += c;
        if (c == '%') text += '%';
    }
    std::string quoted;
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '`' || c == '$') quoted += '\\';
        quoted += c;
    }
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else {
            escaped += c;
        }
    }
    return "\"" + escaped + "\"";
}

// The icon is named without folder or extension and is looked up in the icon theme, so the name
// must match the PNG that install_appimage stores.
std::string desktop_entry(const fs::path& installed_appimage) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kestrane Launcher\n"
           "Comment=Launcher for Kestrane\n"
           "Exec=" +
           desktop_exec(installed_appimage.string()) +
           "\n"
           "Icon=kestrane-launcher\n"
           "Categories=Game;\n"
           "Terminal=false\n";
}

fs::path install_appimage(const fs::path& source, const fs::path& icon, const fs::path& home) {
    const fs::path folder = home / "kestrane-launcher";
    make_folders(folder);
    const fs::path target = folder / "KestraneLauncher.AppImage";
    // When the installed copy itself is running, source and target are one file and the copy is
    // skipped. The icon and the menu entry are still rewritten.
    if (!same_file(source, target)) {
        TemporaryCopy copy(folder);
        copy.fill_from(source);
        copy.install(target);
    }

    const fs::path icons = home / "icons" / "hicolor" / "192x192" / "apps";
    make_folders(icons);
    try {
        fs::copy_file(icon, icons / "kestrane-launcher.png", fs::copy_options::overwrite_existing);
    } catch (const fs::filesystem_error& error) {
        throw FileSystemError(error);
    }

    const fs::path applications = home / "applications";
    make_folders(applications);
    const fs::path entry = applications / "kestrane-launcher.desktop";
    std::ofstream out(entry, std::ios::binary | std::ios::trunc);
    out << desktop_entry(target);
    // Closing flushes the buffered text, so a full disk may show only now; the stream is tested
    // after it.
    out.close();
    if (!out) throw FileSystemError(std::make_error_code(std::errc::io_error), entry);
    return target;
}

void integrate_linux_appimage(const fs::path& icon, bool packaged) {
    if (platform::current_system() != platform::System::linux_or_other) return;
    // The AppImage runtime sets APPIMAGE to the path of the image file. Unset or empty means there
    // is no image to copy, and nothing is changed.
    const char* appimage = std::getenv("APPIMAGE");
    if (!packaged || appimage == nullptr || *appimage == '\0') return;
    install_appimage(appimage, icon, data_home());
}

}  // namespace kestrane
