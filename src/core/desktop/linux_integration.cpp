/*
 * Copies the running AppImage, its icon and a menu entry into the user's data folder.
 * integrate_linux_appimage decides whether there is anything to do, and install_appimage then
 * works in a fixed order: program, icon, desktop entry. The entry comes last, so a failure in an
 * earlier step does not write an entry for a program that is not in place.
 */
#include "desktop/linux_integration.h"

#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/file_util.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// A uniquely named file in the target folder, removed unless it was renamed into place.
class TemporaryCopy {
  public:
    // The temporary file lies in the target's own folder, so the later rename stays within one
    // file system.
    explicit TemporaryCopy(const fs::path& folder)
        : temp_(platform::TempFile::create(folder, ".KestraneLauncher.AppImage.")) {}

    void fill_from(const fs::path& source) {
        const platform::File in = platform::File::open(source, {.follow_links = true});
        std::vector<char> buffer(1 << 20);
        std::int64_t offset = 0;
        for (;;) {
            // The offset moves on by what was really read, so a short read leaves no gap. With
            // full reads, a 2.5 MiB source is read at 0, 1 MiB and 2 MiB, and the read at 2.5 MiB
            // returns 0.
            const std::size_t n = in.read_at(buffer.data(), buffer.size(), offset);
            if (n == 0) break;
            temp_.file().write_at(buffer.data(), n, offset);
            offset += static_cast<std::int64_t>(n);
        }
        // Set before the rename, so the program is executable as soon as it has its final name.
        temp_.file().set_permissions(0755);
        temp_.file().close();
    }
    void install(const fs::path& target) {
        platform::replace_file(temp_.path(), target);
        // Not reached when the replacement throws; temp_ then still removes the copy.
        temp_.keep();
    }

  private:
    platform::TempFile temp_;
};

void make_folders(const fs::path& folder) {
    try {
        fs::create_directories(folder);
    } catch (const fs::filesystem_error& error) {
        throw FileSystemError(error);
    }
}

// A missing target or a failed query counts as two different files, so a first start makes the
// copy.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code error;
    const bool same = fs::equivalent(a, b, error);
    return !error && same;
}

}  // namespace

fs::path data_home() {
    return platform::user_data_dir();
}

// Three passes whose order matters: "%" is doubled, characters special inside quotes get a
// backslash, then each backslash is doubled for the entry file's own string escapes. The path
// /a$b% becomes /a\$b%% and then /a\\$b%%.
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
    // Closing flushes the buffer, so the test below also sees a write that fails only now, as well
    // as a failed open.
    out.close();
    if (!out) throw FileSystemError(std::make_error_code(std::errc::io_error), entry);
    return target;
}

void integrate_linux_appimage(const fs::path& icon, bool packaged) {
    if (platform::current_system() != platform::System::linux_or_other) return;
    const char* appimage = std::getenv("APPIMAGE");
    if (!packaged || appimage == nullptr || *appimage == '\0') return;
    install_appimage(appimage, icon, data_home());
}

}  // namespace kestrane
