// The update policy's truth tables and the derivation of every control from the window's state.
#include <gtest/gtest.h>

#include <bitset>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/file_util.h"
#include "base/sha256.h"
#include "game/game_launch.h"
#include "net/http_client.h"
#include "patcher/callbacks.h"
#include "patcher/manifest.h"
#include "presentation/controls_view.h"
#include "presentation/failure_cause.h"
#include "presentation/flow_texts.h"
#include "presentation/sharing_report.h"
#include "presentation/transfer_estimate.h"
#include "presentation/update_policy.h"

namespace kestrane {
namespace {

// Walks the full truth table by reading four flags out of one counter: bit 0 is session, bit 1
// installed, bit 2 running, bit 3 current. Only 11, printed as 1011, expects true (1 + 2 + 8). A
// failure prints the same bits with current on the left and session on the right.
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

// Uses the same bit walk with different meanings: installed is bit 0, and the other three bits are
// things that must not be running. A periodic check is therefore expected for 0000 and 0001, while
// the automatic update is expected for 0001 alone.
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
    // Pins the interval to one minute, so a change to the constant has to be made here as well.
    EXPECT_EQ(AUTO_UPDATE_INTERVAL_MS, 60000);
}

// The one rule of when each job may start, over the states that tell the kinds apart.
TEST(UpdatePolicy, EachJobStartsOnlyWhenItsConditionsHold) {
    // The fields not named here (closing, held and the three running flags) keep their defaults,
    // and the "idle" row expects those defaults to block no job. Adding a condition to
    // JobConditions whose default blocks a job would break that row first.
    const JobConditions idle{.launcher_current = true,
                             .game_current = true,
                             .game_installed = true,
                             .auto_update = true};
    // Works on a copy, so idle stays the common starting point and each row differs from it by the
    // one field its lambda sets. A wrong answer then points to a single condition.
    auto with = [&](auto change) {
        JobConditions c = idle;
        change(c);
        return c;
    };
    using K = JobKind;
    // This list is written by hand and drives the inner loop below, so a kind added to JobKind is
    // tested only once it is added here too.
    const std::vector<K> all = {K::launcher_check, K::game_check, K::game_update,
                                K::automatic_update, K::launch};
    // The allowed list is exhaustive: a kind from all that is missing in it is expected to be
    // refused, not ignored.
    struct Case {
        const char* name;
        JobConditions conditions;
        std::vector<K> allowed;
    };
    // The rows show which condition blocks which job. A stale launcher leaves just the two checks,
    // a stale game takes away launch, and switching auto update off takes away automatic_update
    // alone. A missing installation also blocks only automatic_update, so job_may_start still
    // allows launch there; it is play_enabled_for_state that asks for an installed game.
    const std::vector<Case> cases = {
        {"idle", idle, all},
        {"closing", with([](auto& c) { c.closing = true; }), {}},
        {"held by the folder dialog", with([](auto& c) { c.held = true; }), {}},
        {"a game job runs", with([](auto& c) { c.game_job_running = true; }), {}},
        {"a launcher job runs", with([](auto& c) { c.launcher_job_running = true; }), {}},
        {"the game runs", with([](auto& c) { c.game_running = true; }), {K::launcher_check}},
        {"launcher not current",
         with([](auto& c) { c.launcher_current = false; }),
         {K::launcher_check, K::game_check}},
        {"game not current",
         with([](auto& c) { c.game_current = false; }),
         {K::launcher_check, K::game_check, K::game_update, K::automatic_update}},
        {"game not installed",
         with([](auto& c) { c.game_installed = false; }),
         {K::launcher_check, K::game_check, K::game_update, K::launch}},
        {"auto update off",
         with([](auto& c) { c.auto_update = false; }),
         {K::launcher_check, K::game_check, K::game_update, K::launch}},
    };
    for (const Case& c : cases) {
        for (const K kind : all) {
            // Turns membership in the list into the expected boolean, so each row tests refusals
            // as well as permissions. With five kinds, the "game runs" row makes one positive and
            // four negative checks.
            const bool allowed =
                std::find(c.allowed.begin(), c.allowed.end(), kind) != c.allowed.end();
            EXPECT_EQ(job_may_start(kind, c.conditions), allowed)
                << c.name << ", kind " << static_cast<int>(kind);
        }
    }
}

using G = GameFreshness;
using L = LauncherFreshness;

// One state of the window and what must be derived from it. The tooltips and the busy flag have no
// column because the loop below works them out from the other columns or compares them with a
// fixed text.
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

// Sets just the four facts that each row has to choose. The job flags, the running flag and both
// release names keep the defaults of WindowFacts, and the with_ helpers below change them where a
// row needs it.
WindowFacts facts(bool signed_in, bool installed, G game, L launcher) {
    WindowFacts f;
    f.signed_in = signed_in;
    f.game_installed = installed;
    f.game = game;
    f.launcher = launcher;
    return f;
}
// Like the other with_ helpers, takes the facts by value and returns the changed copy, so calls
// can be nested. The check_only flag matters to two controls: true expects "CHECKING" with the
// folder button still usable, false expects "UPDATING" with the folder button locked.
WindowFacts with_game_job(WindowFacts f, bool check_only) {
    f.game_job_running = true;
    f.game_check_only = check_only;
    return f;
}
// Sets the job flag and nothing else. The launcher's freshness is a separate fact, so rows that
// describe a running check also pass L::checking to facts themselves.
WindowFacts with_launcher_job(WindowFacts f) {
    f.launcher_job_running = true;
    return f;
}
WindowFacts with_game_running(WindowFacts f) {
    f.game_running = true;
    return f;
}
// An empty installed means that the installed release is not known; the status line then leaves
// out the bracketed part. The strings are moved because the parameters are already copies owned by
// this function.
WindowFacts with_releases(WindowFacts f, std::string offered,
                          std::optional<std::string> installed) {
    f.offered_release = std::move(offered);
    f.installed_release = std::move(installed);
    return f;
}

// Each row runs through derive_controls once and every resulting field is compared. The four
// booleans in a row stand for play, folder, launcher update and channel, in that order, which is
// easy to mix up when adding a row.
TEST(ControlsView, DerivesButtonControlsAndStatusFromTheState) {
    // Several rows pin which fact wins when more than one applies. For the button text a running
    // game beats a launcher job, so both together give "GAME\nRUNNING". For the status line the
    // launcher job wins in that same state. "RETRY\nCHECK" is clickable even when signed out,
    // because a retry needs no session, whereas "START\nGAME" needs a session and an installed
    // game.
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
        {"required, with the releases known",
         with_releases(facts(true, true, G::required, L::current), "1.1.0", "1.0.0"),
         "UPDATE\nGAME", true, true, true, true,
         "Update required for Kestrane.\nUpdate 1.1.0 available (installed: 1.0.0)."},
        {"required, installed release unknown",
         with_releases(facts(false, false, G::required, L::current), "1.1.0", std::nullopt),
         "UPDATE\nGAME", true, true, true, true,
         "Update required for Kestrane.\nUpdate 1.1.0 available."},
        {"current, with the releases known",
         with_releases(facts(true, true, G::current, L::current), "1.1.0", "1.1.0"), "START\nGAME",
         true, true, true, true, "Ready to play Kestrane."},
    };
    for (const Row& row : rows) {
        // Adds the row's name to any failure in this pass; without it the messages would not tell
        // which of the rows went wrong.
        SCOPED_TRACE(row.name);
        const ControlsView view = derive_controls(row.facts);
        EXPECT_EQ(view.play_text, row.play_text);
        EXPECT_EQ(view.play_enabled, row.play_enabled);
        // The tooltip is the same in every row, including those where the button is enabled.
        EXPECT_EQ(view.play_tooltip, "Update checks must succeed before the game can start.");
        EXPECT_EQ(view.folder_enabled, row.folder_enabled);
        // The folder tooltip must follow the folder button and not the busy flag. During a
        // check-only game job the window is busy, yet the folder may still be chosen and its
        // tooltip has to say so.
        EXPECT_EQ(view.folder_tooltip,
                  row.folder_enabled
                      ? "Choose where game files are stored, or select an existing installation."
                      : "Finish the update or close the game before changing its folder.");
        EXPECT_EQ(view.launcher_update_enabled, row.launcher_update_enabled);
        EXPECT_EQ(view.channel_enabled, row.channel_enabled);
        // Busy is expected to be the exact opposite of the channel selector being usable. A
        // running game therefore counts as busy too, although the launcher update button stays
        // enabled in that state.
        EXPECT_EQ(view.busy, !row.channel_enabled);
        // The null case has to be split off first, because comparing a string with a null
        // character pointer is undefined. A null expectation also means more than an empty text:
        // the optional itself must hold nothing.
        if (row.status == nullptr) {
            EXPECT_FALSE(view.status.has_value());
        } else {
            // An absent status turns into "(none)", so a missing line shows up as a readable
            // mismatch and not as an exception from an empty optional.
            EXPECT_EQ(view.status.value_or("(none)"), row.status);
        }
    }
}

// The second argument changes the meaning of an idle snapshot: 0 gives the "no files" line, while
// an empty optional gives the full report with zeros. Activity in the snapshot overrides a 0, and
// available being false overrides a count of 2.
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
    // Together with "dev" above, this shows that the channel name is put into one form whatever
    // its case: "dev" is shown as "Dev" and "PROD" as "Prod".
    busy.channel = "PROD";
    busy.seeds = 3;
    busy.checking = 1;
    busy.downloads = 2;
    busy.peer_connections = 4;
    busy.errors = 1;
    busy.cdn_connections = 1;
    // The status line scales by 1024 and the details keep the plain count. So 1536 appears as 1.5
    // KB in one and as 1536 in the other, and 3 * 1048576 as 3.0 MB and 3145728. Values under
    // 1024, such as the upload rate of 512, are shown in bytes without a decimal.
    busy.downloaded = 1536;
    busy.uploaded = 3 * 1048576;
    busy.download_rate = 2048;
    busy.upload_rate = 512;
    busy.cdn_rate = 1024;
    busy.peer_rate = 1024;
    busy.tracker_replies = 7;
    // The last two values of a source are the bytes received and then the rate. They are equal in
    // the first entry, so it is the second, with 512 and 1024, that would catch the two being
    // swapped.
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

    // Without peer sharing the totals are reported as CDN traffic. The CDN line takes downloaded
    // and download_rate, since cdn_rate is not set here and the expected text still shows 1.0
    // KB/s.
    TransferSnapshot missing;
    missing.available = false;
    missing.downloaded = 2048;
    missing.download_rate = 1024;
    EXPECT_EQ(sharing_report(missing, 2).status,
              "Peer sharing unavailable in this build; downloads use CDN.\nCDN: 2.0 KB (1.0 KB/s)");
}

// Each failure the engines raise, sorted by its type and told in the player's words: the
// server by its host only (never a path, query or credentials), the folder by its path.
TEST(FailureCause, EveryKindOfFailureHasItsOwnPlainLine) {
    // The address of the manifest that a job starts from. classify_failure gets it beside the
    // error so it can tell a 404 on the manifest, meaning no release, from a 404 on another
    // address, meaning a file is missing. The port is part of the expected host text.
    const std::string root = "https://dist.example.test:8443/api/patcher/dev/latest/manifest.json";
    const std::string file = "https://cdn.example.test/files/a.pak?token=secret";
    // Builds an HttpError wrapped in a general runtime_error. The second throw has to happen
    // inside the catch block, because std::throw_with_nested stores the exception being handled at
    // that moment. The classification must look through the wrapper, otherwise this case would end
    // as "The launcher log has the details."
    auto nested_http = [&] {
        try {
            throw HttpError("Couldn't connect", 0, file, HttpError::Reason::unreachable);
        } catch (...) {
            try {
                std::throw_with_nested(std::runtime_error("P2P unavailable: no peers"));
            } catch (const std::exception& outer) {
                return FailureCause(classify_failure(outer, root));
            }
        }
        return FailureCause{};
    };
    // Uses a real parser error, so the type is the one the JSON library throws. It must lead to
    // the same text as ManifestError: to the player, broken JSON and a wrong structure are both an
    // unusable release.
    auto parse_error = [&] {
        try {
            const auto parsed = nlohmann::json::parse("{not json");
            (void)parsed;
        } catch (const std::exception& error) {
            return classify_failure(error, root);
        }
        return FailureCause{};
    };
    // The cause is already classified while the table is being built; the loop then tests only the
    // step from cause to text. A failing row can therefore come from either of the two functions.
    struct Case {
        const char* name;
        FailureCause cause;
        std::string game_text;
    };
    // Connection failures carry status 0 and a reason, while answers from the server carry the
    // HTTP status. The manifest address with "?x=1" added still counts as the manifest, so the
    // query plays no part in that comparison. File system errors name "/g/x", but the text must
    // show the folder of the subject. A cancelled transfer gives an empty text, since it is no
    // failure to explain.
    const Case cases[] = {
        {"no connection",
         classify_failure(
             HttpError("Couldn't connect to server", 0, root, HttpError::Reason::unreachable),
             root),
         "The update server dist.example.test:8443 cannot be reached."},
        {"stopped answering",
         classify_failure(HttpError("No data", 0, file, HttpError::Reason::timed_out), root),
         "The update server cdn.example.test stopped answering."},
        {"broke off",
         classify_failure(HttpError("Recv failure", 0, file, HttpError::Reason::broken_off), root),
         "The connection to the update server cdn.example.test broke off."},
        {"certificate",
         classify_failure(HttpError("SSL", 0, root, HttpError::Reason::untrusted), root),
         "The update server dist.example.test:8443 could not prove that it is genuine (its "
         "certificate was refused)."},
        {"channel without a release", classify_failure(HttpError("404", 404, root + "?x=1"), root),
         "The Prod channel has no release yet."},
        {"file missing", classify_failure(HttpError("404", 404, file), root),
         "The update server cdn.example.test is missing a file of this release."},
        {"server error", classify_failure(HttpError("503", 503, root), root),
         "The update server dist.example.test:8443 answered with an error (HTTP 503)."},
        {"unreadable manifest",
         classify_failure(ManifestError("Manifest is not a JSON object"), root),
         "The update server dist.example.test:8443 published a release this launcher cannot use."},
        {"not JSON", parse_error(),
         "The update server dist.example.test:8443 published a release this launcher cannot use."},
        {"digest", classify_failure(VerificationError("Hash mismatch for a.pak"), root),
         "A downloaded file did not match its release: it will be fetched again."},
        {"disk full",
         classify_failure(FileSystemError(std::error_code(ENOSPC, std::generic_category()), "/g/x"),
                          root),
         "The disk holding /games/Vantrel is full."},
        {"read-only",
         classify_failure(FileSystemError(std::error_code(EROFS, std::generic_category()), "/g/x"),
                          root),
         "You cannot write to /games/Vantrel."},
        {"refused",
         classify_failure(FileSystemError(std::error_code(EACCES, std::generic_category()), "/g/x"),
                          root),
         "You cannot write to /games/Vantrel."},
        {"another run", classify_failure(InstallFolderBusy("Another launcher ..."), root),
         "Another launcher is updating the game in /games/Vantrel."},
        {"no room before the update",
         classify_failure(NotEnoughSpace("Not enough free space in /games/Vantrel: 2.0 GB "
                                         "needed, 1.0 GB free."),
                          root),
         "Not enough free space in /games/Vantrel: 2.0 GB needed, 1.0 GB free."},
        {"cancelled", classify_failure(P2PCancelled(), root), ""},
        {"the cause inside a wrapper", nested_http(),
         "The update server cdn.example.test cannot be reached."},
        {"anything else", classify_failure(std::runtime_error("odd"), root),
         "The launcher log has the details."},
    };
    // The first field chooses between launcher and game wording; the channel and the folder fill
    // the game texts. The same cause can thus be told in two ways, as the checks after the loop
    // show.
    const FailureSubject game{false, "Prod", "/games/Vantrel"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = failure_cause_text(c.cause, game);
        EXPECT_EQ(text, c.game_text);
        // Checked for each row, not just those built from the file address, so no text may carry
        // over the query or the path even when its expected wording is changed later.
        EXPECT_EQ(text.find("token"), std::string::npos);
        EXPECT_EQ(text.find("/files/"), std::string::npos);
    }
    // A launcher job speaks of the launcher.
    const FailureSubject launcher{true, "", ""};
    // The same 404 on the start address that gives "The Prod channel has no release yet." for a
    // game job. The launcher subject has an empty channel and folder, so its text has to rest on
    // the host instead.
    EXPECT_EQ(failure_cause_text(classify_failure(HttpError("404", 404, root), root), launcher),
              "No launcher release is published on dist.example.test:8443 yet.");
    EXPECT_EQ(failure_cause_text(classify_failure(VerificationError("x"), root), launcher),
              "The downloaded launcher did not match its release: it will be fetched again.");
}

// The errors are built by hand with "/x" as their path, and the expected texts name the folder
// argument instead. A message about a path the player never chose would be of no help.
TEST(FailureCause, FolderErrorsSayWhatIsTrueAndWhatToDo) {
    auto fs_error = [](int code) {
        return FileSystemError(std::error_code(code, std::generic_category()), "/x");
    };
    const std::filesystem::path folder = "/proc";
    // On Linux, creating something under /proc fails with ENOENT although /proc itself exists.
    // That is why this code is told as missing write access and not as a missing folder.
    EXPECT_EQ(folder_error_text(fs_error(ENOENT), folder),
              "You cannot write to /proc. Choose another folder.");
    EXPECT_EQ(folder_error_text(fs_error(EPERM), folder),
              "You cannot write to /proc. Choose another folder.");
    EXPECT_EQ(folder_error_text(fs_error(EROFS), folder),
              "You cannot write to /proc. Choose another folder.");
    EXPECT_EQ(folder_error_text(fs_error(ENOSPC), folder),
              "The disk holding /proc is full. Choose another folder.");
    EXPECT_EQ(folder_error_text(fs_error(ENOTDIR), folder),
              "/proc is a file, not a folder. Choose another folder.");
    // Not about the file system: the message as it is.
    EXPECT_EQ(folder_error_text(std::invalid_argument("Choose an absolute folder path."), folder),
              "Choose an absolute folder path.");
}

TEST(FlowTexts, CountsReleasesAndTheGamesEnd) {
    // Only exactly one takes the singular; zero takes the plural. The "s" goes at the end of the
    // whole phrase, so "game file" becomes "game files".
    EXPECT_EQ(count_text(1, "file"), "1 file");
    EXPECT_EQ(count_text(0, "file"), "0 files");
    EXPECT_EQ(count_text(2, "game file"), "2 game files");
    EXPECT_EQ(release_offer_text("1.1.0", "1.0.0"), "Update 1.1.0 available (installed: 1.0.0).");
    EXPECT_EQ(release_offer_text("1.1.0", std::nullopt), "Update 1.1.0 available.");
    // Offering the release that is already installed means that files differ from it, so the text
    // speaks of repair and not of an update.
    EXPECT_EQ(release_offer_text("1.1.0", "1.1.0"), "Release 1.1.0 has files to repair.");
    EXPECT_EQ(game_closed_text(0), "Game closed. Exit code 0.");
    EXPECT_EQ(game_closed_text(3), "Game closed. Exit code 3.");
    // A negative code stands for the signal that ended the game, shown without its sign: -9
    // becomes signal 9. The unknown code below is a special value that must leave out the second
    // sentence and not be printed as a number.
    EXPECT_EQ(game_closed_text(-9), "Game closed. Ended by signal 9.");
    EXPECT_EQ(game_closed_text(kUnknownExitCode), "Game closed.");
}

TEST(FlowTexts, ThePlanSaysWhatPatchesSave) {
    UpdatePlan plan;
    plan.files_checked = 9;
    plan.files_skipped = 1;
    plan.bytes_skipped = 10;
    // Keeps the plan's totals in step with its files, as the texts read both. A negative patch
    // means that there is none, and the full size then counts in both totals; a patch of 0 bytes
    // would still count as a patch.
    auto add = [&plan](const std::string& path, std::int64_t size, std::int64_t patch) {
        ManifestFile file;
        file.path = path;
        file.size = size;
        if (patch >= 0) file.patch_to_use = FilePatch{"a", "https://x/p", patch, "b"};
        plan.files.push_back(file);
        plan.bytes_to_download += size;
        plan.bytes_with_patches += patch >= 0 ? patch : size;
    };
    add("Vantrel.sh", 1024, -1);
    // The LL suffix is needed because 4 << 30 does not fit a 32-bit int. The totals become 4 GB +
    // 1 KB in full and 40 MB + 1 KB with patches. The saving of 4056 MB is about 3.96 GB, which
    // rounds to the 4.0 GB in the expected line.
    add("Content/Core.pak", 4LL << 30, 40 << 20);
    EXPECT_EQ(plan_summary_text(plan),
              "Update plan: 1/9 files already current (10 B), 2 files to download (4.0 GB; "
              "40.0 MB with patches).");
    EXPECT_EQ(patch_plan_lines(plan),
              std::vector<std::string>{"Patch for Content/Core.pak: 40.0 MB instead of 4.0 GB "
                                       "(saves 4.0 GB)."});
    // Raises the number of patched files to seven. Five get a line of their own, Core.pak and
    // Maps/0 to Maps/3, and the sixth line sums up the remaining two.
    for (int i = 0; i < 6; ++i) add("Maps/" + std::to_string(i) + ".pak", 2 << 20, 1024);
    const auto lines = patch_plan_lines(plan);
    // An assertion that stops the test, because the next lines index up to lines[5] and would read
    // past the end of a shorter list.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], "Patch for Maps/3.pak: 1.0 KB instead of 2.0 MB (saves 2.0 MB).");
    EXPECT_EQ(lines[5], "… and patches for 2 more files.");
    // Without patches the line is the one it always was.
    plan.files.resize(1);
    // Shrinking the list does not touch the totals, so they are set by hand to match the one file
    // left, Vantrel.sh with 1024 bytes. With no patch left, the part "with patches" has to
    // disappear.
    plan.bytes_to_download = plan.bytes_with_patches = 1024;
    EXPECT_EQ(plan_summary_text(plan),
              "Update plan: 1/9 files already current (10 B), 1 file to download (1.0 KB).");
    EXPECT_TRUE(patch_plan_lines(plan).empty());

    UpdateResult result;
    EXPECT_EQ(patched_files_text(result), std::nullopt);
    result.patched_files = 1;
    // 131715 / 1024 is 128.63, shown as 128.6 KB. The case of three files below gives 395145 /
    // 1024 = 385.88, shown as 385.9, while three times the rounded 128.6 would be 385.8; the sum
    // has to be made in bytes and rounded last.
    result.patch_bytes = 131715;
    result.patched_file_bytes = 6 << 20;
    EXPECT_EQ(patched_files_text(result), "Of these, 1 file (6.0 MB) came as a 128.6 KB patch.");
    result.patched_files = 3;
    result.patch_bytes = 3 * 131715;
    result.patched_file_bytes = 18 << 20;
    EXPECT_EQ(patched_files_text(result),
              "Of these, 3 files (18.0 MB) came as 385.9 KB of patches.");
}

TEST(FlowTexts, Verification) {
    const std::int64_t GB = 1024LL * 1024 * 1024;
    // Multiplying before dividing keeps 12.3 GB in whole numbers. 12.3 of 50 is 24.6 percent and
    // the bar must show 24, so the share is cut off and not rounded up.
    const BarView quarter = verification_bar_view(GB * 123 / 10, GB * 50);
    EXPECT_FALSE(quarter.busy);
    EXPECT_EQ(quarter.value, 24);
    EXPECT_EQ(quarter.text, "Verifying game files \u2014 12.3 GB / 50.0 GB \u2014 24 %");
    // With a total of 0 there is no share to work out, so the bar only shows that it is busy.
    EXPECT_TRUE(verification_bar_view(0, 0).busy);
    UpdateResult result;
    result.files_checked = 3;
    EXPECT_EQ(verification_result_text(result), "Verified 3 game files: all match.");
    // A verification that downloaded something counts those files as repaired, with their size
    // taken from bytes_to_download; with no downloads the text says that all match.
    result.files_downloaded = 1;
    result.bytes_to_download = 2 * 1024 * 1024;
    EXPECT_EQ(verification_result_text(result), "Verified 3 game files: 1 file repaired (2.0 MB).");
}

}  // namespace
}  // namespace kestrane

namespace kestrane {
namespace {

// Feeds made-up times in seconds with running byte counts, so the result does not depend on the
// clock. The calls build on one another, and each stage starts from the speed the one before it
// left behind.
TEST(TransferEstimate, SmoothsTheSpeedAndFollowsAChange) {
    constexpr std::int64_t MB = 1024 * 1024;
    const std::int64_t total = 600 * MB;
    TransferEstimate estimate;
    estimate.add(0, 0, total);
    estimate.add(1, 1 * MB, total);
    EXPECT_EQ(estimate.suffix(), "") << "no figure before two seconds of samples";
    // Bursts: 3 MB, then nothing, alternating every half second: 3 MB/s on average.
    std::int64_t done = 1 * MB;
    // Twenty steps of half a second with 3 MB in every second one give 30 MB in 10 seconds. The
    // wide tolerance of 1.2 MB/s allows for the smoothed figure still swinging with the bursts.
    double now = 1;
    for (int i = 0; i < 20; ++i) {
        now += 0.5;
        done += (i % 2 == 0) ? 3 * MB : 0;
        estimate.add(now, done, total);
        // Reports in between move the count but take no sample.
        estimate.add(now + 0.1, done, total);
    }
    // Must stop the test when there is no rate, because the lines below dereference the optional
    // and that is undefined when it is empty.
    ASSERT_TRUE(estimate.rate());
    EXPECT_NEAR(*estimate.rate(), 3.0 * MB, 1.2 * MB) << "bursts are smoothed";
    // A lasting change is followed within a few time constants.
    for (int i = 0; i < 40; ++i) {
        // Half a megabyte every half second for 20 seconds is 1 MB/s, so little may remain of the
        // earlier 3 MB/s. The count ends at 51 MB, which leaves 549 MB, or about 549 seconds, give
        // or take 30.
        now += 0.5;
        done += MB / 2;
        estimate.add(now, done, total);
    }
    EXPECT_NEAR(*estimate.rate(), 1.0 * MB, 0.05 * MB);
    EXPECT_NEAR(*estimate.seconds_left(), static_cast<double>(total - done) / MB, 30);
    // A count that goes down (a file restarting over HTTPS) is no negative speed.
    estimate.add(now + 1, done - 50 * MB, total);
    // The count falls from 51 MB to 1 MB and then grows to 2 MB a second later. Taken literally,
    // the fall would be a speed of -50 MB/s and would ruin the average. With 598 MB left and more
    // than 0.5 MB/s, the time stays below 20 minutes, hence the ending "min left".
    estimate.add(now + 2, done - 49 * MB, total);
    EXPECT_GT(*estimate.rate(), 0.5 * MB);
    EXPECT_TRUE(estimate.suffix().starts_with(" \u2014 "));
    EXPECT_TRUE(estimate.suffix().ends_with(" min left"));
    // After a reset the old speed must be gone, so that a new transfer does not begin with the
    // figure of the last one.
    estimate.reset();
    EXPECT_FALSE(estimate.rate());
}

TEST(TransferEstimate, TimeLeftIsRoundedUp) {
    // Up to a minute the time goes up in steps of five seconds, with 5 as the least: 41 gives 45,
    // and 56 reaches 60 and turns into 1 min. Beyond that it goes up to whole minutes, so 3541
    // seconds become 60 minutes and are written as 1 h 00 min. The minutes after an hour always
    // take two digits, as in 3 h 05 min.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "5 s left"},
        {0.2, "5 s left"},
        {41, "45 s left"},
        {56, "1 min left"},
        {60, "1 min left"},
        {61, "2 min left"},
        {59 * 60 + 1, "1 h 00 min left"},
        {3 * 3600 + 5 * 60, "3 h 05 min left"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(time_left_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace kestrane
