/*
 * Drives the launcher's self-update from manifest to started build, against a loopback HTTPS
 * server and a temporary folder. The fixture publishes manifests and build bodies under fixed
 * paths, so serving a path again changes what the next request gets while URLs already handed out
 * stay valid. The checker compares versions, picks the artifact for this system, downloads it to a
 * folder named after its hash and verifies it; opening verifies the file once more before anything
 * starts. Request counts, leftover .part files and marker files written by the builds show what
 * did or did not happen. The tests that open files or set permissions differ between Windows and
 * other systems.
 */
#include "launcher_update/launcher_update_checker.h"

#include <gtest/gtest.h>
#include <httplib.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <thread>

#include "base/file_util.h"
#include "base/sha256.h"
#ifndef _WIN32
#include "support/helper_process.h"
#endif
#include "support/https_fixture.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

// Runs a callable and gives back the message of the exception it throws, or "(no failure)" if it
// returns normally. One comparison thus checks both that a call fails and why.
constexpr auto failure = testing::failure_message;

using nlohmann::json;
using testing::HttpsServer;
using testing::read_text;
using testing::Route;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A runnable script of 28 bytes, whose first line is exactly 10 bytes long.
const std::string kBuild = "#!/bin/sh\necho new launcher\n";

class LauncherUpdateTest : public ::testing::Test {
  protected:
    // Every test starts with the good build on offer; those that need another body serve the same
    // path again.
    LauncherUpdateTest() { server.serve_body("/builds/Kestrane.AppImage", kBuild); }

    // Describes an artifact that fits the machine running the test. A negative size means the
    // length of the body, while 0 is passed on as it is and stands for a size the manifest does
    // not know.
    json artifact_json(const std::string& body = kBuild, std::int64_t size = -1) const {
        return {{"os", current_os_name()},
                {"arch", current_arch()},
                {"url", server.url("/builds/Kestrane.AppImage")},
                {"file", "Kestrane.AppImage"},
                {"size", size < 0 ? static_cast<std::int64_t>(body.size()) : size},
                {"sha256", sha256_hex(body)}};
    }
    // Each call replaces the manifest at one fixed path, so the returned URL is the same every
    // time and an older copy of it leads to the newest manifest.
    std::string publish(const std::string& version, json artifacts) {
        server.serve_body("/launcher-manifest.json", json{{"version", version},
                                                          {"tag", "v" + version},
                                                          {"generatedAt", "now"},
                                                          {"artifacts", artifacts}}
                                                         .dump());
        return server.url("/launcher-manifest.json");
    }
    // Goes through the real manifest parser but not the network, so tests can call
    // download_artifact() directly, without a version check.
    LauncherArtifact artifact(const std::string& body = kBuild, std::int64_t size = -1) const {
        return LauncherUpdateManifest::from_dict({{"version", "1.0.0"},
                                                  {"tag", "t"},
                                                  {"generatedAt", "g"},
                                                  {"artifacts", {artifact_json(body, size)}}})
            .artifacts.at(0);
    }
    // Lists the partial downloads left anywhere below the test folder. The callers expect none
    // after success, failure or cancellation.
    std::vector<fs::path> temporaries() const {
        std::vector<fs::path> found;
        if (!fs::exists(dir.path())) return found;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (entry.path().extension() == ".part") found.push_back(entry.path());
        }
        return found;
    }

    TempDir dir;
    HttpsServer server;
    LauncherUpdateChecker checker;
};

TEST_F(LauncherUpdateTest, CheckOffersOnlyANewerVersion) {
    const std::string url = publish("0.2.0", {artifact_json()});
    const auto update = checker.check(url, "0.1.41");
    ASSERT_TRUE(update);
    EXPECT_EQ(update->manifest.version, "0.2.0");
    EXPECT_EQ(update->artifact.file, "Kestrane.AppImage");
    EXPECT_EQ(update->current_version, "0.1.41");
    // Equal and older versions: nothing, and no artifact is even selected.
    json elsewhere = artifact_json();
    // No test machine matches this artifact, so selecting it would throw. The empty results for
    // 0.1.41 and 0.1.40 therefore prove that versions are compared first, and the error for 0.2.0
    // shows that the selection does run for a newer one.
    elsewhere["os"] = "plan9";
    for (const char* version : {"0.1.41", "0.1.40"}) {
        EXPECT_FALSE(checker.check(publish(version, {elsewhere}), "0.1.41")) << version;
        EXPECT_FALSE(
            checker.check_and_download(publish(version, {elsewhere}), "0.1.41", dir.path()));
    }
    EXPECT_EQ(failure([&] { checker.check(publish("0.2.0", {elsewhere}), "0.1.41"); }),
              "No launcher update artifact for " + current_os_name() + "/" + current_arch() +
                  "; available: plan9/" + current_arch());
    // Replaces the manifest under the URL obtained at the start.
    server.serve_body("/launcher-manifest.json", "gone", 404);
    EXPECT_EQ(failure([&] { checker.fetch_manifest(url); }),
              "404 Client Error: Not Found for url: " + url);
}

TEST_F(LauncherUpdateTest, DownloadVerifiesCachesAndMakesTheBuildOpenable) {
    const std::string url = publish("0.2.0", {artifact_json()});
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const auto download = checker.check_and_download(
        url, "0.1.41", dir / "updates",
        [&](const std::string& file, std::int64_t done, std::int64_t total) {
            EXPECT_EQ(file, "Kestrane.AppImage");
            progress.emplace_back(done, total);
        });
    ASSERT_TRUE(download);
    // The folder is named after the first 16 hex digits of the build's SHA-256, so two builds with
    // the same file name do not overwrite each other.
    const fs::path expected =
        dir / "updates" / sha256_hex(kBuild).substr(0, 16) / "Kestrane.AppImage";
    EXPECT_EQ(download->path, expected);
    EXPECT_EQ(read_text(expected), kBuild);
    if (testing::has_posix_modes()) {
        // Mode 0711: the owner may do everything, while others may run the build but not read it.
        EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    const auto size = static_cast<std::int64_t>(kBuild.size());
    // The last report must be complete, here 28 of 28 bytes.
    EXPECT_EQ(progress.back(), std::make_pair(size, size));
    EXPECT_TRUE(temporaries().empty());

    // A verified copy is served again with no request for the artifact and no progress.
    progress.clear();
    const std::size_t manifest_requests = server.request_count("/launcher-manifest.json");
    // Any progress call at all would add an entry, so the empty list below proves silence. The
    // manifest is fetched again, as its count shows, because only it can tell whether the version
    // is still the newest.
    const auto again = checker.check_and_download(url, "0.1.41", dir / "updates",
                                                  [&](auto&&...) { progress.emplace_back(0, 0); });
    EXPECT_EQ(again->path, expected);
    EXPECT_EQ(server.request_count("/builds/Kestrane.AppImage"), 1u);
    EXPECT_EQ(server.request_count("/launcher-manifest.json"), manifest_requests + 1);
    EXPECT_TRUE(progress.empty());

    // A copy with the wrong content is downloaded again and replaced.
    write_text(expected, "tampered!");
    // Called without the manifest step, which leaves the bad content as the only reason for a new
    // request; the artifact's count rises from 1 to 2.
    EXPECT_EQ(checker.download_artifact(artifact(), dir / "updates"), expected);
    EXPECT_EQ(read_text(expected), kBuild);
    EXPECT_EQ(server.request_count("/builds/Kestrane.AppImage"), 2u);
}

TEST_F(LauncherUpdateTest, SizeZeroComparesOnlyTheHash) {
    std::vector<std::int64_t> totals;
    // Keeps only the total of each report, the value that depends on whether a length is known.
    auto record = [&](const std::string&, std::int64_t, std::int64_t total) {
        totals.push_back(total);
    };
    checker.download_artifact(artifact(kBuild, 0), dir / "with-length", record);
    EXPECT_EQ(totals.back(), static_cast<std::int64_t>(kBuild.size()));  // from Content-Length

    Route chunked;
    chunked.handler = [](const httplib::Request&, httplib::Response& response) {
        // A chunked response carries no Content-Length. The provider is called repeatedly with the
        // number of bytes sent so far: at offset 0 it sends the whole build, and on the next call
        // it ends the body.
        response.set_chunked_content_provider("application/octet-stream",
                                              [](std::size_t offset, httplib::DataSink& sink) {
                                                  if (offset == 0)
                                                      sink.write(kBuild.data(), kBuild.size());
                                                  else
                                                      sink.done();
                                                  return true;
                                              });
        return true;
    };
    server.serve("/builds/Kestrane.AppImage", chunked);
    totals.clear();
    // Needs a folder of its own: the one used above already holds a verified copy, which would be
    // returned without a download or a progress report.
    const fs::path path = checker.download_artifact(artifact(kBuild, 0), dir / "no-length", record);
    EXPECT_EQ(read_text(path), kBuild);
    EXPECT_EQ(totals.back(), 0);  // unknown: the window shows a busy bar
}

TEST_F(LauncherUpdateTest, ShortBodyFailsAndLeavesTheCacheAlone) {
    // The server sends a complete response of 10 bytes, so the transfer itself succeeds and the
    // verification has to notice the missing 18.
    server.serve_body("/builds/Kestrane.AppImage", kBuild.substr(0, 10));
    const fs::path cache = launcher_artifact_cache_path(artifact(), dir / "updates");
    // This copy has the wrong hash and cannot be used, so a download is forced. That it survives
    // shows that the cached file is replaced only after the new one has been verified.
    write_text(cache, "older copy");
    EXPECT_EQ(failure([&] { checker.download_artifact(artifact(), dir / "updates"); }),
              "Hash mismatch for launcher update artifact Kestrane.AppImage");
    EXPECT_EQ(read_text(cache), "older copy");
    EXPECT_TRUE(temporaries().empty());
    server.serve_body("/builds/Kestrane.AppImage", "", 500);
    // Only the fact of a failure is checked here, not its wording.
    EXPECT_NE(failure([&] { checker.download_artifact(artifact(), dir / "updates"); }),
              "(no failure)");
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(LauncherUpdateTest, CancellationDuringTheDownload) {
    // 3 << 20 is 3,145,728 bytes, so there is still something to interrupt after the first
    // progress report.
    const std::string big(3 << 20, 'b');
    server.serve_body("/builds/Kestrane.AppImage", big);
    bool cancel = false;
    // The callback is asked during the download and reads a local flag by reference, so the flag
    // must outlive the checker.
    LauncherUpdateChecker cancellable(nullptr, [&] { return cancel; });
    EXPECT_EQ(failure([&] {
                  // The first progress report raises the flag, which places the cancellation
                  // inside the transfer and not before it.
                  cancellable.download_artifact(artifact(big), dir / "updates",
                                                [&](auto&&...) { cancel = true; });
              }),
              "Launcher update cancelled");
    EXPECT_TRUE(temporaries().empty());
    EXPECT_FALSE(fs::exists(launcher_artifact_cache_path(artifact(big), dir / "updates")));
}

TEST_F(LauncherUpdateTest, UnsafeFileNamesAreRefusedBeforeAnyFolderIsCreated) {
    // The first three name no file of their own. The rest contain a separator, and the backslash
    // is refused on every system. "/abs" is the sharpest case: joining an absolute path with
    // fs::path's operator/ discards the folder on POSIX systems.
    for (const std::string name : {"", ".", "..", "a/b.exe", "x\\y.exe", "/abs"}) {
        LauncherArtifact bad = artifact();
        // Everything but the name stays valid, so the name alone causes the refusal.
        bad.file = name;
        EXPECT_EQ(failure([&] { checker.download_artifact(bad, dir / "updates"); }),
                  "Unsafe launcher artifact file name: " + name);
    }
    // Neither a folder nor a request shows that the name is checked before anything else happens.
    EXPECT_FALSE(fs::exists(dir / "updates"));
    EXPECT_EQ(server.request_count("/builds/Kestrane.AppImage"), 0u);
    // Spaces and inner dots are allowed, and the name comes back unchanged.
    EXPECT_EQ(safe_file_name("Kestrane 0.2.0.AppImage"), "Kestrane 0.2.0.AppImage");
}

TEST(LauncherUpdateFiles, DownloadFolderAndOpenCommands) {
#ifndef _WIN32
    // Null if the variable was not set. The restore below has to tell that apart from a value, or
    // later tests in this process would see a changed environment.
    const char* old_cache = std::getenv("XDG_CACHE_HOME");
    ::setenv("XDG_CACHE_HOME", "/home/pilot/.cache", 1);
    EXPECT_EQ(launcher_update_download_dir(),
              fs::path("/home/pilot/.cache/kestrane-launcher/updates"));
    ::unsetenv("XDG_CACHE_HOME");
    // Without the variable, the folder falls back to .cache in the home directory.
    EXPECT_EQ(launcher_update_download_dir(), home_dir() / ".cache/kestrane-launcher/updates");
    old_cache != nullptr ? ::setenv("XDG_CACHE_HOME", old_cache, 1) : ::unsetenv("XDG_CACHE_HOME");
#endif
    // The upper-case extension checks that the type is recognised whatever its case. The host
    // system is an argument, so all three systems' commands can be tested on any machine.
    const fs::path msi = "/cache/abc/Setup.MSI";
    ProcessSpec command = artifact_open_command(msi, HostSystem::windows);
    EXPECT_EQ(command.program, "msiexec.exe");
    EXPECT_EQ(command.args, (std::vector<std::string>{"/i", msi.string()}));
    EXPECT_EQ(command.working_dir, fs::path("/cache/abc"));
    command = artifact_open_command("/cache/abc/Kestrane.exe", HostSystem::windows);
    EXPECT_EQ(command.program, "/cache/abc/Kestrane.exe");
    EXPECT_TRUE(command.args.empty());
    command = artifact_open_command("/cache/abc/Kestrane.dmg", HostSystem::macos);
    EXPECT_EQ(command.program, "open");
    EXPECT_EQ(command.args, (std::vector<std::string>{"/cache/abc/Kestrane.dmg"}));
    // working_dir is optional and stays empty here, because the file is handed to another program
    // instead of being run in its folder.
    EXPECT_FALSE(command.working_dir);
    command = artifact_open_command("/cache/abc/Kestrane.AppImage", HostSystem::linux_or_other);
    EXPECT_EQ(command.program, "/cache/abc/Kestrane.AppImage");
    EXPECT_EQ(command.working_dir, fs::path("/cache/abc"));
    // On the same system the extension decides: an AppImage is the program itself, while a package
    // becomes the argument of xdg-open.
    command = artifact_open_command("/cache/abc/kestrane-launcher_9.0.0_amd64.deb",
                                    HostSystem::linux_or_other);
    EXPECT_EQ(command.program, "xdg-open");
    EXPECT_EQ(command.args,
              (std::vector<std::string>{"/cache/abc/kestrane-launcher_9.0.0_amd64.deb"}));
    EXPECT_EQ(independent_process_environment(), current_environment());
}

#ifdef _WIN32
// The stand-in program (windows/stand_in_game.cpp) as a launcher build: it reports its command
// line and working folder, then waits for a "release" file beside it.
std::string stand_in_build() {
    return read_text(KESTRANE_STAND_IN_GAME);
}

TEST(LauncherUpdateHandOff, TheVerifiedBuildStartsInItsFolderWithoutArguments) {
    TempDir dir;
    const fs::path folder = dir / "cache";
    const fs::path build = folder / "Kestrane.exe";
    fs::create_directories(folder);
    write_text(build, stand_in_build());
    // Opening needs just the name, for messages and file type, and the hash; this artifact never
    // passes through a manifest.
    LauncherArtifact artifact;
    artifact.file = "Kestrane.exe";
    artifact.sha256 = sha256_hex(stand_in_build());
    open_launcher_update_artifact(build, artifact);
    // Polls for up to 10 seconds (200 times 50 ms), since opening does not wait for the program it
    // starts.
    for (int i = 0; i < 200 && !fs::exists(folder / "report"); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    // Written before the assertion, so that the program can end even when the test is about to
    // fail.
    write_text(folder / "release", "0");
    ASSERT_TRUE(fs::exists(folder / "report"));
    // The first line is the whole command line; a path with nothing after it means that no
    // argument was passed.
    EXPECT_EQ(read_text(folder / "report"), build.string() + "\n" + folder.string() + "\n");
    // Gives the program up to 10 seconds to finish before the folder goes out of scope, since
    // Windows does not delete the file of a running program.
    for (int i = 0; i < 200 && !fs::exists(folder / "released"); ++i) {
        std::this_thread::sleep_for(50ms);
    }
}

TEST_F(LauncherUpdateTest, ABuildChangedAfterVerificationNeverStarts) {
    const std::string build = stand_in_build();
    server.serve_body("/builds/Kestrane.AppImage", build);
    const LauncherArtifact verified = artifact(build);
    const fs::path path = checker.download_artifact(verified, dir / "updates");
    std::string swapped = build;
    // Flipping one bit of the last byte keeps the size the same, so only the hash can reveal the
    // swap.
    swapped.back() = static_cast<char>(swapped.back() ^ 1);
    fs::remove(path);
    write_text(path, swapped);
    EXPECT_EQ(failure([&] { open_launcher_update_artifact(path, verified); }),
              "Hash mismatch for launcher update artifact Kestrane.AppImage");
    EXPECT_FALSE(fs::exists(path.parent_path() / "report"));
}
#else
TEST(LauncherUpdateHandOff, OpenedBuildOutlivesTheLauncherThatOpenedIt) {
    TempDir dir;
    const fs::path folder = dir / "cache";
    const fs::path build = folder / "Kestrane.AppImage";
    const fs::path marker = dir / "marker";
    // The build waits a moment, so that the opener has surely ended, then reports where it runs.
    write_text(build, "#!/bin/sh\nsleep 0.5\npwd > '" + marker.string() + ".tmp'\nmv '" +
                          marker.string() + ".tmp' '" + marker.string() + "'\n");
    // Starts without execute permission, so the build can only run if opening it adds that; the
    // last check of this test looks at the result.
    fs::permissions(build, fs::perms::owner_read | fs::perms::owner_write);
    // The opener is a process of its own, so the test can see it end while the build it started
    // lives on.
    const auto opener = testing::spawn_helper(KESTRANE_OPEN_ARTIFACT_CHILD,
                                              {build.string(), sha256_hex(read_text(build))});
    ASSERT_EQ(testing::wait_for_helper(*opener), 0);
    EXPECT_FALSE(fs::exists(marker));  // the opener did not wait for the build
    // Waits up to 10 seconds, against the half second that the build sleeps.
    for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(read_text(marker), folder.string() + "\n");
    EXPECT_NE(fs::status(build).permissions() & fs::perms::others_exec, fs::perms::none);
}

TEST_F(LauncherUpdateTest, APackagedLauncherHandsTheVerifiedDebToThePackageInstaller) {
    // The random ending gives each run another hash and therefore another cache folder.
    const std::string package = "!<arch>\ndebian-binary   " + testing::random_suffix();
    const std::string name = "kestrane-launcher_0.2.0_amd64.deb";
    server.serve_body("/builds/" + name, package);
    json deb = artifact_json(package);
    deb["url"] = server.url("/builds/" + name);
    deb["file"] = name;
    deb["kind"] = "installer";
    json appimage = artifact_json();
    appimage["primary"] = true;  // what launchers that know nothing of packages take
    const std::string url = publish("0.2.0", {appimage, deb});
    // With debian_package at its default, the primary AppImage wins although a package is listed
    // too; once it is set, the same manifest yields the package.
    EXPECT_EQ(checker.check(url, "0.1.41")->artifact.file, "Kestrane.AppImage");

    checker.debian_package = true;
    const auto download = checker.check_and_download(url, "0.1.41", dir / "updates");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->path.filename(), name);
    EXPECT_EQ(read_text(download->path), package);

    // The desktop's package installer, as a stand-in that records what it was given.
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const fs::path record = dir / "opened";
    // Writes one line per argument, so the comparison below also proves that there was exactly
    // one. The rename keeps a half-written record from being read.
    write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() +
                                     ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() +
                                     "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    open_launcher_update_artifact(download->path, download->update.artifact);
    ::setenv("PATH", old_path.c_str(), 1);
    for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read_text(record), fs::absolute(download->path).string() + "\n");
    // A package is read, never run: it stays without execute permission.
    EXPECT_EQ(fs::status(download->path).permissions() & fs::perms::others_exec, fs::perms::none);

    // Changed after verification: the installer is never called.
    fs::remove(record);
    write_text(download->path, package + "!");
    EXPECT_EQ(
        failure([&] { open_launcher_update_artifact(download->path, download->update.artifact); }),
        "Hash mismatch for launcher update artifact " + name);
    EXPECT_FALSE(fs::exists(record));
}

TEST(LauncherUpdateHandOff, ABuildThatCannotStartFailsWithTheSystemsMessage) {
    TempDir dir;
    // Split in two because a hex escape takes every hex digit that follows: in "\x7fELF" the E
    // would become part of the number.
    const std::string garbage =
        "\x7f"
        "ELF garbage";
    write_text(dir / "broken.AppImage", garbage);
    LauncherArtifact artifact;
    artifact.file = "broken.AppImage";
    // The hash is right, so verification passes and the failure has to come from starting the
    // file.
    artifact.sha256 = sha256_hex(garbage);
    try {
        open_launcher_update_artifact(dir / "broken.AppImage", artifact);
        FAIL();
    } catch (const std::exception& error) {
        // The system's own error text must reach the caller; words around it are allowed.
        EXPECT_NE(std::string(error.what()).find("Exec format error"), std::string::npos)
            << error.what();
    }
}

TEST_F(LauncherUpdateTest, FoldersOthersCouldChangeAreRefused) {
    const std::string refused = " belongs to another user or can be changed by others";
    // Another local user created the folder first; then one that anybody may write to; then a
    // link to a folder elsewhere.
    const fs::path updates = dir / "updates";
    fs::create_directory(updates);
    // Giving a folder to another user takes root rights, so the test stops here without them. The
    // number only has to differ from the current user's id.
    ASSERT_EQ(::chown(updates.c_str(), 4242, 4242), 0);
    EXPECT_EQ(failure([&] { checker.download_artifact(artifact(), updates); }),
              "Launcher update folder " + updates.string() + refused);
    // Ownership is put back before the permissions are opened, and those before the link is made,
    // so each refusal has a single cause.
    ASSERT_EQ(::chown(updates.c_str(), ::geteuid(), ::getegid()), 0);
    fs::permissions(updates, fs::perms::all);
    EXPECT_EQ(failure([&] { checker.download_artifact(artifact(), updates); }),
              "Launcher update folder " + updates.string() + refused);
    fs::permissions(updates, fs::perms::owner_all);
    const fs::path build_folder = launcher_artifact_cache_path(artifact(), updates).parent_path();
    fs::create_directory(dir / "elsewhere");
    // The link's target belongs to this user and the parent folder is acceptable again, so it is
    // the link itself that is refused.
    fs::create_directory_symlink(dir / "elsewhere", build_folder);
    EXPECT_EQ(failure([&] { checker.download_artifact(artifact(), updates); }),
              "Launcher update folder " + build_folder.string() + refused);
    EXPECT_EQ(server.request_count("/builds/Kestrane.AppImage"), 0u);

    // A folder of its own is created owner-only, parent included, in the user's cache folder:
    // another user who made "kestrane-launcher" in the shared temporary folder first blocks
    // nothing.
    fs::remove(build_folder);
    const char* old_tmpdir = std::getenv("TMPDIR");
    const char* old_cache = std::getenv("XDG_CACHE_HOME");
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    fs::create_directory(dir / "kestrane-launcher");
    ASSERT_EQ(::chown((dir / "kestrane-launcher").c_str(), 4242, 4242), 0);
    // Called while both variables point into the test folder. They are restored before anything is
    // checked, so a failed check cannot leave them changed.
    const fs::path own = private_launcher_update_download_dir();
    old_tmpdir != nullptr ? ::setenv("TMPDIR", old_tmpdir, 1) : ::unsetenv("TMPDIR");
    old_cache != nullptr ? ::setenv("XDG_CACHE_HOME", old_cache, 1) : ::unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(own, dir / "cache/kestrane-launcher/updates");
    // The parent is checked too, because whoever can write to it could replace the folder inside.
    for (const fs::path& folder : {own, own.parent_path()}) {
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
    }
    const fs::path cached = checker.download_artifact(artifact(), own);
    EXPECT_EQ(fs::status(cached.parent_path()).permissions(), fs::perms::owner_all);
}

TEST_F(LauncherUpdateTest, ABuildChangedAfterVerificationNeverStarts) {
    const fs::path marker = dir / "ran";
    const std::string build = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
    server.serve_body("/builds/Kestrane.AppImage", build);
    const LauncherArtifact verified = artifact(build);
    const fs::path path = checker.download_artifact(verified, dir / "updates");
    // Swapped for other content of the same size between verification and opening.
    std::string swapped = build;
    // Turns the final newline into a space: same length, other hash, and still a script that would
    // create the marker if it ran.
    swapped.back() = ' ';
    fs::remove(path);
    write_text(path, swapped);
    // Makes the swapped file executable, so a missing permission cannot be what keeps it from
    // starting.
    fs::permissions(path, fs::perms::owner_all);
    EXPECT_EQ(failure([&] { open_launcher_update_artifact(path, verified); }),
              "Hash mismatch for launcher update artifact Kestrane.AppImage");
    // A link in its place is not followed.
    fs::remove(path);
    // The link's target holds the correct build, so a check that followed the link would find a
    // matching hash and go on to run it.
    fs::create_symlink(dir / "elsewhere.AppImage", path);
    write_text(dir / "elsewhere.AppImage", build);
    EXPECT_NE(failure([&] { open_launcher_update_artifact(path, verified); }), "");
    EXPECT_FALSE(fs::exists(marker));
}

#endif

// The build is hashed as it arrives: its bytes are read from the socket and not again from the
// disk before it is cached (opening it verifies once more, by design).
TEST_F(LauncherUpdateTest, TheDownloadReadsEachByteOnce) {
    const std::string build = testing::random_bytes(16 << 20, 5);
    server.serve_body("/builds/Kestrane.AppImage", build);
    const std::int64_t before = testing::bytes_read_by_process();
    if (before < 0) GTEST_SKIP() << "this system does not count a process's reads";
    const fs::path path = checker.download_artifact(artifact(build), dir / "updates");
    // The limit is one and a half times the build, 25,165,824 bytes for 16,777,216. One pass plus
    // protocol overhead stays below it, while a second pass would reach about twice the size. The
    // content is compared only afterwards, so that read does not count.
    EXPECT_LT(testing::bytes_read_by_process() - before,
              static_cast<std::int64_t>(build.size()) * 3 / 2);
    EXPECT_EQ(read_text(path), build);
}

TEST_F(LauncherUpdateTest, ABodyLongerThanTheBuildStopsAtItsSize) {
    // An endless body: without the stop, this download would fill the disk.
    server.serve_generated("/builds/Kestrane.AppImage", std::uint64_t{1} << 40,
                           [](std::uint64_t) { return 'x'; });
    // The first 1000 bytes of the body are exactly this build, so a download that merely cut the
    // body there would match the hash. The failure shows that surplus bytes count as a mismatch.
    const LauncherArtifact expected = artifact(std::string(1000, 'x'));
    EXPECT_EQ(failure([&] { checker.download_artifact(expected, dir / "updates"); }),
              "Hash mismatch for launcher update artifact Kestrane.AppImage");
    EXPECT_TRUE(temporaries().empty());
}

}  // namespace
}  // namespace kestrane
