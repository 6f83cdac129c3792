// The window's flows end to end: a real MainWindow (offscreen) against loopback HTTPS servers
// for the launcher manifest, the channel manifest and the game files, the loopback identity
// service, and the real Secret Service of the test session. Boxes are answered through the
// window's dialog interface. These tests share the keychain entries of the launcher's service
// name, so CTest runs them one at a time (RESOURCE_LOCK).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <cmath>

#include "base/diagnostics.h"
#include "base/sha256.h"
#include "base/version.h"
#include "game/game_session.h"
#include "gui/keychain_store.h"
#include "gui/main_window.h"
#include "launcher_update/launcher_update_checker.h"
#include "patcher/patcher.h"
#include "support/gui/window_harness.h"
#include "support/gui/window_test.h"
#include "support/https_fixture.h"
#include "support/identity_service.h"
#include "support/locked_folder.h"
#include "support/memory_store.h"
#include "support/release.h"
#include "support/stand_in_game.h"
#include "support/temp_dir.h"
#include "support/torrents.h"

namespace kestrane {
namespace {

using testing::HttpsServer;
using testing::read_text;
using testing::Release;
using testing::Route;
using testing::TempDir;
using testing::wait_until;
using testing::write_text;
namespace fs = std::filesystem;

// The stand-in game writes its arguments beside itself and exits.
const std::string& kGame = testing::stand_in_game();
const std::string kGameFile = testing::game_file_name();

// Starts each test with no stored sign-in, a launcher manifest naming the running version, and
// game release 1.1 with "data-1" as its data file. Nothing is installed yet. A test adjusts
// config, the served files or the keychain, then calls open_window.
class WindowFlows : public testing::WindowTest {
  protected:
    WindowFlows() {
        // The system's store outlives the process, so entries from a run that was cut short could
        // still be there and sign the window in unasked.
        clear_keychain();
        config.firebase_api_key = "TEST-KEY";
        // Offering the version that is already running lets the launcher check pass, so that the
        // game check follows it.
        offer_launcher(std::string(LAUNCHER_VERSION));
        publish_game("data-1");
    }
    ~WindowFlows() override {
        // The window goes first: its start_game callback uses this object's members, which are
        // destroyed before those of the base class. The keychain is cleared after that, so nothing
        // the window stored stays behind.
        window.reset();
        clear_keychain();
    }

    void clear_keychain() {
        // These are the names the tests sign in under. A test that uses another address has to add
        // it here, or its entry stays in the system's store.
        for (const char* user : {"default", "pilot@example.test", "other@example.test"}) {
            try {
                // Removing an entry that does not exist throws CredentialNotFound, which is the
                // normal case here. Other errors still surface.
                keychain.remove(SERVICE_NAME, user);
            } catch (const CredentialNotFound&) {
            }
        }
    }

    // The launcher manifest names `version` with a build that records that it was opened.
    void offer_launcher(const std::string& version) {
        const testing::StandInBuild stand_in = testing::stand_in_launcher_build(dir.path());
        const std::string& build = stand_in.bytes;
        opened_build_report = stand_in.opened_report;
        dist.serve_body("/builds/Kestrane-" + version + ".AppImage", build);
        const std::string build_url = dist.url("/builds/Kestrane-" + version + ".AppImage");
        // The manifest keeps its path whatever the version, so a later call changes the offer for
        // a window that is already open, and the window learns of it at its next check.
        dist.serve_body("/launcher.json",
                        testing::launcher_manifest(version, build_url, build).dump());
    }

    void publish_game(const std::string& data, const std::string& extra = {}) {
        // A random folder keeps the file URLs of one release apart from those of the next, while
        // /root.json below is replaced. `release` then stands for the newest one, also for request
        // counts by file_url_path.
        release = std::make_unique<Release>(dist, "/files-" + testing::random_suffix());
        release->add(kGameFile, kGame).add("Content/data.pak", data).executable(kGameFile);
        if (!extra.empty()) release->add("Content/extra.pak", extra);
        // The number is raised before use: the constructor's call publishes 1.1 and the next one
        // 1.2.
        release->publish("/root.json", "1." + std::to_string(++release_number));
    }

    // Writes the files directly, without the updater. The result is current only if `data` equals
    // what was last published; the default matches the constructor's release, and other text gives
    // an outdated installation.
    void install_current_game(const std::string& data = "data-1") {
        fs::create_directories(config.install_dir / "Content");
        write_text(config.install_dir / kGameFile, kGame);
        // The game is really started in these tests, so the file needs its execute bit.
        fs::permissions(config.install_dir / kGameFile, fs::perms::owner_all);
        write_text(config.install_dir / "Content" / "data.pak", data);
    }

    // Without an argument the window uses the system's own store. dev_token and most of config are
    // meant to be set before this call, since the services are put together here.
    MainWindow& open_window(std::shared_ptr<CredentialStore> store = nullptr) {
        MainWindowServices services = this->services();
        services.credential_store = store ? std::move(store) : system_credential_store();
        services.identity = identity.settings();
        services.identity->dev_bearer_token = dev_token;
        // The real start, recording whether anything ran at that moment.
        services.start_game = [this](const std::string& token, const fs::path& executable) {
            // Recorded before the launch, so an entry of true would mean that the game was started
            // while a check or an update was still at work.
            starts.push_back(window->jobs().is_update_running() ||
                             window->jobs().is_launcher_update_running());
            return launch_game(token, executable);
        };
        // The name is qualified because open_window in this class hides the one of the base class.
        return WindowTest::open_window(std::move(services));
    }

    // Waits for the jobs to settle as well as for the text, since the text may be right for a
    // moment between two jobs. A failed assertion ends this helper but not the test that called
    // it.
    void wait_for_button(const QString& text) {
        ASSERT_TRUE(wait_until([&] {
            return settled() && window->widgets().play_btn->text() == text;
        })) << window->widgets().play_btn->text().toStdString()
            << " / " << window->widgets().patch_status->text().toStdString();
    }
    // Signed in and the game current: the button starts the game.
    void wait_for_ready() {
        wait_for_button("START\nGAME");
        // The text alone is not enough: a signed-out window with a current game shows it too. The
        // sign-in may finish after the game check, so the enabled state gets its own wait.
        ASSERT_TRUE(wait_until([&] { return window->widgets().play_btn->isEnabled(); }));
    }
    fs::path started_file() const { return config.install_dir / "started.txt"; }
    QString log_text() const { return window->widgets().update_log->toPlainText(); }

    testing::FakeIdentityService identity;
    // The launcher's own entries in the system's store (Secret Service here, Credential
    // Manager on Windows).
    std::shared_ptr<CredentialStore> system_store = system_credential_store();
    // Refers into system_store and so has to be declared after it.
    CredentialStore& keychain = *system_store;
    std::unique_ptr<Release> release;
    int release_number = 0;
    // Copied into the identity settings by open_window, so a later change does not reach an open
    // window.
    std::optional<std::string> dev_token;
    // One entry per start of the game: whether a job was running then.
    std::vector<bool> starts;
    // Where the newest launcher build offered leaves its report when it is opened.
    fs::path opened_build_report;
};

// ---- Play ------------------------------------------------------------------------------------

TEST_F(WindowFlows, OnePressOfStartGameChecksAgainAndStartsTheGameWithTheToken) {
    install_current_game();
    // The identity service answers the refresh token rt-good with the ID token id-for-rt-good, so
    // the token the game receives shows which stored sign-in was used.
    keychain.write(SERVICE_NAME, "default", "rt-good");
    open_window();
    wait_for_ready();
    EXPECT_EQ(window->widgets().account_email->text(), "Signed in");
    EXPECT_EQ(window->widgets().patch_status->text(), "Ready to play Kestrane.");
    // Counted once the window is ready, so that the checks made on opening are not mistaken for
    // those of the press.
    const auto launcher_requests = dist.request_count("/launcher.json");
    const auto manifest_requests = dist.request_count("/root.json");

    QTest::mouseClick(window->widgets().play_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return fs::exists(started_file()); }));
    EXPECT_EQ(read_text(started_file()), "--id-token\nid-for-rt-good\n");
    // The press proved the launcher and the game current again before starting it.
    EXPECT_EQ(dist.request_count("/launcher.json"), launcher_requests + 1);
    EXPECT_EQ(dist.request_count("/root.json"), manifest_requests + 1);
    // The game gets the token in two ways, as an argument and in the session file, and both must
    // carry the same one.
    const auto file = nlohmann::json::parse(read_text(game_auth_session_path(config.install_dir)));
    EXPECT_EQ(file["token"], "id-for-rt-good");
    EXPECT_TRUE(log_text().endsWith("Launching game... [OK]"));
    EXPECT_TRUE(dialogs->shown.empty());
}

TEST_F(WindowFlows, SharingWaitsWhileTheStartedGameRunsWhenThePlayerAskedForIt) {
    install_current_game();
    keychain.write(SERVICE_NAME, "default", "rt-good");
    config.p2p_enabled = true;
    config.pause_sharing_while_playing = true;
    open_window();
    wait_for_ready();
    // Asserted because the lines below go through the pointer.
    ASSERT_NE(window->jobs().torrent_transport(), nullptr);
    EXPECT_FALSE(window->jobs().torrent_transport()->sharing_paused());
    QTest::mouseClick(window->widgets().play_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return log_text().contains("Game closed."); }));
    const QString log = log_text();
    // The two lines are searched for as one text, which also proves that nothing was logged
    // between them. The same holds for the pair after it.
    const auto paused = log.indexOf("Launching game... [OK]\nSharing paused while the game runs.");
    const auto resumed = log.indexOf("Sharing resumed: the game has ended.\nGame closed.");
    EXPECT_GE(paused, 0) << log.toStdString();
    // indexOf gives -1 for text that is missing, and since `paused` is at least 0 this comparison
    // fails in that case too.
    EXPECT_GT(resumed, paused) << log.toStdString();
    EXPECT_FALSE(window->jobs().torrent_transport()->sharing_paused());
}

TEST_F(WindowFlows, PressWhenANewerLauncherIsOfferedDoesNotLaunch) {
    install_current_game();
    keychain.write(SERVICE_NAME, "default", "rt-good");
    open_window();
    wait_for_ready();
    // Offered after the window is ready, so the newer version first comes to light in the check
    // that the press itself makes.
    offer_launcher("9.0.0");
    QTest::mouseClick(window->widgets().play_btn, Qt::LeftButton);
    wait_for_button("LAUNCHER\nUPDATE");
    EXPECT_FALSE(window->widgets().play_btn->isEnabled());
    EXPECT_EQ(window->widgets().launcher_update_btn->text(), "Install Update");
    EXPECT_EQ(window->widgets().launcher_update_btn->toolTip(),
              "Launcher 9.0.0 is available. Click to download and install.");
    EXPECT_EQ(window->widgets().patch_status->text(),
              "Launcher update required. Click Install Update first.");
    EXPECT_TRUE(log_text().contains("Launcher 9.0.0 update found @ "));
    EXPECT_FALSE(fs::exists(started_file()));
    // The periodic check finds the same build again: the notice is not repeated.
    window->jobs().on_periodic_update_check();
    wait_settled();
    // Counts the part of the notice that does not depend on the address, after two checks that
    // both found 9.0.0.
    EXPECT_EQ(log_text().count("update found @"), 1);
}

TEST_F(WindowFlows, PressAfterAFileWasChangedByHandAsksForAnUpdate) {
    install_current_game();
    keychain.write(SERVICE_NAME, "default", "rt-good");
    open_window();
    wait_for_ready();
    write_text(config.install_dir / "Content" / "data.pak", "tampered");
    QTest::mouseClick(window->widgets().play_btn, Qt::LeftButton);
    wait_for_button("UPDATE\nGAME");
    EXPECT_TRUE(window->widgets().play_btn->isEnabled());
    EXPECT_FALSE(fs::exists(started_file()));
    EXPECT_TRUE(log_text().contains("Game update available @ "));
    // One of the two files, the game itself, is still current. The download is 6 bytes, the length
    // of "data-1" in the release, and not the 8 bytes of "tampered" found on disk.
    const std::string plan = "Update plan: 1/2 files already current (" +
                             format_bytes(static_cast<double>(kGame.size())) +
                             "), 1 file to download (" + format_bytes(6) + ").";
    EXPECT_TRUE(log_text().contains(QString::fromStdString(plan))) << log_text().toStdString();
    // The folder held this release before the file changed: a repair, not a new release.
    EXPECT_TRUE(log_text().contains("Release 1.1 has files to repair."));
}

// START GAME, the launcher check before the game check fails, then a manual launcher check
// finds nothing newer: the game must not start on the game check from before the press.
TEST_F(WindowFlows, ALaunchAskedForBeforeAFailedLauncherCheckNeverHappensLater) {
    install_current_game();
    keychain.write(SERVICE_NAME, "default", "rt-good");
    open_window();
    wait_for_ready();
    // Fails the launcher check that the press begins with, so the press ends before its game
    // check.
    dist.serve_body("/launcher.json", "down", 503);
    QTest::mouseClick(window->widgets().play_btn, Qt::LeftButton);
    wait_for_button("RETRY\nCHECK");
    offer_launcher(std::string(LAUNCHER_VERSION));
    // Taken after the failed press. The manual check below concerns the launcher alone and must
    // leave this count as it is.
    const auto game_checks = dist.request_count("/root.json");
    QTest::mouseClick(window->widgets().launcher_update_btn, Qt::LeftButton);
    wait_settled();
    EXPECT_EQ(window->jobs().launcher_freshness(), LauncherFreshness::current);
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(dist.request_count("/root.json"), game_checks);
    // The wish to launch ended with the failed check. If it were still set, a later successful
    // check could start the game unasked.
    EXPECT_FALSE(window->jobs().launch_after_check());
}

// The game this launcher started ends: within a second the button offers play again and the
// log says how it ended.
TEST_F(WindowFlows, TheEndOfTheGameIsNoticedAndLogged) {
    install_current_game();
    keychain.write(SERVICE_NAME, "default", "rt-good");
    open_window();
    wait_for_ready();
    QTest::mouseClick(window->widgets().play_btn, Qt::LeftButton);
    // Waits for the start first: the button already read START GAME before the press, so its text
    // alone would not show that a game had run.
    ASSERT_TRUE(wait_until([&] { return !starts.empty(); }));
    ASSERT_TRUE(wait_until([&] { return log_text().endsWith("Game closed. Exit code 0."); }))
        << log_text().toStdString();
    EXPECT_EQ(window->widgets().play_btn->text(), "START\nGAME");
    EXPECT_TRUE(window->widgets().play_btn->isEnabled());
    EXPECT_FALSE(window->jobs().watching_game());
    EXPECT_EQ(window->widgets().patch_status->text(), "Ready to play Kestrane.");
}

// The notice and the status line say which release is on offer and which one is installed;
// a later start remembers the installed one.
TEST_F(WindowFlows, TheReleaseOnOfferAndTheInstalledOneAreNamed) {
    install_current_game();
    // No sign-in is stored: the checks and their notices do not depend on one.
    open_window();
    wait_for_button("START\nGAME");  // release 1.1 is installed
    publish_game("data-2");          // 1.2
    window->jobs().on_periodic_update_check();
    wait_for_button("UPDATE\nGAME");
    const QString offer = "Update 1.2 available (installed: 1.1).";
    EXPECT_EQ(window->widgets().patch_status->text(), "Update required for Kestrane.\n" + offer);
    EXPECT_TRUE(log_text().contains(offer));
    // Closes the first window, so that the second has to take the installed version from what was
    // saved. The files were written by hand, so 1.1 is known only because the first check found
    // them to match that release.
    window.reset();
    open_window();
    wait_for_button("UPDATE\nGAME");
    EXPECT_EQ(window->widgets().patch_status->text(), "Update required for Kestrane.\n" + offer);
}

TEST_F(WindowFlows, UpdateGameInstallsWithFileBarsThenChecksAgainWithoutStarting) {
    keychain.write(SERVICE_NAME, "default", "rt-good");
    open_window();
    wait_for_button("UPDATE\nGAME");
    // Nothing is installed, so the line lacks the "(installed: ...)" part.
    EXPECT_EQ(window->widgets().patch_status->text(),
              "Update required for Kestrane.\nUpdate 1.1 available.");
    std::set<QString> bar_texts;
    // The texts are collected as they change, because the bar has been hidden again by the time
    // the test can look at it.
    QObject::connect(window->widgets().file_progress_bars[0], &QProgressBar::valueChanged,
                     window.get(),
                     [&] { bar_texts.insert(window->widgets().file_progress_bars[0]->format()); });
    QTest::mouseClick(window->widgets().play_btn, Qt::LeftButton);
    // Read straight after the click, without a wait: the button changes and the folder is locked
    // before the click returns, so neither can be used while the update runs.
    EXPECT_EQ(window->widgets().play_btn->text(), "UPDATING");
    EXPECT_FALSE(window->widgets().change_install_dir_btn->isEnabled());
    // The bars stay through the check that follows the update...
    ASSERT_TRUE(wait_until(
        [&] { return window->jobs().is_update_running() && window->jobs().game_check_only(); }));
    EXPECT_TRUE(window->widgets().overall_progress_bar->isVisible());
    EXPECT_EQ(window->widgets().overall_progress_bar->format(), "All files: update complete");
    EXPECT_TRUE(window->widgets().file_progress_bars[0]->isVisible());
    EXPECT_TRUE(window->widgets().file_progress_bars[0]->format().endsWith(
        QString::fromUtf8(" \u2014 complete")));
    wait_for_button("START\nGAME");
    EXPECT_EQ(read_text(config.install_dir / "Content" / "data.pak"), "data-1");
    EXPECT_TRUE(fs::status(config.install_dir / kGameFile).permissions() != fs::perms::none);
    // A sign-in is stored and the game is now current, yet a press on UPDATE GAME installs and
    // does not launch.
    EXPECT_FALSE(fs::exists(started_file()));
    // ...and go when it has ended.
    EXPECT_FALSE(window->widgets().overall_progress_bar->isVisible());
    for (QProgressBar* bar : window->widgets().file_progress_bars) EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(bar_texts.empty());
    EXPECT_TRUE(log_text().contains("Downloaded data.pak."));
    EXPECT_TRUE(log_text().contains("Downloaded 2 files ("));
    EXPECT_TRUE(log_text().contains("Skipped 0 files ("));
    EXPECT_TRUE(dialogs->shown.empty());
}

// A failed update keeps its fixed texts and says why, in the box and in the log, without the
// file's path, query or token.
TEST_F(WindowFlows, AFailedUpdateSaysWhy) {
    // With the manifests on `dist`, stopping this server breaks the download and not the check
    // before it, which needs to succeed for the button to offer an update.
    HttpsServer files;  // the game files' own server, which can be stopped
    const std::string host = files.host();
    struct Case {
        const char* name;
        std::function<void(Release&)> break_it;  // after the check, before the press
        // Left empty when the text needs the install folder, which is not known until the loop
        // picks one. The loop then builds the sentence itself.
        QString cause;
    };
    // Kept because the loop points config.install_dir at a new subfolder for each case.
    const fs::path base = config.install_dir;
    const std::string data(65536, 'd');
    int number = 0;
    // Declared outside the loop so that the case can set the lock in its callback and the loop can
    // lift it afterwards.
    std::unique_ptr<testing::LockedFolder> locked;
    // The case that stops the server has to stay last, since nothing starts it again.
    const Case cases[] = {
        {"file missing",
         [&](Release& r) { files.serve_body(r.file_url_path("Content/data.pak"), "gone", 404); },
         QString::fromStdString("The update server " + host +
                                " is missing a file of this release.")},
        {"wrong bytes",
         [&](Release& r) {
             // Same length as the real file but other bytes, so the size cannot give it away and
             // the content has to be compared.
             files.serve_body(r.file_url_path("Content/data.pak"), std::string(65536, 'e'));
         },
         "A downloaded file did not match its release: it will be fetched again."},
        {"cut off mid-transfer",
         [&](Release& r) {
             Route cut;
             cut.body = data;
             // The transfer ends after 4096 of the 65536 bytes.
             cut.truncate_after = 4096;
             files.serve(r.file_url_path("Content/data.pak"), cut);
         },
         QString::fromStdString("The connection to the update server " + host + " broke off.")},
#ifndef _WIN32
        // An empty folder cannot be locked under Wine, which enforces no folder permissions.
        {"folder not writable",
         [&](Release&) { locked = std::make_unique<testing::LockedFolder>(config.install_dir); },
         ""},
#endif
        {"server stopped", [&](Release&) { files.stop(); },
         QString::fromStdString("The update server " + host + " cannot be reached.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config.install_dir = base / std::to_string(++number);
        fs::create_directories(config.install_dir);
        Release game(files, "/game-" + std::to_string(number));
        game.add(kGameFile, kGame).add("Content/data.pak", data).executable(kGameFile);
        // Served from `dist` by hand instead of through publish, because this release keeps its
        // files on the other server.
        dist.serve_body("/root.json", game.manifest_json("1.5").dump());
        // The list goes on growing over the cases, and the assertions below expect a single box.
        dialogs->shown.clear();
        open_window();
        wait_for_button("UPDATE\nGAME");
        // Done once the window has found the update, so that the failure falls into the download.
        c.break_it(game);
        QTest::mouseClick(window->widgets().play_btn, Qt::LeftButton);
        wait_for_button("RETRY\nCHECK");
        const QString cause =
            c.cause.isEmpty()
                ? "You cannot write to " + QString::fromStdString(config.install_dir.string()) + "."
                : c.cause;
        ASSERT_EQ(dialogs->shown.size(), 1u);
        EXPECT_EQ(dialogs->shown[0].kind, WindowDialogs::Kind::critical);
        EXPECT_EQ(dialogs->shown[0].title, "Update failed");
        EXPECT_EQ(dialogs->shown[0].text, "Could not finish the game update. Please try again.");
        EXPECT_EQ(dialogs->shown[0].details, cause);
        EXPECT_EQ(window->widgets().patch_status->text(),
                  "Update check failed. Retry to verify the game before playing.");
        // endsWith makes the cause the last thing in the log. An address, path or token added
        // after it would fail the test.
        EXPECT_TRUE(log_text().endsWith("Game update failed. Please try again.\n" + cause))
            << log_text().toStdString();
        // Lifts the folder lock before the next case, and before the temporary folder has to be
        // deleted.
        locked.reset();
        // The window reads the same config as the test, so it is closed before the next case
        // changes the install folder.
        window.reset();
    }
}

// A failed check says why in the log; a silent launcher check that fails every minute for the
// same reason says it once.
TEST_F(WindowFlows, FailedChecksSayWhyOnce) {
    // A 404 for the root manifest is taken to mean that the channel has no release, not that the
    // server is broken, whatever the body holds.
    dist.serve_body("/root.json", "{}", 404);
    open_window();
    wait_for_button("RETRY\nCHECK");
    EXPECT_TRUE(dialogs->shown.empty());
    EXPECT_TRUE(
        log_text().endsWith("Game update failed. Please try again.\nThe Dev channel has "
                            "no release yet."))
        << log_text().toStdString();

    dist.serve_body("/launcher.json", "down", 503);
    const QString cause =
        QString::fromStdString("Launcher check failed: The update server " + dist.host() +
                               " answered with an error (HTTP 503).");
    // Two full checks fail for the same reason. Waiting for each to settle makes the second tick a
    // check of its own, and the count below must still be 1.
    for (int tick = 0; tick < 2; ++tick) {
        window->jobs().on_periodic_update_check();
        wait_settled();
    }
    EXPECT_EQ(window->widgets().patch_status->text(),
              "Launcher check failed. Retry before updating the game.");
    EXPECT_EQ(log_text().count(cause), 1) << log_text().toStdString();
}

TEST_F(WindowFlows, AutomaticUpdatesWaitForAFirstInstallButFollowAPeriodicCheck) {
    // The setting is on from the start, so the first part shows that an empty folder holds it
    // back, and the second that an existing installation lets it act.
    config.auto_update_game = true;
    open_window();
    wait_for_button("UPDATE\nGAME");  // nothing installed: the player decides
    // No request for the file means that nothing was fetched in the background, which the button
    // text alone would not show.
    EXPECT_EQ(dist.request_count(release->file_url_path("Content/data.pak")), 0u);
    window.reset();

    install_current_game();
    open_window();
    wait_for_button("START\nGAME");
    // The new release appears while the window is open and idle, so the periodic check is what
    // finds it.
    publish_game("data-2");
    window->jobs().on_periodic_update_check();  // the minute's tick, without waiting a minute
    ASSERT_TRUE(wait_until([&] {
        return settled() && read_text(config.install_dir / "Content" / "data.pak") == "data-2";
    }));
    wait_for_button("START\nGAME");
    EXPECT_FALSE(fs::exists(started_file()));
}

TEST_F(WindowFlows, AutoUpdateCheckBoxIsStoredAndStartsAPendingUpdate) {
    // "old" differs from the published "data-1", so an update is pending when the box is ticked.
    install_current_game("old");
    open_window();
    wait_for_button("UPDATE\nGAME");
    window->widgets().auto_update_checkbox->setChecked(true);
    // Loaded again from disk, which shows that the setting was saved and not just changed in
    // memory.
    EXPECT_TRUE(Config::load(config.settings_path).auto_update_game);
    ASSERT_TRUE(wait_until([&] {
        return settled() && read_text(config.install_dir / "Content" / "data.pak") == "data-1";
    }));

    // A settings file that cannot be written (its folder is a file): the box goes back.
    write_text(dir / "blocked", "");
    // A path that leads through a regular file cannot be created, whatever permissions the user
    // has. A read-only folder would not stop an administrator.
    config.settings_path = dir / "blocked" / "settings.json";
    window->widgets().auto_update_checkbox->setChecked(false);
    // The failed save puts the box back before setChecked returns, so no wait is needed. Box and
    // config must agree, or the window would show a setting that is not in force.
    EXPECT_TRUE(window->widgets().auto_update_checkbox->isChecked());
    EXPECT_TRUE(config.auto_update_game);
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].title, "Auto update");
    EXPECT_TRUE(dialogs->shown[0].text.startsWith("Could not save the setting: "));
}

// ---- Launcher update -------------------------------------------------------------------------

TEST_F(WindowFlows, ManualLauncherUpdateAsksAndOpensTheBuildOnlyOnYes) {
    install_current_game();
    open_window();
    wait_for_button("START\nGAME");
    offer_launcher("9.0.0");
    const std::string build_path = "/builds/Kestrane-9.0.0.AppImage";

    QTest::mouseClick(window->widgets().launcher_update_btn, Qt::LeftButton);
    EXPECT_EQ(window->widgets().progress_bar->format(), "Checking launcher");
    EXPECT_EQ(window->widgets().patch_status->text(),
              QString("Checking launcher ") + QString::fromUtf8(LAUNCHER_VERSION.data()));
    wait_settled();
    // No answer has been queued, so the box counts as declined: the build stays downloaded and the
    // window stays open.
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0].title, "Launcher Update Ready");
    EXPECT_EQ(dialogs->asked[0].text,
              "Launcher 9.0.0 has been downloaded and verified.\n\nOpen it now and close this "
              "launcher?");
    EXPECT_EQ(window->widgets().patch_status->text(), "Launcher 9.0.0 downloaded.");
    EXPECT_EQ(window->widgets().play_btn->text(), "LAUNCHER\nUPDATE");
    // With a newer launcher waiting, the game stays locked even though it is current and the box
    // was declined.
    EXPECT_FALSE(window->widgets().play_btn->isEnabled());
    EXPECT_EQ(window->widgets().progress_bar->format(), "Launcher update ready");
    EXPECT_EQ(dist.request_count(build_path), 1u);

    // Answers the box that the next click brings up.
    dialogs->answers.push_back(true);
    QTest::mouseClick(window->widgets().launcher_update_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }));
    EXPECT_EQ(dialogs->asked.size(), 2u);
    EXPECT_EQ(dist.request_count(build_path), 1u);  // the verified build was reused
    EXPECT_TRUE(window->jobs().closing());
    // The opened build is a process of its own and writes its report in its own time, hence the
    // wait.
    ASSERT_TRUE(wait_until([&] { return fs::exists(opened_build_report); }));
}

TEST_F(WindowFlows, ManualCheckOnTheNewestBuildSaysSo) {
    open_window();
    // Nothing is installed, so the game needs an update. The manual check that follows concerns
    // the launcher alone.
    wait_for_button("UPDATE\nGAME");
    QTest::mouseClick(window->widgets().launcher_update_btn, Qt::LeftButton);
    wait_settled();
    EXPECT_FALSE(window->widgets().progress_bar->isVisible());
    EXPECT_EQ(
        window->widgets().patch_status->text(),
        QString("Launcher is up to date at %1.").arg(QString::fromUtf8(LAUNCHER_VERSION.data())));
    EXPECT_TRUE(log_text().endsWith("Launcher is current... [OK]"));
    EXPECT_EQ(window->jobs().launcher_freshness(), LauncherFreshness::current);
}

TEST_F(WindowFlows, UnreachableServersEndInRetryAndLoginFailedTexts) {
    // A connection to port 1 on the loopback address is normally refused at once, so the test need
    // not sit out a timeout.
    config.launcher_manifest_url = "https://127.0.0.1:1/launcher.json";
    identity.server.stop();
    open_window();
    wait_for_button("RETRY\nCHECK");
    EXPECT_EQ(window->widgets().patch_status->text(),
              "Launcher check failed. Retry before updating the game.");
    window->widgets().email_input->setText("pilot@example.test");
    window->widgets().password_input->setText("secret");
    QTest::mouseClick(window->widgets().login_btn, Qt::LeftButton);
    // Read directly after the click, because the login attempt runs to its end inside it.
    EXPECT_TRUE(window->widgets().auth_status->text().startsWith("Login failed: "));
    EXPECT_FALSE(window->session().has_value());
    // Enabled again after the failure, so that the player can retry.
    EXPECT_TRUE(window->widgets().login_btn->isEnabled());
}

// ---- Sign-in ---------------------------------------------------------------------------------

TEST_F(WindowFlows, SilentSignInFromTheStoreRewritesTheGameSessionFile) {
    keychain.write(SERVICE_NAME, "default", "rt-a");
    open_window();
    ASSERT_TRUE(wait_until([&] { return window->session().has_value(); }));
    EXPECT_TRUE(window->widgets().login_panel->isHidden());
    EXPECT_EQ(window->widgets().account_email->text(), "Signed in");
    const auto credentials = read_game_auth_credentials(config.install_dir);
    ASSERT_TRUE(credentials);
    // The service hands out a new refresh token with each renewal, here next-rt-a for rt-a. The
    // game's file must hold the new one and not the one read from the store.
    EXPECT_EQ(credentials->refresh_token, "next-rt-a");
}

TEST_F(WindowFlows, SilentSignInFromTheGameSessionFileOrDeletingARejectedOne) {
    // The keychain is empty, so this file is the only source for a sign-in. The expiry of 0 lies
    // far in the past, so the token "old" cannot be used as it is.
    write_game_auth_session(AuthSession{"old", "rt-file", 0, std::nullopt, "uid-file"},
                            config.install_dir);
    open_window();
    ASSERT_TRUE(wait_until([&] { return window->session().has_value(); }));
    EXPECT_EQ(window->session()->id_token, "id-for-rt-file");
    EXPECT_EQ(read_game_auth_credentials(config.install_dir)->refresh_token, "next-rt-file");
    // Signing in from the file does not copy the sign-in to the system's store.
    EXPECT_EQ(keychain.read(SERVICE_NAME, "default"), std::nullopt);
    window.reset();

    write_game_auth_session(AuthSession{"old", "rt-bad", 0, std::nullopt, std::nullopt},
                            config.install_dir);
    // A refusal is a final answer about this token, so the file is deleted. The next test shows
    // the other case, a server error, where it is kept.
    identity.refused.insert("rt-bad");
    open_window();
    wait_settled();
    EXPECT_FALSE(window->session().has_value());
    EXPECT_FALSE(fs::exists(game_auth_session_path(config.install_dir)));
}

// The game session file and the stored sign-in survive a start without the identity service;
// the next start that reaches it signs in.
TEST_F(WindowFlows, OfflineStartKeepsTheStoredSignInAndTheSessionFile) {
    keychain.write(SERVICE_NAME, "default", "rt-c");
    write_game_auth_session(AuthSession{"old", "rt-c", 0, std::nullopt, std::nullopt},
                            config.install_dir);
    // An error from the server says nothing about the token itself, so neither copy of the sign-in
    // may be thrown away.
    identity.server_error = true;
    open_window();
    wait_settled();
    EXPECT_FALSE(window->session().has_value());
    EXPECT_TRUE(dialogs->shown.empty());
    EXPECT_EQ(keychain.read(SERVICE_NAME, "default"), "rt-c");
    EXPECT_TRUE(fs::exists(game_auth_session_path(config.install_dir)));
    window.reset();

    identity.server_error = false;
    open_window();
    ASSERT_TRUE(wait_until([&] { return window->session().has_value(); }));
    // The token is derived from rt-c, which shows that the sign-in kept from the first start was
    // the one used.
    EXPECT_EQ(window->session()->id_token, "id-for-rt-c");
}

TEST_F(WindowFlows, LogInTrimsThePasswordAndReturnNeverCreatesAnAccount) {
    open_window();
    wait_settled();
    // Both fields carry stray spaces. The request and the keychain entry use the trimmed address,
    // while the field keeps what was typed.
    window->widgets().email_input->setText(" pilot@example.test ");
    window->widgets().password_input->setText("secret ");
    window->widgets().password_input->setFocus();
    QTest::keyClick(window->widgets().password_input, Qt::Key_Return);
    ASSERT_TRUE(window->session().has_value());
    // Exactly one request: Return signs in and does not go on to create an account.
    ASSERT_EQ(identity.requests.size(), 1u);
    EXPECT_EQ(identity.requests[0].path, "/v1/accounts:signInWithPassword");
    const auto body = nlohmann::json::parse(identity.requests[0].body);
    EXPECT_EQ(body["password"], "secret");
    EXPECT_EQ(body["email"], "pilot@example.test");
    EXPECT_EQ(window->widgets().auth_status->text(), "Signed in");
    EXPECT_EQ(window->widgets().email_input->text(),
              " pilot@example.test ");  // fields are not cleared
    EXPECT_EQ(keychain.read(SERVICE_NAME, "pilot@example.test"), "rt-1");
    EXPECT_EQ(read_game_auth_credentials(config.install_dir)->refresh_token, "rt-1");

    // Signs out first, so that the account creation below starts without a session.
    QTest::mouseClick(window->widgets().signout_btn, Qt::LeftButton);
    window->widgets().password_input->setText("");
    QTest::mouseClick(window->widgets().signup_btn, Qt::LeftButton);
    EXPECT_EQ(window->widgets().auth_status->text(), "Enter email and password");
    window->widgets().password_input->setText("secret");
    QTest::mouseClick(window->widgets().signup_btn, Qt::LeftButton);
    // Looks at the last request, since the list still holds the earlier sign-in.
    EXPECT_EQ(identity.requests.back().path, "/v1/accounts:signUp");
    EXPECT_EQ(window->widgets().auth_status->text(), "Account created and signed in");
}

TEST_F(WindowFlows, SignOutRemovesOnlyTheDefaultEntryAndTheSessionFile) {
    keychain.write(SERVICE_NAME, "default", "rt-d");
    // An entry under another address must survive, because signing out here covers the default
    // entry and the game's file.
    keychain.write(SERVICE_NAME, "other@example.test", "rt-other");
    open_window();
    ASSERT_TRUE(wait_until([&] { return window->session().has_value(); }));
    QTest::mouseClick(window->widgets().signout_btn, Qt::LeftButton);
    EXPECT_FALSE(window->session().has_value());
    EXPECT_FALSE(window->widgets().login_panel->isHidden());
    EXPECT_EQ(keychain.read(SERVICE_NAME, "default"), std::nullopt);
    EXPECT_EQ(keychain.read(SERVICE_NAME, "other@example.test"), "rt-other");
    EXPECT_FALSE(fs::exists(game_auth_session_path(config.install_dir)));
}

TEST_F(WindowFlows, DevelopmentTokenLeavesAnOlderSessionFileAlone) {
    config.dev_bearer_token = "dev-bearer";
    // Two separate settings: config's own token above, and this one, which open_window passes on
    // to the identity settings.
    dev_token = "dev-bearer";
    write_game_auth_session(AuthSession{"old", "rt-keep", 0, std::nullopt, std::nullopt},
                            config.install_dir);
    const std::string before = read_text(game_auth_session_path(config.install_dir));
    identity.server_error = true;  // the file cannot sign in silently, and is kept
    open_window();
    wait_settled();
    ASSERT_FALSE(window->session().has_value());
    ASSERT_TRUE(window->widgets().dev_token_btn->isVisible());
    QTest::mouseClick(window->widgets().dev_token_btn, Qt::LeftButton);
    EXPECT_EQ(window->widgets().auth_status->text(), "Using development token");
    EXPECT_EQ(window->widgets().account_email->text(), "dev-token");
    EXPECT_EQ(window->session()->id_token, "dev-bearer");
    // Compared as whole text. The keychain is empty, so overwriting the file would lose rt-keep,
    // the only stored sign-in.
    EXPECT_EQ(read_text(game_auth_session_path(config.install_dir)), before);
}

TEST_F(WindowFlows, RenewalBeforePlayUsesTheStoredSignInOrAsksToSignIn) {
    install_current_game();
    keychain.write(SERVICE_NAME, "default", "rt-e");
    open_window();
    wait_for_ready();
    // About to expire: renewed through the store before the launch.
    ASSERT_TRUE(window->session().has_value());
    // Takes the current session and moves only its expiry to 30 seconds from now, close enough for
    // the launch to renew it first.
    window->set_session([&] {
        AuthSession s = *window->session();
        s.expires_at = unix_now() + 30;
        return s;
    }());
    // Changed after the sign-in, so id-for-rt-renewed can come only from a fresh read of the
    // store, not from the refresh token the session already holds.
    keychain.write(SERVICE_NAME, "default", "rt-renewed");
    QTest::mouseClick(window->widgets().play_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return fs::exists(started_file()); }));
    EXPECT_EQ(read_text(started_file()), "--id-token\nid-for-rt-renewed\n");
    EXPECT_EQ(nlohmann::json::parse(read_text(game_auth_session_path(config.install_dir)))["token"],
              "id-for-rt-renewed");
    window.reset();
    // Removed so that the check at the end of the test is about the second window's press.
    fs::remove(started_file());

    keychain.remove(SERVICE_NAME, "default");
    open_window();
    wait_settled();
    // Puts in a session that is about to expire while the store has no entry, so the renewal
    // before the launch finds nothing to work with.
    window->set_session(
        AuthSession{"stale", "rt-gone", unix_now() + 30, std::nullopt, std::nullopt});
    window->update_auth_ui();
    wait_for_button("START\nGAME");
    QTest::mouseClick(window->widgets().play_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !dialogs->shown.empty(); }));
    EXPECT_EQ(dialogs->shown[0].title, "Authentication Required");
    EXPECT_EQ(dialogs->shown[0].text, "Please sign in to continue.");
    EXPECT_FALSE(fs::exists(started_file()));
    // The failed renewal leaves the session in place, and the launch is refused rather than made
    // with a token about to expire.
    EXPECT_EQ(window->session()->id_token, "stale");
}

// ---- Folder and re-entrancy ------------------------------------------------------------------

TEST_F(WindowFlows, ACheckOfALeftFolderIsDroppedAndTheNewFolderIsChecked) {
    Route slow;
    slow.body = release->manifest_json("1.1").dump();
    // Half a second leaves time to change the folder while the first check is still waiting for
    // its manifest.
    slow.delay = std::chrono::milliseconds(500);
    dist.serve("/root.json", slow);
    open_window();
    ASSERT_TRUE(wait_until([&] { return window->jobs().is_update_running(); }));
    const fs::path first = config.install_dir;
    config.install_dir = dir / "elsewhere";
    // Uses config.install_dir, so the files go to the folder set in the line above, and the first
    // one stays empty.
    install_current_game();  // the new folder holds the current game
    // The first request belongs to the check of the old folder, the second to the one of the new
    // folder. Settling alone could be true before the second began.
    ASSERT_TRUE(wait_until([&] { return settled() && dist.request_count("/root.json") >= 2; }));
    EXPECT_EQ(window->jobs().game_freshness(), GameFreshness::current);
    EXPECT_FALSE(
        window->jobs().last_update_notice().has_value());  // the old folder's plan was dropped
    EXPECT_FALSE(log_text().contains("Game update available"));
    EXPECT_FALSE(fs::exists(first / "Content"));  // nothing was installed into the old folder
}

// The credential store answers through a nested event loop; a game job that ends meanwhile is
// handled inside it, and the sign-in then completes on a consistent window.
class NestedLoopStore final : public testing::MemoryCredentialStore {
  public:
    // Decides when read may return. While it is empty, read answers at once like the base class;
    // if it is set, it has to become true at some point, or read does not return.
    std::function<bool()> until;
    std::optional<std::string> read(const std::string& service, const std::string& user) override {
        if (until) {
            QEventLoop loop;
            while (!until()) loop.processEvents(QEventLoop::AllEvents, 20);
        }
        // Read after the wait, so a value stored meanwhile is the one returned.
        return MemoryCredentialStore::read(service, user);
    }
};

TEST_F(WindowFlows, AGameJobThatEndsWhileASignInWaitsOnTheStoreIsHandled) {
    install_current_game();
    auto store = std::make_shared<NestedLoopStore>();
    store->put("default", "rt-f");
    bool job_seen = false;
    // Starts true and is combined at each poll, so a single moment with a usable button or the
    // normal cursor leaves it false for good.
    bool buttons_locked = true;
    store->until = [&] {
        // The fixture's window is set before it is shown, and so before its first events.
        MainWindow* seen_window = window.get();
        // Without a window there is nothing to look at yet, so the store goes on waiting.
        if (seen_window == nullptr) return false;
        // While the store waits, a second click cannot start a second sign-in.
        buttons_locked &= !seen_window->widgets().login_btn->isEnabled() &&
                          !seen_window->widgets().signup_btn->isEnabled() &&
                          QApplication::overrideCursor() != nullptr;
        // The check job has ended once it has said what the game is (it may start and end
        // within one turn of this loop).
        job_seen = seen_window->jobs().game_freshness() != GameFreshness::unknown;
        // Both parts are needed: before the check starts no job is running either, and that must
        // not end the wait.
        return job_seen && !seen_window->jobs().is_update_running();
    };
    // The pointer is copied, so the test and the window share one store.
    open_window(store);
    ASSERT_TRUE(wait_until([&] { return window->session().has_value(); }));
    EXPECT_TRUE(job_seen);
    EXPECT_TRUE(buttons_locked);
    // The wait cursor set during the sign-in has to be taken off again once it is done.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(window->sign_in_busy());
    EXPECT_EQ(window->jobs().game_freshness(), GameFreshness::current);
    wait_for_button("START\nGAME");
    EXPECT_TRUE(window->widgets().play_btn->isEnabled());
    EXPECT_TRUE(window->widgets().signout_btn->isEnabled());
}

// The renewal before a launch waits on the credential store while the minute's tick starts a
// check: nothing starts while that check runs, and the press carries over to it.
TEST_F(WindowFlows, ATickDuringTheRenewalStartsTheGameOnlyAfterItsCheck) {
    install_current_game();
    auto store = std::make_shared<NestedLoopStore>();
    store->put("default", "rt-h");
    // `until` is still empty here, so the sign-in on opening does not wait. It is set later, so
    // that it affects the renewal alone.
    open_window(store);
    wait_for_ready();
    window->set_session([&] {  // the press renews the session first
        AuthSession s = *window->session();
        s.expires_at = unix_now() + 30;
        return s;
    }());
    bool ticked = false;
    store->until = [&] {
        // The condition is polled again and again, and the flag keeps it to a single tick.
        if (!ticked) {
            ticked = true;
            window->jobs().on_periodic_update_check();
        }
        // Lets the store answer once a check is running, so the renewal ends in the middle of that
        // check and the launch has to wait for it.
        return window->jobs().is_launcher_update_running() || window->jobs().is_update_running();
    };
    QTest::mouseClick(window->widgets().play_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !starts.empty(); }));
    EXPECT_TRUE(ticked);
    EXPECT_EQ(starts, std::vector<bool>{false});                // once, with nothing running
    // The session put in above had 30 seconds left, so more than 60 can come only from a new one.
    EXPECT_GT(window->session()->expires_at, unix_now() + 60);  // renewed
}

}  // namespace
}  // namespace kestrane
