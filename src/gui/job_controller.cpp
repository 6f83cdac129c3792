// The controller's construction, the conditions of every job, the sharing it holds, and its
// teardown.
#include "gui/job_controller.h"

#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

#include "base/diagnostics.h"
#include "settings/installed_releases.h"

namespace kestrane {

// The limiter counts bytes per second while the setting is in KiB: 500 becomes 512000. The cast
// comes before the multiplication so that a large setting is not multiplied in a narrower type.
// The limiter must exist before the body runs, because make_transport() hands it to the transport.
JobController::JobController(Config& config, const MainWindowServices& services,
                             QWidget* dialog_parent)
    : config_(config),
      services_(services),
      dialog_parent_(dialog_parent),
      game_hash_cache_(std::make_shared<HashCache>()),
      download_limiter_(std::make_shared<RateLimiter>(
          static_cast<std::int64_t>(config.download_limit_kib) * 1024)) {
    register_job_types();
    if (config_.p2p_enabled) transport_ = make_transport();
    connect(qApp, &QCoreApplication::aboutToQuit, this,
            guarded(this, "stop_p2p", &JobController::stop_p2p));

    // Created but not started: an active timer is what watching_game() reads as a running game.
    // The update timer below, by contrast, starts at once.
    game_watch_timer_ = new QTimer(this);
    game_watch_timer_->setInterval(1000);
    connect(game_watch_timer_, &QTimer::timeout, this,
            guarded(this, "watch_game_process", &JobController::watch_game_process));

    auto_update_timer_ = new QTimer(this);
    auto_update_timer_->setInterval(AUTO_UPDATE_INTERVAL_MS);
    connect(auto_update_timer_, &QTimer::timeout, this,
            guarded(this, "on_periodic_update_check", &JobController::on_periodic_update_check));
    auto_update_timer_->start();
}

// All jobs are asked to stop before any is waited for, so their stopping times overlap instead of
// adding up. The transport is closed only after the waits, when no job thread can still be using
// it. An exception leaving a destructor would end the process, hence the catch around the closing.
JobController::~JobController() {
    closing_ = true;
    for (Job* job : {static_cast<Job*>(game_job_), static_cast<Job*>(launcher_job_),
                     static_cast<Job*>(preload_job_)}) {
        if (job != nullptr) job->cancel();
    }
    if (transport_) transport_->cancel();
    for (Job* job : {static_cast<Job*>(game_job_), static_cast<Job*>(launcher_job_),
                     static_cast<Job*>(preload_job_)}) {
        if (job != nullptr) job->wait();
    }
    try {
        stop_p2p();
    } catch (...) {
        // The transport's own destructor drops whatever would not close.
    }
}

// One job, wired in a fixed order: it is stored first, so the controller counts it as running
// from here on; its handlers are connected before it starts; and its clean-up runs last, once
// its thread has ended, after every signal it sent.
template <typename J>
J* JobController::run_job(QPointer<J>& slot, J* job,
                          const std::function<void(J*)>& connect_handlers,
                          void (JobController::*clean_up)()) {
    job->setParent(this);
    slot = job;
    connect_handlers(job);
    connect(job, &Job::ended, this, [this, job, clean_up] {
        // Deletion is deferred to the event loop, so the job object still exists while the
        // clean-up below runs.
        job->deleteLater();
        run_guarded("job clean-up", [&] { (this->*clean_up)(); });
    });
    job->start();
    return job;
}

// The template's body is visible only in this source file, while its callers may sit in the
// controller's others. A new job type needs its own instantiation here, or linking fails.
template GameJob* JobController::run_job(QPointer<GameJob>&, GameJob*,
                                         const std::function<void(GameJob*)>&,
                                         void (JobController::*)());
template LauncherJob* JobController::run_job(QPointer<LauncherJob>&, LauncherJob*,
                                             const std::function<void(LauncherJob*)>&,
                                             void (JobController::*)());
template PreloadJob* JobController::run_job(QPointer<PreloadJob>&, PreloadJob*,
                                            const std::function<void(PreloadJob*)>&,
                                            void (JobController::*)());

// ---- Conditions ------------------------------------------------------------------------------

bool JobController::is_game_process_running() const {
    // The namespace must be spelled out: inside the class the plain name finds this member, which
    // hides the free function of the same name.
    return kestrane::is_game_process_running(game_process_.get(),
                                             config_.resolved_game_executable_path());
}

// With the error_code overload a failed lookup, such as a folder that may not be read, does not
// throw and counts as not installed.
bool JobController::is_game_installed() const {
    std::error_code error;
    return std::filesystem::exists(config_.resolved_game_executable_path(), error);
}

// A running pre-load is deliberately not counted here.
bool JobController::busy() const {
    return is_update_running() || is_launcher_update_running() || is_game_process_running();
}

// Built afresh for each question, so a decision rests on the state of that moment. Freshness
// shrinks to a yes or no: unknown and outdated both count as not current.
JobConditions JobController::conditions() const {
    JobConditions c;
    c.closing = closing_;
    c.held = held_;
    c.game_job_running = is_update_running();
    c.launcher_job_running = is_launcher_update_running();
    c.game_running = is_game_process_running();
    c.launcher_current = launcher_freshness_ == LauncherFreshness::current;
    c.game_current = game_freshness_ == GameFreshness::current;
    c.game_installed = is_game_installed();
    c.auto_update = config_.auto_update_game;
    return c;
}

// Unlike conditions(), this passes the freshness values whole, so the window can tell unknown from
// outdated.
WindowFacts JobController::facts() const {
    WindowFacts facts;
    facts.game_installed = is_game_installed();
    facts.game_job_running = is_update_running();
    facts.game_check_only = game_check_only_;
    facts.launcher_job_running = is_launcher_update_running();
    facts.game_running = is_game_process_running();
    facts.game = game_freshness_;
    facts.launcher = launcher_freshness_;
    facts.offered_release = offered_release_;
    facts.installed_release = installed_release_;
    facts.preload_notice = preload_notice_;
    return facts;
}

bool JobController::game_job_folder_changed() const {
    return is_update_running() && game_job_dir_ != config_.install_dir;
}

// With only a check running, the first term is true && !true, hence false, and the folder may
// change. The same job as an update makes it true and blocks the change.
bool JobController::may_change_folder() const {
    return !((is_update_running() && !game_check_only_) || is_launcher_update_running() ||
             is_game_process_running());
}

// Taking the hold drops a launch that was waiting for a check, and releasing it does not bring
// that launch back.
void JobController::hold(bool held) {
    held_ = held;
    if (held) launch_after_check_ = false;
}

// For a changed folder, the digests, the pending launch and the freshness all belong to the old
// one, so they are dropped before the new check starts. If that check is refused, the game still
// counts as unknown.
void JobController::folder_chosen(bool changed) {
    if (closing_) return;
    if (!changed) {
        // A check may have been refused while the dialog was open.
        if (game_freshness_ == GameFreshness::unknown) start_game_check();
        return;
    }
    game_hash_cache_->clear();
    launch_after_check_ = false;
    game_freshness_ = GameFreshness::unknown;
    emit state_changed();
    emit status_line("Game folder changed.");
    LOGGER.info("Install path set: %s", config_.install_dir.string());
    emit log_line("Game folder changed.");
    start_game_check();
}

// The channel is fixed in a transport when it is made, so the transport is replaced before the
// check starts. The digest cache is kept, since the folder and its files are the same.
void JobController::channel_changed() {
    replace_transport();
    emit status_line(QString::fromStdString(update_channel_label(config_.update_channel) +
                                            " channel selected."));
    LOGGER.info("Update channel set: %s", config_.manifest_url);
    emit log_line("Game update channel changed.");
    game_freshness_ = GameFreshness::unknown;
    start_game_check();
}

void JobController::auto_update_changed() {
    finish_pending_game_action();
}

void JobController::on_periodic_update_check() {
    start_game_check();
}

FailureSubject JobController::failure_subject(bool launcher) const {
    FailureSubject subject;
    subject.launcher = launcher;
    subject.channel_label = update_channel_label(config_.update_channel);
    subject.folder = std::filesystem::absolute(config_.install_dir);
    return subject;
}

// An empty trust root yields no settings at all, rather than settings with an empty root.
std::optional<VerifierSettings> JobController::signing() const {
    if (config_.trust_root.empty()) return std::nullopt;
    return VerifierSettings{config_.trust_root, config_.trust_root_origin,
                            signed_release_state_path(config_.settings_path), services_.clock};
}

void JobController::message(WindowDialogs::Kind kind, const QString& title, const QString& text,
                            const QString& details) {
    services_.dialogs->message(dialog_parent_, kind, title, text, details);
}

// ---- Sharing ---------------------------------------------------------------------------------

std::shared_ptr<TorrentTransport> JobController::make_transport() const {
    // A copy, so the services' own options stay as they were for the next transport.
    TorrentTransport::Options options = services_.transport;
    options.upload_limit_kib = config_.p2p_upload_limit_kib;
    options.channel = config_.update_channel;
    auto transport = std::make_shared<TorrentTransport>(std::move(options));
    // The limiter is shared, so a later change of rate reaches this transport without a
    // replacement; the upload limit above is fixed for its lifetime.
    transport->set_download_limiter(download_limiter_);
    // A transport made while the game is being watched has to start paused, because no change of
    // the game's state would come along to pause it.
    transport->set_sharing_paused(sharing_waits_for_game());
    return transport;
}

void JobController::replace_transport() {
    // The old transport is closed before the new one exists.
    stop_p2p();
    transport_ = config_.p2p_enabled ? make_transport() : nullptr;
    emit sharing_changed();
}

bool JobController::sharing_waits_for_game() const {
    // The game this launcher started is watched until its end; a game started elsewhere does
    // not pause sharing.
    return config_.pause_sharing_while_playing && watching_game();
}

// The null test matters during construction: the first transport is made, and asks this, before
// the timer exists.
bool JobController::watching_game() const {
    return game_watch_timer_ != nullptr && game_watch_timer_->isActive();
}

// Acts only on a difference, so repeated calls neither touch the transport nor repeat the log
// line.
void JobController::follow_game_for_sharing() {
    if (!transport_) return;
    const bool pause = sharing_waits_for_game();
    if (pause == transport_->sharing_paused()) return;
    transport_->set_sharing_paused(pause);
    emit log_line(pause ? "Sharing paused while the game runs."
                        : "Sharing resumed: the game has ended.");
}

// A check has no download speed to show, so it gives an absent value, as does having no game job.
std::optional<double> JobController::download_rate() const {
    if (!is_update_running() || game_check_only_) return std::nullopt;
    return overall_estimate_.current_rate();
}

// Runs on replacement, at application quit and in the destructor, so the same transport can be
// asked to close more than once.
void JobController::stop_p2p() {
    manifest_torrents_.reset();
    // The closed transport stays until the caller replaces it.
    if (transport_) transport_->close();
}

// The new rate is set first, so a replacement transport starts with it. When a verification is
// wanted it takes the place of the check, so this method does not start both.
void JobController::settings_saved(bool transport_changed, bool verify) {
    if (closing_) return;
    // A running update's transfers and peers take the new limit at their next bytes.
    download_limiter_->set_rate(static_cast<std::int64_t>(config_.download_limit_kib) * 1024);
    follow_game_for_sharing();
    LOGGER.info("Download limit %s KiB/s (0: unlimited); pause sharing while playing: %s",
                config_.download_limit_kib, config_.pause_sharing_while_playing ? "True" : "False");
    if (transport_changed) {
        // A transport takes its limit at creation, so a new limit alone also replaces it.
        replace_transport();
        LOGGER.info("P2P sharing %s; upload limit %s KiB/s", config_.p2p_enabled ? "True" : "False",
                    config_.p2p_upload_limit_kib);
        if (!verify) start_game_check();
    }
    if (verify) verify_game_files();
}

// ---- Teardown --------------------------------------------------------------------------------

bool JobController::begin_closing() {
    // Set before anything else so that conditions() reports the closing to every later request for
    // a job.
    closing_ = true;
    auto_update_timer_->stop();
    game_watch_timer_->stop();
    // A job whose thread has ended counts as ended, even if its clean-up still waits.
    bool waiting = false;
    for (Job* job : {static_cast<Job*>(game_job_), static_cast<Job*>(launcher_job_),
                     static_cast<Job*>(preload_job_)}) {
        if (job == nullptr || !job->thread_running()) continue;
        if (!waiting && transport_) transport_->cancel();
        waiting = true;
        job->cancel();
        // Queued, so the window hears of the end after the clean-up that run_job() connected
        // earlier. Unique, so a second call to this method does not double the signal.
        connect(job, &Job::ended, this, &JobController::job_ended,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    }
    // With jobs still running the transport has only been cancelled; closing it is left to a later
    // stop_p2p(), at the latest in the destructor.
    if (!waiting) stop_p2p();
    return waiting;
}

}  // namespace kestrane
