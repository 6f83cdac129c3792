// Shows the launcher window in a chosen state for screenshots (scripts/screenshots.sh): the
// real MainWindow with its state fields set by hand and no jobs started. Not part of the launcher.
//   window_preview STATE   with STATE one of: checking, update, ready, ready-hover,
//   ready-pressed, ready-focus, signed-out, updating, running, launcher-update, retry, message,
//   failure-cause, settings-updating, install-folder, folder-error, settings, verifying, no-room,
//   lagging-cache
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "auth/credential_store.h"
#include "gui/install_directory.h"
#include "gui/main_window.h"
#include "gui/p2p_settings.h"
#include "platform/folders.h"

namespace {

using namespace kestrane;

// The preview signs nobody in and stores nothing.
class NoStore final : public CredentialStore {
  public:
    std::optional<std::string> read(const std::string&, const std::string&) override { return {}; }
    void write(const std::string&, const std::string&, const std::string&) override {}
    void remove(const std::string&, const std::string&) override {}
};

// poll() never yields an exit code, so once the controller adopts this object in the "running"
// state, the game never appears to end.
class FakeGame final : public PollableProcess {
  public:
    std::optional<int> poll() override { return std::nullopt; }
};

}  // namespace

// The steps build on one another: settings, window, staged state, sample events and log lines,
// then show(). Whatever needs a window already on screen is queued with QTimer and runs only once
// exec() starts the event loop at the end.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // A name that no branch below knows is not rejected: it gives a signed-out window with the
    // game up to date, which is how "signed-out" gets its look.
    const std::string state = argc > 1 ? argv[1] : "checking";
    // One folder for every run: the screenshot script ends the preview with a signal, which
    // would leave a folder of each run's own behind.
    const std::filesystem::path home = platform::temp_dir() / "kestrane-preview";
    // Static for two reasons: the window is given a pointer to it, so it must outlive the window,
    // and the "folder-error" lambda uses it without capturing it, which the language allows only
    // for a variable that is not local to the stack.
    static Config config = Config::load(home / "settings.json");
    config.install_dir = home / "game";
    config.p2p_enabled = false;
    config.firebase_api_key = "preview";
    config.dev_bearer_token = "preview";
    // Must come before the write below, because std::ofstream creates a file but not the folders
    // leading to it.
    std::filesystem::create_directories(config.install_dir);
    if (state != "update" && state != "signed-out-empty") {
        std::ofstream(config.install_dir / platform_game_executable_name()).put('\n');
    }

    MainWindowServices services;
    services.config = &config;
    services.credential_store = std::make_shared<NoStore>();
    // The services are moved from here, so set every field above this line. The controller
    // reference taken next belongs to the window and is valid only as long as the window is.
    MainWindow window(std::move(services));
    JobController& jobs = window.jobs();

    // rfind with position 0 is a prefix test: "ready", "ready-hover", "ready-pressed" and
    // "ready-focus" all pass, while "retry" does not. A new state is signed out unless it is added
    // here or starts with "ready".
    const bool signed_in = state.rfind("ready", 0) == 0 || state == "running" ||
                           state == "failure-cause" || state == "updating" ||
                           state == "launcher-update" || state == "verifying" ||
                           state == "no-room" || state == "lagging-cache" || state == "preloaded";
    if (signed_in) {
        window.set_session(AuthSession{"id", "", INFINITY, "pilot@kestrane.test", std::nullopt});
    }
    // Staged, the controller runs nothing: not even the start-up checks.
    JobController::StagedState staged;
    // The base for every state. A branch below changes just the fields that differ, so "ready",
    // "running", "settings" and the others without a branch keep an up-to-date game and no job.
    staged.game = GameFreshness::current;
    if (state == "checking") {
        staged.game = GameFreshness::unknown;
        staged.launcher = LauncherFreshness::checking;
        staged.launcher_job = true;
    } else if (state == "update") {
        staged.game = GameFreshness::required;
        staged.offered_release = "1.1.0";
        staged.installed_release = "1.0.0";
    } else if (state == "updating" || state == "settings-updating") {
        staged.game = GameFreshness::unknown;
        staged.game_job = true;
    } else if (state == "verifying") {
        staged.game = GameFreshness::unknown;
        staged.game_job = true;
        staged.verifying = true;
    } else if (state == "no-room" || state == "failure-cause") {
        // Both states stage the same failure. What tells them apart is the log lines and the
        // message box chosen further down.
        staged.game = GameFreshness::failed;
    } else if (state == "launcher-update") {
        staged.launcher = LauncherFreshness::required;
    } else if (state == "retry") {
        staged.game = GameFreshness::unknown;
        staged.launcher = LauncherFreshness::failed;
    }
    // Handed over once the chain above has settled every field, and before the sample events
    // below, which are meant to arrive on top of the staged state.
    jobs.stage(staged);
    if (state == "running") jobs.adopt_game(std::make_unique<FakeGame>());
    if (state == "launcher-update") window.widgets().launcher_update_btn->setText("Install Update");
    if (state == "updating" || state == "settings-updating") {
        window.widgets().overall_progress_bar->show();
        window.widgets().download_status->setText("Download speed: 18.2 MB/s");
        window.widgets().download_status->show();
        // Each size is taken as 100 MiB, so the number is both the percentage and the MiB done: 71
        // becomes 74448896 of 104857600 bytes. The row with 0 is passed a total of 0 as well,
        // showing a file whose size is not reported.
        const std::pair<const char*, qint64> files[] = {{"Content/Paks/Vantrel-Core.pak", 71},
                                                        {"Content/Paks/Vantrel-Maps.pak", 38},
                                                        {"Content/Movies/Intro.bk2", 100},
                                                        {"Binaries/Vantrel.sh", 0}};
        for (const auto& [path, percent] : files) {
            window.show_file_progress(path, percent * 1048576, percent == 0 ? 0 : 100 * 1048576);
        }
        // Three seconds of earlier reports at 18.2 MB/s, so that the bar shows its estimate.
        const double now = JobController::steady_seconds();
        // Counts down so that the samples go in oldest first: 376.4 MiB three seconds ago, then
        // 394.6 and 412.8. The event below continues the line at 431 MiB, which leaves 593 MiB, or
        // about 33 seconds at this rate.
        for (int second = 3; second >= 1; --second) {
            jobs.overall_estimate().add(
                now - second, 431 * 1048576LL - static_cast<qint64>(second * 18.2 * 1048576),
                1024 * 1048576LL);
        }
        UpdateEvent progress;
        progress.phase = UpdatePhase::progress;
        // Path and figures match the first row of the table above, 71 of 100 MiB. Change them
        // together, or the event contradicts the row already shown.
        progress.path = "Content/Paks/Vantrel-Core.pak";
        progress.done = 71 * 1048576;
        progress.total = 100 * 1048576;
        progress.overall = OverallProgress{431 * 1048576LL, 1024 * 1048576LL, 3, 9, 0};
        jobs.on_game_event(progress);
        UpdateEvent started;
        started.phase = UpdatePhase::file_started;
        started.path = "Content/Paks/Vantrel-Core.pak";
        started.text = "Downloading Content/Paks/Vantrel-Core.pak";
        jobs.on_game_event(started);
    } else if (state == "verifying") {
        window.widgets().overall_progress_bar->show();
        // The LL suffix makes the arithmetic 64-bit from the start; 50 GiB is 53687091200 bytes,
        // far beyond a 32-bit int.
        const qint64 gib = 1024LL * 1048576;
        const qint64 total = 50 * gib;
        // Multiplies before dividing, since 246 / 1000 in integers is 0. The result is 24.6 %, or
        // 13207024435 bytes.
        const qint64 done = total * 246 / 1000;
        const double now = JobController::steady_seconds();
        // Oldest sample first again, at 1900 MiB a second. About 12.3 GiB are done, so even the
        // sample from three seconds ago stays positive, and the remaining 37.7 GiB come to roughly
        // 20 seconds.
        for (int second = 3; second >= 1; --second) {
            jobs.verification_estimate().add(now - second, done - second * 1900 * 1048576LL, total);
        }
        UpdateEvent hashing;
        hashing.phase = UpdatePhase::hashing;
        hashing.done = done;
        hashing.total = total;
        jobs.on_game_event(hashing);
    }
    for (int i = 1; i <= 6; ++i) {
        // One arg() call fills both %1 places, so step 3 reads "[12:03:00] Step 3". The fixed 0
        // before the minute suits single digits only, so the loop must stay below 10.
        window.append_update_log(QString("[12:0%1:00] Step %1 of the update log... [OK]").arg(i));
    }
    if (state == "updating") {
        window.append_update_log("Downloaded Vantrel-Sounds.pak.");
        window.append_update_log("Downloaded Vantrel-Ui.pak.");
    }
    if (state == "verifying") window.append_update_log("Verifying game files... [START]");
    if (state == "no-room") {
        window.append_update_log("Game update failed. Please try again.");
        // The same figures appear in this state's message box further down; edit both so that the
        // log and the box agree.
        window.append_update_log(
            "Not enough free space in /home/pilot/Games/Vantrel: 48.2 GB "
            "needed, 31.7 GB free.");
    }
    if (state == "failure-cause") {
        window.append_update_log("Game update failed. Please try again.");
        window.append_update_log("The update server patch.kestrane.test cannot be reached.");
    }
    if (state == "preloaded") {
        // The channel's next release, published ahead, held beside the installed one.
        PreloadResult held;
        held.release = "1.2.0";
        held.live_at = "2027-01-20T18:00:00Z";
        held.files = 12;
        // GB means 1024 to the power of 3 here: 2.1 times 1073741824 gives this count.
        held.bytes = 2254857830;  // 2.1 GB
        held.fetched_files = 12;
        jobs.on_preload_finished(held);
    }
    if (state == "lagging-cache") {
        // A check whose answer came from a cache node still serving 1.1.0 after 1.2.0, with
        // 1.2.0 installed: what the engine hands the window then.
        UpdateEvent signature;
        signature.phase = UpdatePhase::signature;
        signature.text =
            "Signed release 1.2.0: key 6fdeb01caf2d5468, sequence 14, valid until 2027-03-15.";
        jobs.on_game_event(signature);
        auto remembered = std::make_shared<Manifest>();
        remembered->release_version = "1.2.0";
        remembered->stale_notice =
            "The update server offered an older release than 1.2.0; your game is up to date.";
        UpdateEvent plan;
        plan.phase = UpdatePhase::plan;
        plan.manifest = remembered;
        // A default-constructed plan lists no files, so the event says that nothing needs
        // downloading.
        plan.plan = std::make_shared<UpdatePlan>();
        jobs.on_game_event(plan);
    }
    // Runs after the session, the staged state and the events are all in place, and before show(),
    // so the window first appears with its sign-in controls already matching them.
    window.update_auth_ui();
    window.show();
    // Set after every other step that touches the window's state, so this text is the one left on
    // the label.
    if (state == "verifying") window.widgets().patch_status->setText("Verifying game files...");
    // "ready-hover" is "ready" with the pointer moved over the button by the screenshot script.
    if (state == "ready-pressed") {
        // setDown() only draws the button as pressed. It emits neither pressed() nor clicked(), so
        // no game start is triggered.
        window.widgets().play_btn->setDown(true);
    } else if (state == "ready-focus") {
        // As after Tab: the button has the keyboard focus and shows its ring.
        QTimer::singleShot(300, &window, [&window] {
            window.activateWindow();
            // Focus starts on the checkbox and the Tab key moves it on, so this relies on the play
            // button coming next in the tab order. sendEvent() delivers at once and takes no
            // ownership, which is why the event can live on the stack.
            window.widgets().auto_update_checkbox->setFocus();
            QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
            QApplication::sendEvent(window.widgets().auto_update_checkbox, &tab);
        });
    } else if (state == "failure-cause") {
        QTimer::singleShot(0, &window, [&window] {
            static QtWindowDialogs boxes;
            boxes.message(&window, WindowDialogs::Kind::critical, "Update failed",
                          "Could not finish the game update. Please try again.",
                          "The update server patch.kestrane.test cannot be reached.");
        });
    } else if (state == "no-room") {
        QTimer::singleShot(0, &window, [&window] {
            static QtWindowDialogs boxes;
            boxes.message(&window, WindowDialogs::Kind::critical, "Update failed",
                          "Could not finish the game update. Please try again.",
                          "Not enough free space in /home/pilot/Games/Vantrel: 48.2 GB needed, "
                          "31.7 GB free.");
        });
    } else if (state == "settings") {
        // The dialog with nothing running: every control usable.
        config.p2p_enabled = true;
        config.download_limit_kib = 4096;
        config.pause_sharing_while_playing = true;
        // Looked up by object name: if the timer is renamed, findChild() returns null and this
        // line dereferences it.
        window.findChild<QTimer*>("sharingFiguresTimer")->stop();
        QTimer::singleShot(0, &window, [&window] { window.on_settings(); });
        // The dialog must exist by the time this fires, hence the later timeout. It also fires if
        // on_settings() is still blocking in an event loop of its own.
        QTimer::singleShot(100, &window, [&window] {
            window.widgets().settings_dialog->set_sharing_status(
                "P2P Dev: 9 seeding, 0 checking, 0 downloading, 2 peer connections, 0 file errors\n"
                "Downloaded (CDN + peers): 0 B (0 B/s) | Shared: 3.1 MB (212.0 KB/s)\n"
                "CDN: 0 active (0 B/s) | Peers: 0 B/s",
                "Payload bytes shared: 3250585\nSuccessful tracker replies: 2");
        });
    } else if (state == "folder-error") {
        QTimer::singleShot(0, &window, [&window] {
            static QtWindowDialogs boxes;
            InstallDirectoryDialog dialog(config, &window, boxes);
            dialog.path_edit->setText("/proc");
            // Must be queued before exec(), which blocks until the dialog closes; the timer then
            // presses accept from inside that loop. On Linux /proc is a kernel file system where
            // no ordinary folder can be created, so the choice cannot work as an install folder.
            QTimer::singleShot(200, &dialog, [&dialog] { dialog.accept(); });
            dialog.exec();
        });
    } else if (state == "message") {
        // On the heap because open() returns at once and a local box would be destroyed with this
        // block. The window, as its parent, deletes it.
        auto* box = new QMessageBox(QMessageBox::Critical, "Update failed",
                                    "Could not finish the game update. Please try again.",
                                    QMessageBox::Ok, &window);
        box->open();
    } else if (state == "settings-updating") {
        // The dialog as it looks during an update: locked, with a busy transfer report.
        // The timer would put the sample report below back to the real one.
        window.findChild<QTimer*>("sharingFiguresTimer")->stop();
        QTimer::singleShot(0, &window, [&window] { window.on_settings(); });
        QTimer::singleShot(100, &window, [&window] {
            // The sample figures agree with each other: 431.0 MB is 451936256 bytes, 12.4 MB is
            // 13002342, and 11.0 from the CDN plus 7.2 from peers makes 18.2 MB/s.
            window.widgets().settings_dialog->set_sharing_status(
                "P2P Dev: 5 seeding, 0 checking, 2 downloading, 3 peer connections, 0 file errors\n"
                "Downloaded (CDN + peers): 431.0 MB (18.2 MB/s) | Shared: 12.4 MB (1.0 MB/s)\n"
                "CDN: 2 active (11.0 MB/s) | Peers: 7.2 MB/s",
                "Payload bytes downloaded (CDN + peers): 451936256\nPayload bytes shared: "
                "13002342\nSuccessful tracker replies: 4\nCounters reset on a new update, channel, "
                "game folder or sharing settings. Connections are counted per torrent.\nSource "
                "bytes "
                "below belong to the current connections; endpoints identify connections, not "
                "people.\nCDN patch.kestrane.test (HTTPS): 211.0 MB received, 6.1 MB/s\nPeer "
                "127.0.0.1:6881 (libtorrent/2.0.8.0): 96.4 MB received, 4.0 MB/s");
        });
    } else if (state == "install-folder") {
        // Static because open() returns while the dialog is still in use, and the dialog was
        // constructed with this object.
        static QtWindowDialogs boxes;
        auto* dialog = new InstallDirectoryDialog(config, &window, boxes);
        dialog->open();
    }
    return QApplication::exec();
}
