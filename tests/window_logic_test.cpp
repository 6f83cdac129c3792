// The update policy's truth tables and the derivation of every control from the window's state.
#include <gtest/gtest.h>

#include <bitset>

#include "window/controls_view.h"
#include "window/sharing_report.h"
#include "window/update_policy.h"

namespace kestrane {
namespace {

TEST(UpdatePolicy, PlayIsEnabledOnlyWithSessionInstalledIdleAndCurrent) {
    for (int bits = 0; bits < 16; ++bits) {
        const bool session = bits & 1, installed = bits & 2, running = bits & 4, current = bits & 8;
        EXPECT_EQ(play_enabled_for_state(session, installed, running, current),
                  session && installed && !running && current)
            << std::bitset<4>(bits);
        // Without the freshness answer nothing counts as current.
        EXPECT_FALSE(play_enabled_for_state(session, installed, running)) << std::bitset<4>(bits);
    }
}

TEST(UpdatePolicy, PeriodicCheckAndAutoUpdateNeedEverythingIdle) {
    for (int bits = 0; bits < 16; ++bits) {
        const bool installed = bits & 1, game_job = bits & 2, launcher_job = bits & 4,
                   game_runs = bits & 8;
        const bool idle = !game_job && !launcher_job && !game_runs;
        EXPECT_EQ(can_start_periodic_update_check(game_job, launcher_job, game_runs), idle)
            << std::bitset<4>(bits);
        EXPECT_EQ(should_auto_update_game(installed, game_job, launcher_job, game_runs),
                  installed && idle)
            << std::bitset<4>(bits);
    }
    EXPECT_EQ(AUTO_UPDATE_INTERVAL_MS, 60000);
}

using G = GameFreshness;
using L = LauncherFreshness;

struct Row {
    const char* name;
    WindowFacts facts;
    const char* play_text;
    bool play_enabled;
    bool folder_enabled;
    bool launcher_update_enabled;
    bool channel_enabled;
    const char* status;  // nullptr: the derivation leaves the status line alone
};

WindowFacts facts(bool signed_in, bool installed, G game, L launcher) {
    WindowFacts f;
    f.signed_in = signed_in;
    f.game_installed = installed;
    f.game = game;
    f.launcher = launcher;
    return f;
}
WindowFacts with_game_job(WindowFacts f, bool check_only) {
    f.game_job_running = true;
    f.game_check_only = check_only;
    return f;
}
WindowFacts with_launcher_job(WindowFacts f) {
    f.launcher_job_running = true;
    return f;
}
WindowFacts with_game_running(WindowFacts f) {
    f.game_running = true;
    return f;
}

TEST(ControlsView, DerivesButtonControlsAndStatusFromTheState) {
    const Row rows[] = {
        {"start, before the first check", facts(false, false, G::unknown, L::unknown), "CHECKING",
         false, true, true, true, "Checking for game updates..."},
        {"first launcher check runs",
         with_launcher_job(facts(false, false, G::unknown, L::checking)), "CHECKING", false, false,
         false, false, "Checking for launcher updates..."},
        {"nothing installed, nobody signed in", facts(false, false, G::required, L::current),
         "UPDATE\nGAME", true, true, true, true, "Update required for Kestrane."},
        {"launcher check failed", facts(true, true, G::current, L::failed), "RETRY\nCHECK", true,
         true, true, true, "Launcher check failed. Retry before updating the game."},
        {"launcher check failed, signed out", facts(false, false, G::unknown, L::failed),
         "RETRY\nCHECK", true, true, true, true,
         "Launcher check failed. Retry before updating the game."},
        {"launcher update required beats a ready game", facts(true, true, G::current, L::required),
         "LAUNCHER\nUPDATE", false, true, true, true,
         "Launcher update required. Click Install Update first."},
        {"ready", facts(true, true, G::current, L::current), "START\nGAME", true, true, true, true,
         "Ready to play Kestrane."},
        {"ready but signed out", facts(false, true, G::current, L::current), "START\nGAME", false,
         true, true, true, "Sign in to play Kestrane."},
        {"executable deleted after the check", facts(true, false, G::current, L::current),
         "START\nGAME", false, true, true, true, "Update required for Kestrane."},
        {"game job failed", facts(false, true, G::failed, L::current), "RETRY\nCHECK", true, true,
         true, true, "Update check failed. Retry to verify the game before playing."},
        {"game check runs", with_game_job(facts(true, true, G::unknown, L::current), true),
         "CHECKING", false, true, false, false, nullptr},
        {"full update runs", with_game_job(facts(true, true, G::unknown, L::current), false),
         "UPDATING", false, false, false, false, nullptr},
        {"game runs", with_game_running(facts(true, true, G::current, L::current)), "GAME\nRUNNING",
         false, false, true, false, "Game running."},
        // The button puts a running game first, the status line the launcher's rows.
        {"game runs, launcher update required",
         with_game_running(facts(true, true, G::current, L::required)), "GAME\nRUNNING", false,
         false, true, false, "Launcher update required. Click Install Update first."},
        {"game runs, launcher check failed",
         with_game_running(facts(true, true, G::current, L::failed)), "GAME\nRUNNING", false, false,
         true, false, "Launcher check failed. Retry before updating the game."},
        {"game runs during a launcher check",
         with_launcher_job(with_game_running(facts(true, true, G::current, L::checking))),
         "GAME\nRUNNING", false, false, false, false, "Checking for launcher updates..."},
        {"launcher job during a required update",
         with_launcher_job(facts(true, true, G::required, L::checking)), "CHECKING", false, false,
         false, false, "Checking for launcher updates..."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ControlsView view = derive_controls(row.facts);
        EXPECT_EQ(view.play_text, row.play_text);
        EXPECT_EQ(view.play_enabled, row.play_enabled);
        EXPECT_EQ(view.play_tooltip, "Update checks must succeed before the game can start.");
        EXPECT_EQ(view.folder_enabled, row.folder_enabled);
        EXPECT_EQ(view.folder_tooltip,
                  row.folder_enabled
                      ? "Choose where game files are stored, or select an existing installation."
                      : "Finish the update or close the game before changing its folder.");
        EXPECT_EQ(view.launcher_update_enabled, row.launcher_update_enabled);
        EXPECT_EQ(view.channel_enabled, row.channel_enabled);
        EXPECT_EQ(view.busy, !row.channel_enabled);
        if (row.status == nullptr) {
            EXPECT_FALSE(view.status.has_value());
        } else {
            EXPECT_EQ(view.status.value_or("(none)"), row.status);
        }
    }
}

TEST(SharingReport, ThreeStatesOfTheTransferReport) {
    TransferSnapshot idle;
    idle.channel = "dev";
    // The last manifest offered no torrent and nothing moves.
    EXPECT_EQ(sharing_report(idle, 0).status,
              "No files available for peer sharing; downloads use CDN.");
    EXPECT_EQ(sharing_report(idle, 0).details, "");
    // Before the first plan since the transport started, the full report with zero counts.
    const SharingReport fresh = sharing_report(idle, std::nullopt);
    EXPECT_EQ(fresh.status,
              "P2P Dev: 0 seeding, 0 checking, 0 downloading, 0 peer connections, 0 file errors\n"
              "Downloaded (CDN + peers): 0 B (0 B/s) | Shared: 0 B (0 B/s)\n"
              "CDN: 0 active (0 B/s) | Peers: 0 B/s");
    EXPECT_TRUE(fresh.details.ends_with("\nNo active source connections."));

    TransferSnapshot busy;
    busy.channel = "PROD";
    busy.seeds = 3;
    busy.checking = 1;
    busy.downloads = 2;
    busy.peer_connections = 4;
    busy.errors = 1;
    busy.cdn_connections = 1;
    busy.downloaded = 1536;
    busy.uploaded = 3 * 1048576;
    busy.download_rate = 2048;
    busy.upload_rate = 512;
    busy.cdn_rate = 1024;
    busy.peer_rate = 1024;
    busy.tracker_replies = 7;
    busy.sources = {{"CDN", "cdn.example.test", "HTTPS", 1024, 1024},
                    {"Peer", "[::1]:6881", "qBittorrent 4.6", 512, 1024}};
    const SharingReport full = sharing_report(busy, 0);  // moving files outweigh the manifest
    EXPECT_EQ(full.status,
              "P2P Prod: 3 seeding, 1 checking, 2 downloading, 4 peer connections, 1 file errors\n"
              "Downloaded (CDN + peers): 1.5 KB (2.0 KB/s) | Shared: 3.0 MB (512 B/s)\n"
              "CDN: 1 active (1.0 KB/s) | Peers: 1.0 KB/s");
    EXPECT_EQ(full.details,
              "Payload bytes downloaded (CDN + peers): 1536\n"
              "Payload bytes shared: 3145728\n"
              "Successful tracker replies: 7\n"
              "Counters reset on a new update, channel, game folder or sharing settings. "
              "Connections are counted per torrent.\n"
              "Source bytes below belong to the current connections; endpoints identify "
              "connections, not people.\n"
              "CDN cdn.example.test (HTTPS): 1.0 KB received, 1.0 KB/s\n"
              "Peer [::1]:6881 (qBittorrent 4.6): 512 B received, 1.0 KB/s");

    TransferSnapshot missing;
    missing.available = false;
    missing.downloaded = 2048;
    missing.download_rate = 1024;
    EXPECT_EQ(sharing_report(missing, 2).status,
              "Peer sharing unavailable in this build; downloads use CDN.\nCDN: 2.0 KB (1.0 KB/s)");
}

}  // namespace
}  // namespace kestrane
