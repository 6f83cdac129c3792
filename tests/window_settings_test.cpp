// The settings dialog and the transport it configures, closing during an update, the install
// folder dialog, the channel selector and the display-settings reset, on a real MainWindow
// (offscreen) against loopback HTTPS and, where sharing is on, a real TorrentTransport that
// keeps every packet on 127.0.0.1.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTimer>

#include "base/diagnostics.h"
#include "base/sha256.h"
#include "base/version.h"
#include "game/game_settings.h"
#include "gui/install_directory.h"
#include "gui/main_window.h"
#include "gui/p2p_settings.h"
#include "support/gui/window_harness.h"
#include "support/gui/window_test.h"
#include "support/https_fixture.h"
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

using testing::RunningGame;

// Fixture for these tests: it publishes a two-file release before the window exists, so each test
// can first adjust config and the server's routes and then call open_window(). The window works on
// the same config object the tests hold. A test can therefore change settings_path after opening,
// or read install_dir after a dialog has closed, and see the effect.
class WindowSettings : public testing::WindowTest {
  protected:
    WindowSettings() {
        // Tests that need an up-to-date install write these same two bodies by hand, so changing a
        // body here means changing it there too.
        release.add(testing::game_file_name(), "#!/bin/sh\n")
            .add("data.pak", "new-data")
            .executable(testing::game_file_name());
        release.publish();
    }

    // Hides the base helper of the same name to add one check for every caller here: once the
    // dialog has closed, the window must hold no pointer to it.
    void with_settings(const std::function<void(SettingsDialog&)>& act) {
        WindowTest::with_settings(act);
        EXPECT_EQ(window->widgets().settings_dialog, nullptr);
    }
    // The same for the install folder dialog; `opened` tells whether it appeared at all.
    bool with_install_dialog(const std::function<void(InstallDirectoryDialog&)>& act) {
        // Declared before the timer, so it outlives the callback that writes to it.
        bool opened = false;
        QTimer timer;
        timer.setSingleShot(true);
        // on_change_install_dir() blocks while the dialog is up, so the test's steps have to run
        // from the dialog's own event loop, which this zero timer provides. If the window refuses
        // to open the dialog, the call returns first, the timer dies with this scope and the
        // result stays false.
        QObject::connect(&timer, &QTimer::timeout, window.get(), [&] {
            auto* dialog = window->findChild<InstallDirectoryDialog*>();
            if (dialog == nullptr) return;
            opened = true;
            act(*dialog);
            // A step may leave the dialog open, for example after a refused accept(). Without this
            // the blocking call would never return and the test would hang.
            if (dialog->isVisible()) dialog->reject();
        });
        timer.start(0);
        window->on_change_install_dir();
        return opened;
    }

    // Built from the base class's dist, which is constructed earlier and destroyed later than this
    // member.
    Release release{dist};
};

// ---- Settings dialog and transport -----------------------------------------------------------

TEST_F(WindowSettings, SharingOffReportsDisabledAndNeverShowsTheSpeed) {
    open_window();
    wait_settled();
    // With sharing off there is no transport object at all, rather than an idle one.
    EXPECT_EQ(window->jobs().torrent_transport(), nullptr);
    with_settings([&](SettingsDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Settings");
        EXPECT_FALSE(dialog.enabled->isChecked());
        // The default limit; the failed-save test relies on the same 1024 to show that nothing was
        // taken over.
        EXPECT_EQ(dialog.upload_limit->value(), 1024);
        EXPECT_EQ(dialog.sharing_status->text(), "Peer sharing disabled; downloads use CDN.");
        EXPECT_EQ(dialog.sharing_details->toPlainText(), "");
    });
    EXPECT_TRUE(window->widgets().download_status->isHidden());
}

TEST_F(WindowSettings, ReportBeforeAndAfterTheFirstPlanAndLockWhileAJobRuns) {
    config.p2p_enabled = true;
    open_window();
    // No wait_settled() before this: the dialog has to be open before the start-up checks begin. A
    // failed ASSERT inside the lambda leaves only the lambda, not the test.
    with_settings([&](SettingsDialog& dialog) {
        // Opened before the first plan: the full report with zero counts.
        EXPECT_TRUE(dialog.sharing_status->text().startsWith("P2P Dev: 0 seeding, 0 checking"));
        // The start-up checks run while the dialog is open and lock its controls.
        ASSERT_TRUE(wait_until([&] { return window->jobs().is_launcher_update_running(); }));
        EXPECT_FALSE(dialog.enabled->isEnabled());
        EXPECT_FALSE(dialog.upload_limit->isEnabled());
        EXPECT_FALSE(dialog.reset_settings_btn->isEnabled());
        EXPECT_FALSE(dialog.verify_btn->isEnabled());
        EXPECT_FALSE(dialog.locked_note->isHidden());
        // What a running job takes at once stays usable.
        EXPECT_TRUE(dialog.save_btn->isEnabled());
        EXPECT_TRUE(dialog.download_limit->isEnabled());
        EXPECT_TRUE(dialog.pause_while_playing->isEnabled());
        ASSERT_TRUE(wait_until([&] { return settled(); }));
        EXPECT_TRUE(dialog.verify_btn->isEnabled());
        EXPECT_TRUE(dialog.locked_note->isHidden());
        // The limit means nothing while sharing is unticked.
        EXPECT_TRUE(dialog.upload_limit->isEnabled());
        dialog.enabled->setChecked(false);
        EXPECT_FALSE(dialog.upload_limit->isEnabled());
        dialog.enabled->setChecked(true);
        EXPECT_TRUE(dialog.upload_limit->isEnabled());
        // Refreshed by hand so the text is current at once. Once a plan is known and no file can
        // be shared, a plain sentence replaces the zero counts seen at the start.
        window->refresh_p2p_stats();
        EXPECT_EQ(dialog.sharing_status->text(),
                  "No files available for peer sharing; downloads use CDN.");
        // The details keep their scroll position across refreshes.
        QString lines;
        // Enough lines to overflow the view. A scroll bar clamps its value to its range, so with a
        // short text the position could never reach 50.
        for (int i = 0; i < 200; ++i) lines += QString("line %1\n").arg(i);
        dialog.set_sharing_status("x", lines);
        dialog.sharing_details->verticalScrollBar()->setValue(50);
        // Only the status differs from the call before, x against y, while the details are the
        // same 200 lines.
        dialog.set_sharing_status("y", lines);
        EXPECT_EQ(dialog.sharing_details->verticalScrollBar()->value(), 50);
    });
}

TEST_F(WindowSettings, SavingUnchangedValuesKeepsTheTransportAndStartsNoCheck) {
    config.p2p_enabled = true;
    open_window();
    wait_settled();
    const auto transport = window->jobs().torrent_transport();
    // Counted as well as asking whether a check runs, because a check that had already finished
    // would show up only in the count.
    const auto launcher_checks = dist.request_count("/launcher.json");
    with_settings([&](SettingsDialog& dialog) { dialog.accept(); });
    EXPECT_TRUE(fs::exists(config.settings_path));  // rewritten all the same
    EXPECT_EQ(window->jobs().torrent_transport(), transport);
    EXPECT_FALSE(transport->cancelled());
    EXPECT_FALSE(window->jobs().is_launcher_update_running());
    EXPECT_EQ(dist.request_count("/launcher.json"), launcher_checks);
}

TEST_F(WindowSettings, ANewLimitAloneReplacesTheTransportAndChecks) {
    config.p2p_enabled = true;
    open_window();
    wait_settled();
    const auto old_transport = window->jobs().torrent_transport();
    with_settings([&](SettingsDialog& dialog) {
        // Sharing stays on and only the limit moves, from 1024 to 512, so the replacement can have
        // no other cause.
        dialog.upload_limit->setValue(512);
        dialog.accept();
    });
    EXPECT_TRUE(old_transport->cancelled());  // closed before the new one was made
    ASSERT_NE(window->jobs().torrent_transport(), nullptr);
    EXPECT_NE(window->jobs().torrent_transport(), old_transport);
    // The new value has to arrive in three places: the live transport, the running check's trigger
    // and the file on disk, which is loaded afresh below.
    EXPECT_EQ(window->jobs().torrent_transport()->upload_limit_kib(), 512);
    EXPECT_TRUE(window->jobs().is_launcher_update_running());  // a check started
    EXPECT_EQ(Config::load(config.settings_path).p2p_upload_limit_kib, 512);
    // Let the check that the save started finish before the fixture is torn down.
    wait_settled();
}

TEST_F(WindowSettings, SharingOffClosesTheTransportAndLaterUpdatesUseHttpsOnly) {
    config.p2p_enabled = true;
    open_window();
    wait_settled();
    const auto old_transport = window->jobs().torrent_transport();
    with_settings([&](SettingsDialog& dialog) {
        dialog.enabled->setChecked(false);
        dialog.accept();
    });
    EXPECT_TRUE(old_transport->cancelled());
    EXPECT_EQ(window->jobs().torrent_transport(), nullptr);
    EXPECT_FALSE(Config::load(config.settings_path).p2p_enabled);
    wait_settled();
    // Nothing is installed yet, so the play button starts an update here, and it has to succeed
    // without any transport.
    window->on_play();  // "UPDATE\nGAME"
    // Both conditions are needed: settled() says that no work is left, and the freshness says that
    // the work ended with the game installed.
    ASSERT_TRUE(wait_until(
        [&] { return settled() && window->jobs().game_freshness() == GameFreshness::current; }));
    EXPECT_EQ(read_text(config.install_dir / "data.pak"), "new-data");
    // The files just installed must not have been handed to the transport that was closed earlier.
    EXPECT_EQ(old_transport->seed_count(), 0u);
    with_settings([&](SettingsDialog& dialog) {
        EXPECT_EQ(dialog.sharing_status->text(), "Peer sharing disabled; downloads use CDN.");
    });
}

TEST_F(WindowSettings, ASettingsFileThatCannotBeWrittenKeepsTheDialogOpen) {
    config.p2p_enabled = true;
    open_window();
    wait_settled();
    const auto transport = window->jobs().torrent_transport();
    // A plain file stands where the settings path needs a folder, so the save fails for any user,
    // root included.
    write_text(dir / "blocked", "");
    // Changed only after the window has opened and settled, so the save from the dialog is the
    // step that meets the bad path.
    config.settings_path = dir / "blocked" / "settings.json";
    with_settings([&](SettingsDialog& dialog) {
        dialog.upload_limit->setValue(300);
        dialog.accept();
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.upload_limit->value(), 300);  // the player's choice stays
    });
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].title, "Could not save settings");
    // Still 1024 and not 300: a failed save leaves the live config as it was, and with it the
    // running transport.
    EXPECT_EQ(config.p2p_upload_limit_kib, 1024);
    EXPECT_EQ(window->jobs().torrent_transport(), transport);
    EXPECT_FALSE(transport->cancelled());
}

// ---- Closing ---------------------------------------------------------------------------------

TEST_F(WindowSettings, ClosingDuringAnUpdateHidesAtOnceAndWindsDownCleanly) {
    fs::create_directories(config.install_dir);
    // As long as the new content, 8 bytes each, so the size alone cannot show that the file is
    // outdated.
    write_text(config.install_dir / "data.pak", "old-data");
    Route slow;
    slow.body = "new-data";
    // Longer than the 3000 allowed below for winding down. An update that merely waited for this
    // response would miss that limit, so passing shows that closing really cuts it short.
    slow.delay = std::chrono::milliseconds(4000);
    dist.serve(release.file_url_path("data.pak"), slow);
    config.p2p_enabled = true;
    open_window();
    wait_settled();
    window->on_play();
    // A check also counts as a running update, so game_check_only() has to be false before this is
    // the real download.
    ASSERT_TRUE(wait_until(
        [&] { return window->jobs().is_update_running() && !window->jobs().game_check_only(); }));
    // Taken before close(), since the transport is asked afterwards whether it was cancelled.
    const auto transport = window->jobs().torrent_transport();
    window->close();
    EXPECT_FALSE(window->isVisible());  // at once
    EXPECT_TRUE(window->jobs().closing());
    // Closing happens in two stages: the window hides immediately, while the job ends later,
    // through the event loop.
    EXPECT_TRUE(window->jobs().is_update_running());  // still winding down
    ASSERT_TRUE(wait_until([&] { return !window->jobs().is_update_running(); }, 3000));
    // The repeated close has run to its end: the transport is stopped and the window closed.
    ASSERT_TRUE(wait_until([&] { return !window->jobs().manifest_torrents().has_value(); }));
    EXPECT_TRUE(transport->cancelled());
    EXPECT_TRUE(dialogs->shown.empty());  // no "Update failed" for a cancelled update
    const std::string data = read_text(config.install_dir / "data.pak");
    // Either version is fine, depending on how far the update got, but the file must be whole:
    // never cut short, mixed or missing.
    EXPECT_TRUE(data == "old-data" || data == "new-data") << data;
    // A cancelled update must also leave no temporary files behind, neither partial downloads nor
    // peer-sharing ones.
    for (const auto& entry : fs::recursive_directory_iterator(config.install_dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.ends_with(".part") || name.starts_with(".p2p-")) << name;
    }
}

// ---- Install folder --------------------------------------------------------------------------

TEST_F(WindowSettings, CancellingTheFolderDialogChecksOnlyWhileNothingIsKnown) {
    open_window();
    // Before the first check: the dialog blocks it, and cancelling starts it.
    EXPECT_TRUE(with_install_dialog([&](InstallDirectoryDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Game installation folder");
        EXPECT_EQ(dialog.path_edit->text(), QString::fromStdString(config.install_dir.string()));
        // The hold keeps the start-up check from beginning against a folder the player may be
        // about to change.
        EXPECT_TRUE(window->jobs().held());
        dialog.reject();
    }));
    EXPECT_FALSE(window->jobs().held());
    EXPECT_TRUE(window->jobs().is_launcher_update_running());
    wait_settled();
    // By now the state of the game is known, so a second cancel has nothing to start and the count
    // must stay put.
    const auto checks = dist.request_count("/launcher.json");
    with_install_dialog([](InstallDirectoryDialog& dialog) { dialog.reject(); });
    EXPECT_FALSE(window->jobs().is_launcher_update_running());
    EXPECT_EQ(dist.request_count("/launcher.json"), checks);
}

TEST_F(WindowSettings, SavingTheSameFolderAgainHashesEverythingAnew) {
    fs::create_directories(config.install_dir);
    // Both files match the release byte for byte, so the first check finds the game current
    // without an update.
    write_text(config.install_dir / testing::game_file_name(), "#!/bin/sh\n");
    write_text(config.install_dir / "data.pak", "new-data");
    open_window();
    ASSERT_TRUE(wait_until(
        [&] { return settled() && window->jobs().game_freshness() == GameFreshness::current; }));
    // One entry for each of the two release files.
    EXPECT_EQ(window->jobs().game_hash_cache()->size(), 2u);
    // Accepted with the path untouched. Saving the same folder still drops the cached hashes and
    // the known state, which lets a player force a full check.
    with_install_dialog([](InstallDirectoryDialog& dialog) { dialog.accept(); });
    EXPECT_EQ(window->jobs().game_hash_cache()->size(), 0u);
    EXPECT_EQ(window->jobs().game_freshness(), GameFreshness::unknown);
    EXPECT_TRUE(window->widgets().update_log->toPlainText().endsWith("Game folder changed."));
    EXPECT_TRUE(window->jobs().is_launcher_update_running());
    // The new check fills in the state again from the files themselves, and they have not changed.
    wait_settled();
    EXPECT_EQ(window->jobs().game_freshness(), GameFreshness::current);
}

TEST_F(WindowSettings, AFolderChangedDuringACheckIsCheckedNext) {
    Route slow;
    slow.body = release.manifest_json().dump();
    // Holds the manifest back long enough for the folder to change while the first check is still
    // running.
    slow.delay = std::chrono::milliseconds(600);
    dist.serve("/root.json", slow);
    open_window();
    ASSERT_TRUE(wait_until([&] { return window->jobs().is_update_running(); }));
    const fs::path next = dir / "second";
    EXPECT_TRUE(with_install_dialog([&](InstallDirectoryDialog& dialog) {
        dialog.path_edit->setText(QString::fromStdString(next.string()));
        dialog.accept();
    }));
    EXPECT_EQ(config.install_dir, next);
    EXPECT_EQ(window->widgets().patch_status->text(),
              "Game folder changed.");  // the old check still runs
    // The second manifest request belongs to the new folder. Without the count, the wait could end
    // on the result of the first check.
    ASSERT_TRUE(wait_until([&] { return settled() && dist.request_count("/root.json") >= 2; }));
    // The new folder holds none of the release files, so the game there needs an install.
    EXPECT_EQ(window->jobs().game_freshness(), GameFreshness::required);
    EXPECT_EQ(window->widgets().install_dir_label->text(),
              "Install location\n" + QString::fromStdString(next.string()));
}

TEST_F(WindowSettings, FolderRefusalsAndBadFolders) {
    open_window();
    wait_settled();
    window->jobs().adopt_game(std::make_unique<RunningGame>());
    EXPECT_FALSE(with_install_dialog([](InstallDirectoryDialog&) {}));  // the game runs
    // Dropped again, as the dialog below would otherwise be refused too.
    window->jobs().adopt_game(nullptr);

    write_text(dir / "a-file", "");
    // A real read-only folder, read-only for root too.
    fs::create_directories(dir / "read-only");
    const testing::LockedFolder locked(dir / "read-only");
    const std::string before = config.install_dir.string();
    const QString read_only = QString::fromStdString((dir / "read-only").string());
    // A folder below a regular file, which can never be created. The message names the path as the
    // player typed it.
    const QString in_file = QString::fromStdString((dir / "a-file" / "games").string());
    // The text typed and the exact message expected. Three spaces count as no input, so they get
    // the same answer as an empty field would.
    struct Case {
        QString text;
        QString message;
    };
    // In the player's words, not the system's ("No such file or directory: /proc").
    const Case cases[] = {
        {"   ", "Enter a game installation folder."},
        {"relative/games", "Choose an absolute folder path, such as a folder on your game drive."},
        {in_file, in_file + " is a file, not a folder. Choose another folder."},
#ifndef _WIN32
        // Wine enforces no folder permissions: these two need a real Windows host there.
        {"/proc", "You cannot write to /proc. Choose another folder."},
        {read_only, "You cannot write to " + read_only + ". Choose another folder."},
#endif
    };
    EXPECT_TRUE(with_install_dialog([&](InstallDirectoryDialog& dialog) {
        for (const Case& c : cases) {
            // Cleared for each case, so the size of 1 below counts this refusal alone.
            dialogs->shown.clear();
            dialog.path_edit->setText(c.text);
            // A refused accept() keeps the dialog open, which is what lets all cases run in one
            // dialog.
            dialog.accept();
            EXPECT_TRUE(dialog.isVisible()) << c.text.toStdString();
            ASSERT_EQ(dialogs->shown.size(), 1u);
            EXPECT_EQ(dialogs->shown[0].title, "Game folder unavailable");
            EXPECT_EQ(dialogs->shown[0].text, c.message);
        }
        // The picker fills the field; cancelling it changes nothing.
        dialogs->folders.push_back(QString::fromStdString((dir / "picked").string()));
        // Takes the one folder queued above. The second browse() finds the queue empty, which
        // stands for a cancelled picker.
        dialog.browse();
        EXPECT_EQ(dialog.path_edit->text(), QString::fromStdString((dir / "picked").string()));
        dialog.browse();
        EXPECT_EQ(dialog.path_edit->text(), QString::fromStdString((dir / "picked").string()));
        dialog.reject();
    }));
    EXPECT_EQ(config.install_dir.string(), before);
}

// ---- Channel ---------------------------------------------------------------------------------

TEST_F(WindowSettings, SwitchingTheChannelReplacesTheTransport) {
    config.p2p_enabled = true;
    open_window();
    wait_settled();
    const auto old_transport = window->jobs().torrent_transport();
    const int prod = window->widgets().channel_combo->findData("prod");
    // findData() gives -1 for an unknown channel, and selecting -1 would clear the selector
    // instead of switching.
    ASSERT_GE(prod, 0);
    // The change is handled inside this call, so the old transport is already closed and the new
    // one in place when it returns.
    window->widgets().channel_combo->setCurrentIndex(prod);
    EXPECT_TRUE(old_transport->cancelled());
    ASSERT_NE(window->jobs().torrent_transport(), nullptr);
    EXPECT_EQ(window->jobs().torrent_transport()->channel(), "prod");
    EXPECT_EQ(config.update_channel, "prod");
    EXPECT_EQ(window->widgets().channel_combo->toolTip(),
              QString::fromStdString(config.manifest_url));
    EXPECT_TRUE(
        window->widgets().update_log->toPlainText().endsWith("Game update channel changed."));
    EXPECT_EQ(window->jobs().game_freshness(), GameFreshness::unknown);
    EXPECT_TRUE(window->jobs().is_launcher_update_running());
    wait_settled();

    // Sharing off: no transport appears.
    config.p2p_enabled = false;
    window->widgets().channel_combo->setCurrentIndex(
        window->widgets().channel_combo->findData("dev"));
    EXPECT_EQ(window->jobs().torrent_transport(), nullptr);
    const std::string log = read_text(config.settings_path.parent_path() / "logs" / "launcher.log");
    // Read after the switch back, so manifest_url is the dev one and the search looks for the
    // second switch.
    EXPECT_NE(log.find("Update channel set: " + config.manifest_url), std::string::npos);
    wait_settled();
}

TEST_F(WindowSettings, AChannelThatCannotBeSavedSetsTheSelectorBack) {
    open_window();
    wait_settled();
    write_text(dir / "blocked", "");
    config.settings_path = dir / "blocked" / "settings.json";
    window->widgets().channel_combo->setCurrentIndex(
        window->widgets().channel_combo->findData("prod"));
    // Exactly one message: setting the selector back must not count as another switch, which would
    // try to save and fail again.
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].kind, WindowDialogs::Kind::critical);
    EXPECT_EQ(dialogs->shown[0].title, "Update Channel");
    EXPECT_TRUE(dialogs->shown[0].text.startsWith("Could not save update channel: "));
    EXPECT_EQ(window->widgets().channel_combo->currentData().toString(), "dev");
    EXPECT_EQ(config.update_channel, "dev");
    EXPECT_FALSE(window->jobs().is_launcher_update_running());
}

// ---- Display-settings reset ------------------------------------------------------------------

TEST_F(WindowSettings, ResetRefusesAsksAndRenamesOrFindsNothing) {
    const fs::path local = dir / "local";
    // Set before the paths are asked for, so that paths built from this variable lie in the
    // temporary folder and not in a real profile.
    testing::ScopedEnv env("LOCALAPPDATA", local.string().c_str());
    const auto paths = game_user_settings_paths();
    ASSERT_FALSE(paths.empty());
    open_window();
    wait_settled();

    window->jobs().adopt_game(std::make_unique<RunningGame>());
    window->on_reset_settings_clicked();
    // Messages pile up over this test, so each step looks at the last one.
    EXPECT_EQ(dialogs->shown.back().text,
              "Close Project Vantrel before resetting saved game settings.");
    window->jobs().adopt_game(nullptr);

    // Starts a job at once, and the reset is clicked before the event loop can finish it.
    window->jobs().on_periodic_update_check();  // a job runs
    window->on_reset_settings_clicked();
    EXPECT_EQ(dialogs->shown.back().text,
              "Finish the current update before resetting game settings.");
    wait_settled();

    fs::create_directories(paths[0].parent_path());
    write_text(paths[0], "[Display]\n");
    // No answer is queued, which counts as No. The single question below also shows that the two
    // refusals above never got as far as asking.
    window->on_reset_settings_clicked();  // answered No
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0].title, "Reset Settings");
    EXPECT_TRUE(fs::exists(paths[0]));

    // One Yes for each of the three clicks that follow: a reset, one that finds nothing and one
    // that fails.
    dialogs->answers = {true, true, true};
    window->on_reset_settings_clicked();
    EXPECT_FALSE(fs::exists(paths[0]));
    EXPECT_EQ(window->widgets().patch_status->text(), "GAME SETTINGS RESET\nKESTRANE");
    EXPECT_EQ(dialogs->shown.back().text,
              "Saved display settings were reset. Project Vantrel will recreate defaults on next "
              "launch.");
    EXPECT_TRUE(
        window->widgets().update_log->toPlainText().endsWith("Game display settings reset."));

    // The file is gone after the reset above, so this click ends in a plain notice and not an
    // error.
    window->on_reset_settings_clicked();
    EXPECT_EQ(window->widgets().patch_status->text(), "NO GAME SETTINGS FOUND\nKESTRANE");
    EXPECT_EQ(dialogs->shown.back().text, "No saved display settings were found.");

    write_text(paths[0], "[Display]\n");
    {
        // Moving a file away needs write access to its folder, so the folder is locked rather than
        // the file. The block lifts the lock before the file is looked at again.
        testing::LockedFolder locked(paths[0].parent_path());
        window->on_reset_settings_clicked();
    }
    EXPECT_EQ(dialogs->shown.back().kind, WindowDialogs::Kind::critical);
    EXPECT_EQ(dialogs->shown.back().text,
              "Could not reset game display settings. Please try again.");
    // A failed reset must leave the saved settings where they were.
    EXPECT_TRUE(fs::exists(paths[0]));
}

}  // namespace
}  // namespace kestrane
