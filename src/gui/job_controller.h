#pragma once

// The window's control room, without widgets: it runs the game checks and updates, the
// launcher's own checks, the verification of the game files and the start of the game; it
// holds the transport, the download limit, the digest cache and every freshness value; and it
// alone decides when a job may start. The window asks it to act for the player and draws what
// it signals, on the GUI thread, in the order it happens.
//
// One source file per concern: job_controller.cpp (construction, conditions, sharing, teardown),
// job_controller_game.cpp (game jobs), job_controller_launcher.cpp (launcher jobs),
// job_controller_play.cpp (the launch and the game that runs).

#include <QObject>
#include <QPointer>
#include <QString>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "gui/guarded.h"
#include "gui/jobs.h"
#include "gui/window_services.h"
#include "net/rate_limiter.h"
#include "presentation/controls_view.h"
#include "presentation/flow_texts.h"
#include "presentation/transfer_estimate.h"
#include "presentation/update_policy.h"

class QTimer;
class QWidget;

namespace kestrane {

// The last "update available" notice written to the update log, so that periodic checks do not
// repeat it.
struct UpdateNotice {
    std::string install_dir;
    std::string manifest_url;
    std::string release;
    std::vector<std::tuple<std::string, std::int64_t, std::string>> files;
    friend bool operator==(const UpdateNotice&, const UpdateNotice&) = default;
};

class JobController : public QObject {
    Q_OBJECT

  public:
    // `dialog_parent`: the window, over which the controller's boxes open. `services` must
    // outlive the controller.
    JobController(Config& config, const MainWindowServices& services, QWidget* dialog_parent);
    ~JobController() override;

    // ---- What the window asks ------------------------------------------------------------
    bool is_update_running() const { return game_job_ != nullptr || staged_.game_job; }
    bool is_launcher_update_running() const {
        return launcher_job_ != nullptr || staged_.launcher_job;
    }
    bool is_game_process_running() const;
    bool is_game_installed() const;
    // A game job, a launcher job or the game runs.
    bool busy() const;
    bool closing() const { return closing_; }
    // A dialog that changes what jobs work on is open: no job starts.
    bool held() const { return held_; }
    GameFreshness game_freshness() const { return game_freshness_; }
    LauncherFreshness launcher_freshness() const { return launcher_freshness_; }
    // The running (or starting) game job is a check.
    bool game_check_only() const { return game_check_only_; }
    bool launch_after_check() const { return launch_after_check_; }
    // A game check waits for the silent launcher check it opened with.
    bool game_check_pending() const { return game_check_pending_; }
    bool verifying_game_files() const { return verifying_game_files_; }
    const std::optional<UpdateNotice>& last_update_notice() const { return last_update_notice_; }
    // A pre-load of the channel's upcoming release runs in the background.
    bool preloading() const { return preload_job_ != nullptr; }
    const std::optional<LauncherUpdate>& available_launcher_update() const {
        return available_launcher_update_;
    }
    // Files of the checked release that travel as torrents (absent: not known).
    std::optional<int> manifest_torrents() const { return manifest_torrents_; }
    const std::shared_ptr<TorrentTransport>& torrent_transport() const { return transport_; }
    const std::shared_ptr<RateLimiter>& download_limiter() const { return download_limiter_; }
    const std::shared_ptr<HashCache>& game_hash_cache() const { return game_hash_cache_; }
    // The game this launcher started is watched until its end.
    bool watching_game() const;
    // Speed of the running download as the overall bar shows it; absent when none moves.
    std::optional<double> download_rate() const;
    // The facts the window's controls are derived from (sign-in aside).
    WindowFacts facts() const;

    // ---- What the window asks it to do ---------------------------------------------------
    // Every game check opens with a silent launcher check; false when none may start now.
    bool start_game_check(bool launch_after = false);
    bool start_game_update(bool automatic);
    bool start_launcher_update_check(bool silent);
    // "Verify game files": hashes every installed file again, past the digest cache.
    void verify_game_files();
    // The play button.
    void play();
    // The periodic timer's handler.
    void on_periodic_update_check();
    // After the player changed "auto update": an update it allows starts now.
    void auto_update_changed();
    // Whether the install folder may be changed now (a running check does not prevent it).
    bool may_change_folder() const;
    void hold(bool held);
    // After the folder changed (`changed`) or the dialog was cancelled.
    void folder_chosen(bool changed);
    // After the channel changed: the transport follows it and a check starts.
    void channel_changed();
    // After the settings dialog was accepted: the download limit, sharing, a verification.
    void settings_saved(bool transport_changed, bool verify);
    // Starts the game when the checks still allow it, with the player's identity token. The
    // window calls it after `launch_ready`, once it has renewed the sign-in.
    void launch(const std::string& id_token);
    // Looks for the game's executable, and says so when it is missing.
    bool game_executable_ready();
    // The game timer's handler: notices the end of the game this launcher started.
    void watch_game_process();
    // Takes over a process as the running game (absent: none runs).
    void adopt_game(std::unique_ptr<PollableProcess> process);
    // The window closes: no job starts any more, running ones are asked to stop. True when jobs
    // still run; `job_ended` follows as each of them ends.
    bool begin_closing();
    void stop_p2p();

    // ---- Handlers of the jobs' signals (public for tests and the preview) ---------------
    void on_game_event(const UpdateEvent& event);
    void on_news_ready(const NewsFeed& feed);
    void on_update_finished(const UpdateOutcome& outcome);
    void on_update_failed(const QString& message, const FailureCause& cause = {});
    void on_preload_finished(const PreloadResult& result);
    // After a check found the game current: pre-loads the upcoming release when the player
    // allows it and nothing else runs. Cancelled by any game job and by the game's start.
    void start_preload();
    // Stands for what the running update has shown so far (the preview's pictures).
    TransferEstimate& overall_estimate() { return overall_estimate_; }
    TransferEstimate& verification_estimate() { return verification_estimate_; }
    // For pictures of the window (the preview tool): the controller shows this state as if its
    // jobs ran, and runs none. Held, so that nothing starts.
    struct StagedState {
        GameFreshness game = GameFreshness::unknown;
        LauncherFreshness launcher = LauncherFreshness::current;
        bool game_job = false;
        bool launcher_job = false;
        bool verifying = false;
        std::optional<std::string> offered_release;
        std::optional<std::string> installed_release;
    };
    void stage(const StagedState& state);
    // Re-tests what a launch needs and, when it holds, signals `launch_ready`.
    void launch_verified_game();
    // Seconds on a steady clock, for the transfer estimates.
    static double steady_seconds();

  signals:
    // Something the controls are derived from changed.
    void state_changed();
    void status_line(const QString& text);
    void log_line(const QString& text);
    void file_progress(const QString& path, qint64 done, qint64 total);
    void file_finished(const QString& path, const QString& text);
    void file_bars_cleared();
    // The whole update's bar (or the verification's), and whether it shows.
    void overall_bar(const kestrane::BarView& view);
    void overall_bar_visible(bool visible);
    // The launcher job's bar, and whether it shows.
    void launcher_bar(const kestrane::BarView& view);
    void launcher_bar_visible(bool visible);
    void download_speed(const QString& text);
    void launcher_offer_changed();
    void news(const kestrane::NewsFeed& feed);
    // The checks allow the launch: the window renews the sign-in and calls launch().
    void launch_ready();
    // The sharing figures may have changed (a new transport).
    void sharing_changed();
    // The player chose to open a downloaded launcher: the window closes.
    void quit_requested();
    // A job asked to stop by begin_closing() has ended.
    void job_ended();

  private:
    JobConditions conditions() const;
    bool may_start(JobKind kind) const { return job_may_start(kind, conditions()); }
    // Runs a job with its handlers; `clean_up` runs once its thread has ended.
    template <typename J>
    J* run_job(QPointer<J>& slot, J* job, const std::function<void(J*)>& connect_handlers,
               void (JobController::*clean_up)());
    // What a game job (or a pre-load) works on and with.
    GameJob::Settings game_job_settings() const;
    void start_game_job(bool check_only);
    void start_launcher_job(bool check_only);
    void finish_pending_game_action();
    bool launch_preconditions_hold() const { return may_start(JobKind::launch); }
    void clear_game_job();
    void clear_launcher_job();
    void clear_preload_job();
    // A pre-load gives way to a game job or the game: stopped, its files kept for later.
    void stop_preload(bool wait);
    // True when the running game job works on another folder than the configured one.
    bool game_job_folder_changed() const;
    void on_update_plan(const Manifest& manifest, const UpdatePlan& plan);
    void on_update_progress(const UpdateEvent& event);
    void on_verification_progress(qint64 done, qint64 total);
    void on_launcher_status(const QString& message);
    void on_launcher_progress(const QString& file, qint64 done, qint64 total);
    void on_launcher_update_available(const LauncherUpdate& update);
    void on_launcher_update_downloaded(const LauncherUpdateDownload& download);
    void on_launcher_update_not_available(const QString& message);
    void on_launcher_update_failed(const QString& message, const FailureCause& cause);
    FailureSubject failure_subject(bool launcher) const;
    void remember_installed_release();
    std::optional<VerifierSettings> signing() const;
    std::shared_ptr<TorrentTransport> make_transport() const;
    void replace_transport();
    bool sharing_waits_for_game() const;
    // With "Pause sharing while the game runs": sharing waits while the game is up.
    void follow_game_for_sharing();
    void message(WindowDialogs::Kind kind, const QString& title, const QString& text,
                 const QString& details = {});
    Config& config_;
    const MainWindowServices& services_;
    QWidget* const dialog_parent_;

    // Jobs delete themselves once ended: held as guarded pointers, cleared by their clean-up.
    QPointer<GameJob> game_job_;
    QPointer<LauncherJob> launcher_job_;
    QPointer<PreloadJob> preload_job_;
    // The last pre-load told to the player ("{release} {live at}" or the skip's reason), so
    // that checks after it do not repeat it.
    std::string last_preload_said_;
    std::optional<std::string> preload_notice_;  // what the status says of it
    // The folder the running game job works on.
    std::filesystem::path game_job_dir_;
    bool closing_ = false;
    bool held_ = false;
    GameFreshness game_freshness_ = GameFreshness::unknown;
    LauncherFreshness launcher_freshness_ = LauncherFreshness::unknown;
    bool game_check_only_ = false;
    bool launch_after_check_ = false;
    bool game_check_pending_ = false;
    bool launcher_job_silent_ = false;
    // The running update was asked for by "Verify game files": its hashing is shown.
    bool verifying_game_files_ = false;
    std::unique_ptr<PollableProcess> game_process_;
    // Polls the game this launcher started, once a second while it runs, so that its end is
    // seen at once rather than at the next periodic check.
    QTimer* game_watch_timer_ = nullptr;
    QTimer* auto_update_timer_ = nullptr;
    // Shared with check jobs, which look entries up and store them on their own threads.
    std::shared_ptr<HashCache> game_hash_cache_;
    // The player's download limit, shared by every update's HTTPS transfers and the peers; a
    // saved change reaches a running update at once.
    std::shared_ptr<RateLimiter> download_limiter_;
    std::shared_ptr<TorrentTransport> transport_;
    std::optional<int> manifest_torrents_;
    std::optional<UpdateNotice> last_update_notice_;
    std::optional<LauncherUpdate> available_launcher_update_;
    // The release the last check found on the channel, and the one the install folder last
    // matched (absent: not known).
    std::optional<std::string> offered_release_;
    std::optional<std::string> installed_release_;
    // Speed and time left of the overall bar (downloads) and of the verification.
    TransferEstimate overall_estimate_;
    TransferEstimate verification_estimate_;
    // The closing text of a manual launcher job; its clean-up's derivation would replace it at
    // once, so the clean-up shows it again.
    std::optional<QString> launcher_job_result_;
    // The cause last written for a failed silent check, so that a check failing every minute
    // for the same reason says so once.
    std::optional<QString> last_silent_failure_;
    StagedState staged_;
    QString last_signature_line_;
    QString last_stale_line_;
};

}  // namespace kestrane
