/*
 * Checks how a run from an AppImage installs itself into the desktop menu, where each install
 * layout finds its resources, and how a path is quoted for an Exec line. The menu tests share a
 * fixture that builds a download, an icon and a HOME path inside a temporary folder. Each test
 * then either sets APPIMAGE and XDG_DATA_HOME before integrate_linux_appimage runs, or hands
 * install_appimage a data folder directly, and compares what is left on disk. The last two tests
 * need no fixture.
 */
#include "desktop/linux_integration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/resources.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// The text is compared whole, so key order and the final newline count. The exec value goes in
// verbatim, so callers pass it already quoted.
std::string expected_entry(const std::string& exec) {
    return "[Desktop Entry]\nType=Application\nName=Kestrane Launcher\nComment=Launcher for "
           "Kestrane\n"
           "Exec=" +
           exec + "\nIcon=kestrane-launcher\nCategories=Game;\nTerminal=false\n";
}

// Sorted because directory iteration has no fixed order. A missing root gives an empty list
// instead of an exception, and directories are left out, so an empty folder does not show in the
// result.
std::vector<fs::path> everything_under(const fs::path& root) {
    std::vector<fs::path> found;
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) found.push_back(fs::relative(entry.path(), root));
    }
    std::sort(found.begin(), found.end());
    return found;
}

class MenuIntegrationTest : public ::testing::Test {
  protected:
    MenuIntegrationTest() {
        write_text(appimage, "AppImage payload");
        // The download gets no execute bit, so the executable mode expected of the installed copy
        // cannot have come from its source.
        fs::permissions(appimage, fs::perms::owner_read | fs::perms::owner_write);
        write_text(icon, "png");
    }

    // Must stay the first member: the ones below are initialised from it, in declaration order,
    // before the constructor body writes the files.
    TempDir dir;
    fs::path appimage = dir / "download/Kestrane.AppImage";
    fs::path icon = dir / "resources/logo-square_192.png";
    ScopedEnv home{"HOME", (dir / "home dir").c_str()};
};

TEST_F(MenuIntegrationTest, InstallsCopyIconAndEntryUnderXdgDataHome) {
    const fs::path data = dir / "data home";
    ScopedEnv env_appimage("APPIMAGE", appimage.c_str());
    ScopedEnv env_data("XDG_DATA_HOME", data.c_str());
    integrate_linux_appimage(icon, true);
    const fs::path installed = data / "kestrane-launcher/KestraneLauncher.AppImage";
    EXPECT_EQ(read_text(installed), "AppImage payload");
    // The mask keeps the nine rwx bits; the expected mode is 0755, where the source has 0600.
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(read_text(data / "icons/hicolor/192x192/apps/kestrane-launcher.png"), "png");
    EXPECT_EQ(read_text(data / "applications/kestrane-launcher.desktop"),
              expected_entry("\"" + installed.string() + "\""));
    // Listing the whole tree also catches stray files; the expected paths must be in sorted order.
    EXPECT_EQ(everything_under(data),
              (std::vector<fs::path>{"applications/kestrane-launcher.desktop",
                                     "icons/hicolor/192x192/apps/kestrane-launcher.png",
                                     "kestrane-launcher/KestraneLauncher.AppImage"}));
    EXPECT_FALSE(fs::exists(dir / "home dir"));
}

TEST_F(MenuIntegrationTest, UnsetOrRelativeXdgDataHomeMeansHomeLocalShare) {
    ScopedEnv env_appimage("APPIMAGE", appimage.c_str());
    // The cast gives the braced list a single element type, which nullptr beside string literals
    // would not have.
    for (const char* value : {static_cast<const char*>(nullptr), "relative/share", ""}) {
        ScopedEnv env_data("XDG_DATA_HOME", value);
        EXPECT_EQ(data_home(), dir / "home dir/.local/share");
        integrate_linux_appimage(icon, true);
        EXPECT_TRUE(
            fs::exists(dir / "home dir/.local/share/kestrane-launcher/KestraneLauncher.AppImage"));
        // Without this, the next round's existence check could pass on the copy left by the
        // previous one.
        fs::remove_all(dir / "home dir");
    }
    // Relative to the working directory, where a relative value taken literally would have put its
    // files.
    EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(MenuIntegrationTest, StartedFromTheInstalledCopyMakesNoCopy) {
    const fs::path data = dir / "share";
    const fs::path installed = install_appimage(appimage, icon, data);
    const auto inode = fs::status(installed).permissions();
    struct stat before;
    ::stat(installed.c_str(), &before);
    ScopedEnv env_appimage("APPIMAGE", installed.c_str());
    ScopedEnv env_data("XDG_DATA_HOME", data.c_str());
    integrate_linux_appimage(icon, true);
    struct stat after;
    ::stat(installed.c_str(), &after);
    // An unchanged inode number shows that no new file was renamed over the running copy.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(fs::status(installed).permissions(), inode);
    EXPECT_EQ(everything_under(data / "kestrane-launcher"),
              (std::vector<fs::path>{"KestraneLauncher.AppImage"}));
}

TEST_F(MenuIntegrationTest, MissingIconInstallsTheCopyButWritesNoEntry) {
    const fs::path data = dir / "share";
    EXPECT_THROW(install_appimage(appimage, dir / "missing.png", data), std::exception);
    // The copy is in place before the icon fails, while the menu entry has not yet been written.
    EXPECT_TRUE(fs::exists(data / "kestrane-launcher/KestraneLauncher.AppImage"));
    EXPECT_FALSE(fs::exists(data / "applications/kestrane-launcher.desktop"));
}

TEST_F(MenuIntegrationTest, FailedCopyKeepsTheOlderCopyAndLeavesNoTemporaryFile) {
    const fs::path data = dir / "share";
    install_appimage(appimage, icon, data);
    EXPECT_THROW(install_appimage(dir / "download/vanished.AppImage", icon, data), std::exception);
    EXPECT_EQ(read_text(data / "kestrane-launcher/KestraneLauncher.AppImage"), "AppImage payload");
    EXPECT_EQ(everything_under(data / "kestrane-launcher"),
              (std::vector<fs::path>{"KestraneLauncher.AppImage"}));
}

TEST_F(MenuIntegrationTest, NothingOutsideAPackagedAppImageRun) {
    ScopedEnv env_data("XDG_DATA_HOME", (dir / "share").c_str());
    {
        ScopedEnv unset("APPIMAGE", nullptr);
        integrate_linux_appimage(icon, true);
    }
    {
        ScopedEnv empty("APPIMAGE", "");
        integrate_linux_appimage(icon, true);
    }
    {
        ScopedEnv env_appimage("APPIMAGE", appimage.c_str());
        integrate_linux_appimage(icon, false);  // a build from the project tree
    }
    // One check covers all three cases, since an install in any of them would have created this
    // folder.
    EXPECT_FALSE(fs::exists(dir / "share"));
}

TEST(ResourceRoot, EachInstallationFindsItsOwnFiles) {
    // The debian layout swaps the last folder for share/kestrane-launcher: /usr/games gives
    // /usr/share/kestrane-launcher. The beside layout returns the given folder itself, and
    // source_tree finds the resources even from a folder that does not exist.
    EXPECT_EQ(resource_root_for(InstallLayout::debian, "/usr/games"),
              fs::path("/usr/share/kestrane-launcher"));
    // A package unpacked elsewhere finds the files it brought.
    EXPECT_EQ(resource_root_for(InstallLayout::debian, "/tmp/unpacked/usr/games"),
              fs::path("/tmp/unpacked/usr/share/kestrane-launcher"));
    EXPECT_EQ(resource_root_for(InstallLayout::beside, "/tmp/.mount_Kestr/usr/bin"),
              fs::path("/tmp/.mount_Kestr/usr/bin"));
    EXPECT_TRUE(fs::exists(resource_root_for(InstallLayout::source_tree, "/nowhere") / "resources" /
                           "logo-square_192.png"));
    EXPECT_EQ(build_install_layout(), InstallLayout::source_tree);  // the tests' own build
}

TEST(DesktopExec, QuotingFollowsTheDesktopEntryRules) {
    // Two escapings stack here, on top of the C++ literal's own. Quoting puts a backslash before a
    // quote, backtick, dollar or backslash, then the string value doubles every backslash: $HOME
    // is written with two backslashes before it, and one backslash becomes four. A line feed needs
    // only the second level, so it becomes a single backslash and n. A percent sign is doubled
    // because Exec reads it as the start of a field code.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/a b/K.AppImage", "\"/home/a b/K.AppImage\""},
        {"/x/100%", "\"/x/100%%\""},
        {"/x/$HOME", "\"/x/\\\\$HOME\""},
        {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
        {"/x/\"q\"", "\"/x/\\\\\"q\\\\\"\""},
        {"/x/`id`", "\"/x/\\\\`id\\\\`\""},
        {"/x/line\nfeed", "\"/x/line\\nfeed\""},
        {"/x/carriage\rreturn", "\"/x/carriage\\rreturn\""},
    };
    for (const auto& [path, exec] : cases) EXPECT_EQ(desktop_exec(path), exec) << path;
}

}  // namespace
}  // namespace kestrane
