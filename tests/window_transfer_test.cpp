// The player's hand on an update, on a real MainWindow (offscreen) against loopback HTTPS: the
// download limit changed while an update runs, an update stopped by closing the window and
// taken up again, "Verify game files", speed and time left, and an update refused for room.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include "base/sha256.h"
#include "base/version.h"
#include "gui/main_window.h"
#include "gui/p2p_settings.h"
#include "support/gui/window_harness.h"
#include "support/gui/window_test.h"
#include "support/https_fixture.h"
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
using testing::TempDir;
using testing::wait_until;
using testing::write_text;
namespace fs = std::filesystem;

constexpr std::int64_t MiB = 1024 * 1024;

using testing::RunningGame;

class WindowTransfers : public testing::WindowTest {
  protected:
    ~WindowTransfers() override {
        if (window) {
            window->close();
            wait_until([&] { return !window->jobs().is_update_running(); });
            window.reset();
        }
    }

    void publish(std::int64_t big_size, std::optional<std::int64_t> stated_size = std::nullopt) {
        big = testing::random_bytes(static_cast<std::size_t>(big_size), 23);
        release.add(testing::game_file_name(), "#!/bin/sh\n")
            .add("data.pak", "new-data")
            .add("big.pak", big, stated_size)
            .executable(testing::game_file_name());
        release.publish();
    }

    bool current() const {
        return settled() && window->jobs().game_freshness() == GameFreshness::current;
    }
    std::uint64_t big_sent() const { return dist.bytes_sent(release.file_url_path("big.pak")); }
    std::string bar_text() const {
        return window->widgets().overall_progress_bar->format().toStdString();
    }

    Release release{dist};
    std::string big;
};

TEST_F(WindowTransfers, ALimitSavedDuringAnUpdateReachesItAndTheBarShowsSpeedAndTimeLeft) {
    publish(8 * MiB);
    config.download_limit_kib = 256;  // 8 MiB would take half a minute
    open_window();
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    window->on_play();  // "UPDATE\nGAME"
    // After two seconds of samples the bar says how fast and how long.
    ASSERT_TRUE(wait_until([&] { return bar_text().find(" left") != std::string::npos; }, 10000))
        << bar_text();
    const std::string shown = bar_text();
    EXPECT_TRUE(shown.starts_with("All files: ")) << shown;
    EXPECT_NE(shown.find(" KB/s \u2014 "), std::string::npos) << shown;
    // What the launcher has taken in so far (the server's count would include what waits in
    // the sockets' buffers).
    std::error_code error;
    const auto staged =
        fs::file_size(config.install_dir / staging_file_name("big.pak", sha256_hex(big)), error);
    EXPECT_LT(staged, static_cast<std::uintmax_t>(2 * MiB));

    with_settings([&](SettingsDialog& dialog) {
        EXPECT_TRUE(dialog.download_limit->isEnabled());  // usable while the update runs
        EXPECT_EQ(dialog.download_limit->value(), 256);
        dialog.download_limit->setValue(0);
        EXPECT_EQ(dialog.download_limit->text(), "Unlimited");
        dialog.accept();
    });
    EXPECT_EQ(window->jobs().download_limiter()->rate(), 0);
    EXPECT_EQ(Config::load(config.settings_path).download_limit_kib, 0);
    // The same update, not a new one, now runs at full speed: far sooner than the old limit
    // would allow for what is left.
    ASSERT_TRUE(wait_until([&] { return current(); }, 12000)) << bar_text();
    EXPECT_EQ(read_text(config.install_dir / "big.pak"), big);
    EXPECT_EQ(dist.request_count(release.file_url_path("big.pak")), 1u);
}

TEST_F(WindowTransfers, AnUpdateStoppedByClosingTheWindowFetchesOnlyTheRestNextTime) {
    const std::int64_t size = 24 * MiB;
    publish(size);
    // Slow enough (16 s for the whole) that a loaded machine still closes the window before the
    // file is complete, once a third of it has arrived.
    config.download_limit_kib = 1536;
    open_window();
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    window->on_play();
    const fs::path staging = config.install_dir / staging_file_name("big.pak", sha256_hex(big));
    auto staged = [&] {
        std::error_code error;
        const auto bytes = fs::file_size(staging, error);
        return error ? std::int64_t{0} : static_cast<std::int64_t>(bytes);
    };
    ASSERT_TRUE(wait_until([&] { return staged() >= 8 * MiB; }, 15000)) << staged();
    window->close();
    ASSERT_TRUE(wait_until([&] { return !window->jobs().is_update_running(); }));
    window.reset();
    const std::int64_t kept = staged();
    ASSERT_GE(kept, 8 * MiB);
    ASSERT_LT(kept, size);
    EXPECT_FALSE(fs::exists(config.install_dir / "big.pak"));
    const std::uint64_t first_run = big_sent();

    // The second run is limited too, so that its speed can be seen: the kept part is no speed,
    // and the bar, the speed line and the settings dialog give the same figure.
    config.download_limit_kib = 3072;
    config.p2p_enabled = true;  // the speed line and the dialog's figures come with sharing
    open_window();
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    window->on_play();
    ASSERT_TRUE(wait_until([&] { return bar_text().find(" left") != std::string::npos; }, 10000))
        << bar_text();
    // "All files: 0/1 downloaded — 9.0 MB / 24.0 MB — 37% — 3.0 MB/s — 5 s left"
    const std::string shown = bar_text();
    const std::size_t left_dash = shown.rfind(" \u2014 ");
    const std::size_t speed_dash = shown.rfind(" \u2014 ", left_dash - 1);
    const std::string speed = shown.substr(speed_dash + 5, left_dash - speed_dash - 5);
    ASSERT_TRUE(speed.ends_with(" MB/s")) << shown;
    EXPECT_LT(std::stod(speed), 4.5) << shown;  // 3 MiB/s, not the kept megabytes
    window->refresh_p2p_stats();
    EXPECT_EQ(window->widgets().download_status->text().toStdString(), "Download speed: " + speed)
        << shown;
    with_settings([&](SettingsDialog& dialog) {
        window->refresh_p2p_stats();
        EXPECT_TRUE(dialog.sharing_status->text().toStdString().find("(" + speed + ") | Shared") !=
                    std::string::npos)
            << dialog.sharing_status->text().toStdString() << "\n"
            << shown;
    });
    ASSERT_TRUE(wait_until([&] { return current(); }, 15000));
    EXPECT_EQ(read_text(config.install_dir / "big.pak"), big);
    const std::uint64_t second_run = big_sent() - first_run;
    // The rest, give or take the 2 MiB boundary the resumption starts from.
    EXPECT_LE(second_run, static_cast<std::uint64_t>(size - kept + 2 * MiB)) << second_run;
    EXPECT_FALSE(fs::exists(staging));
    // The log says what was kept when the run starts, and what really moved when it ends.
    const std::string log = window->widgets().update_log->toPlainText().toStdString();
    const std::int64_t resumed_from = size - static_cast<std::int64_t>(second_run);
    EXPECT_NE(log.find("Resuming: " + format_bytes(static_cast<double>(resumed_from)) + " of " +
                       format_bytes(static_cast<double>(size)) + " kept."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Downloaded 1 file (24.0 MB)... [OK]\nOf these, 1 file went on from "
                       "where an earlier run stopped (" +
                       format_bytes(static_cast<double>(second_run)) + " downloaded, " +
                       format_bytes(static_cast<double>(resumed_from)) + " kept)."),
              std::string::npos)
        << log;
}

TEST_F(WindowTransfers, VerifyFindsAFileChangedBehindTheCachesBackAndRepairsIt) {
    publish(3 * MiB);
    fs::create_directories(config.install_dir);
    write_text(config.install_dir / testing::game_file_name(), "#!/bin/sh\n");
    write_text(config.install_dir / "data.pak", "new-data");
    write_text(config.install_dir / "big.pak", big);
    open_window();
    ASSERT_TRUE(wait_until([&] { return current(); }));
    // One byte changed in place, with the size and the modification time put back.
    const fs::path changed = config.install_dir / "big.pak";
    const fs::file_time_type modified = fs::last_write_time(changed);
    {
        std::string altered = big;
        altered[MiB] ^= 0x5a;
        write_text(changed, altered);
    }
    fs::last_write_time(changed, modified);
    const auto requests = dist.request_count(release.file_url_path("big.pak"));

    with_settings([&](SettingsDialog& dialog) {
        ASSERT_TRUE(dialog.verify_btn->isEnabled());
        dialog.verify_btn->click();
    });
    EXPECT_TRUE(window->jobs().verifying_game_files());
    EXPECT_TRUE(bar_text().starts_with("Verifying game files")) << bar_text();
    ASSERT_TRUE(wait_until([&] { return current(); }));
    EXPECT_EQ(read_text(changed), big);
    EXPECT_EQ(dist.request_count(release.file_url_path("big.pak")), requests + 1);
    const QString log = window->widgets().update_log->toPlainText();
    EXPECT_TRUE(log.contains("Verifying game files... [START]"));
    EXPECT_TRUE(log.contains("Verified 3 game files: 1 file repaired (3.0 MB)."))
        << log.toStdString();
    EXPECT_TRUE(dialogs->shown.empty());

    // Nothing to repair: said so, nothing fetched.
    window->on_verify_game_files();
    ASSERT_TRUE(wait_until([&] { return current(); }));
    EXPECT_TRUE(
        window->widgets().update_log->toPlainText().endsWith("Verified 3 game files: all match."))
        << window->widgets().update_log->toPlainText().toStdString();
    EXPECT_EQ(dist.request_count(release.file_url_path("big.pak")), requests + 1);

    // Refused while the game runs, as every other action is.
    window->jobs().adopt_game(std::make_unique<RunningGame>());
    window->on_verify_game_files();
    EXPECT_FALSE(window->jobs().is_update_running());
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].title, "Verify game files");
    window->jobs().adopt_game(nullptr);
}

TEST_F(WindowTransfers, AnUpdateWithoutRoomIsRefusedBeforeAnyFileIsFetchedAndSaysWhy) {
    publish(MiB, std::int64_t{1} << 52);  // 4 PiB: no disk here has that room
    open_window();
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    window->on_play();
    ASSERT_TRUE(wait_until([&] { return settled() && !dialogs->shown.empty(); }));
    const auto& box = dialogs->shown.front();
    EXPECT_EQ(box.title, "Update failed");
    EXPECT_EQ(box.text, "Could not finish the game update. Please try again.");
    const std::string folder = config.install_dir.string();
    EXPECT_TRUE(box.details.startsWith(
        QString::fromStdString("Not enough free space in " + folder + ": 4096.0 TB needed, ")))
        << box.details.toStdString();
    EXPECT_TRUE(box.details.endsWith(" free."));
    EXPECT_TRUE(window->widgets().update_log->toPlainText().endsWith(box.details));
    EXPECT_EQ(dist.bytes_sent(release.file_url_path("big.pak")), 0u);
    EXPECT_EQ(dist.request_count(release.file_url_path("data.pak")), 0u);
}

}  // namespace
}  // namespace kestrane
