#include "gui/jobs.h"

#include <QThread>
#include <chrono>

namespace kestrane {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

void register_job_types() {
    qRegisterMetaType<UpdateEvent>();
    qRegisterMetaType<Manifest>();
    qRegisterMetaType<UpdatePlan>();
    qRegisterMetaType<PreloadResult>();
    qRegisterMetaType<UpdateOutcome>();
    qRegisterMetaType<LauncherUpdate>();
    qRegisterMetaType<LauncherUpdateDownload>();
    qRegisterMetaType<FailureCause>();
    qRegisterMetaType<NewsFeed>();
}

// ---- Job -------------------------------------------------------------------------------------

Job::Job(std::string failure_url, QObject* parent)
    : QObject(parent), failure_url_(std::move(failure_url)) {}

Job::~Job() {
    cancel();
    wait();
}

void Job::start() {
    if (thread_ != nullptr) return;
    thread_ = QThread::create([this] { run(); });
    thread_->setParent(this);
    state_ = State::running;
    // Queued to this object's thread: whoever watches the job sees `ended` after its terminal
    // signal, and only once the thread has really ended.
    connect(thread_, &QThread::finished, this, &Job::ended, Qt::QueuedConnection);
    thread_->start();
}

void Job::cancel() {
    if (thread_ != nullptr) thread_->requestInterruption();
}

void Job::wait() {
    if (thread_ != nullptr) thread_->wait();
}

bool Job::thread_running() const {
    return thread_ != nullptr && thread_->isRunning();
}

bool Job::cancel_requested() const {
    return thread_ != nullptr && thread_->isInterruptionRequested();
}

// Every failure, cancellation included, becomes the job's one `failed` signal: nothing may
// escape into Qt's event loop, where it would end the process. The failure's type tells the
// window what to say to the player; its message goes to the diagnostics log.
void Job::run() {
    try {
        perform();
        state_ = State::succeeded;
        emit succeeded();
        return;
    } catch (const std::exception& error) {
        state_ = State::failed;
        emit failed(qtext(error.what()), classify_failure(error, failure_url_));
    } catch (...) {
        state_ = State::failed;
        emit failed("Unknown error", FailureCause{});
    }
}

// ---- Game job --------------------------------------------------------------------------------

GameJob::GameJob(Settings settings, QObject* parent)
    : Job(settings.manifest_url, parent), settings_(std::move(settings)) {}

void GameJob::perform() {
    const Settings& s = settings_;
    UpdateEvent checking;
    checking.phase = UpdatePhase::checking;
    checking.text = "Checking update manifest...";
    emit event(checking);
    if (s.torrent_transport) {
        s.torrent_transport->prepare({s.install_dir.string(), s.manifest_url}, !s.check_only);
    }
    PatcherOptions options;
    options.hash_cache = s.check_only ? s.hash_cache : nullptr;
    options.torrent_transport = s.torrent_transport;
    // The Patcher also asks from its own transfer threads: the answer is this job's.
    options.cancelled = [this] { return cancel_requested(); };
    // A pinned trust root that is not one fails the job like any refused signature.
    if (s.signing) options.release_verifier = std::make_shared<ReleaseVerifier>(*s.signing);
    options.channel = s.channel;
    options.download_limiter = s.download_limiter;
    options.report_hashing = !s.check_only;
    // Hashing reports every MiB; the window needs no more than ten pictures a second.
    auto last_hashing = std::chrono::steady_clock::time_point{};
    options.observer = [this, &last_hashing](const UpdateEvent& step) {
        if (step.phase == UpdatePhase::hashing) {
            const auto now = std::chrono::steady_clock::now();
            if (step.done != 0 && step.done < step.total &&
                now - last_hashing < std::chrono::milliseconds(100)) {
                return;
            }
            last_hashing = now;
        }
        emit event(step);
    };
    Patcher patcher(s.install_dir, std::move(options));

    if (!s.check_only) {
        emit finished(UpdateOutcome(patcher.update_from_distribution(s.manifest_url, s.platform)));
        return;
    }
    const Manifest manifest = patcher.fetch_platform_manifest(s.manifest_url, s.platform);
    const UpdatePlan plan = patcher.plan_update(manifest);
    UpdateEvent planned;
    planned.phase = UpdatePhase::plan;
    planned.manifest = std::make_shared<const Manifest>(manifest);
    planned.plan = std::make_shared<const UpdatePlan>(plan);
    planned.text = plan_summary_line(plan);
    emit event(planned);
    patcher.seed_current_files(manifest, plan.files);
    // The news comes with the check, over the connection the manifests used; a channel without
    // a feed (or an unreadable one) is simply news-less.
    emit news_ready(fetch_news_feed(default_http_client(), s.manifest_url, [this] {
        if (cancel_requested()) throw P2PCancelled();
    }));
    emit finished(UpdateOutcome(plan));
}

// ---- Pre-load job ---------------------------------------------------------------------------

PreloadJob::PreloadJob(GameJob::Settings settings, QObject* parent)
    : Job(settings.manifest_url, parent), settings_(std::move(settings)) {}

void PreloadJob::perform() {
    const GameJob::Settings& s = settings_;
    PatcherOptions options;
    options.torrent_transport = s.torrent_transport;
    options.cancelled = [this] { return cancel_requested(); };
    if (s.signing) options.release_verifier = std::make_shared<ReleaseVerifier>(*s.signing);
    options.channel = s.channel;
    options.download_limiter = s.download_limiter;
    Patcher patcher(s.install_dir, std::move(options));
    const std::optional<UpcomingRelease> upcoming =
        patcher.fetch_upcoming(s.manifest_url, s.platform);
    if (!upcoming) {
        patcher.drop_preloaded(nullptr);
        emit finished(PreloadResult{});
        return;
    }
    emit finished(patcher.preload(*upcoming));
}

// ---- Launcher job ----------------------------------------------------------------------------

LauncherJob::LauncherJob(std::string manifest_url, std::string current_version, bool check_only,
                         std::optional<VerifierSettings> signing, QObject* parent)
    : Job(manifest_url, parent),
      manifest_url_(std::move(manifest_url)),
      current_version_(std::move(current_version)),
      check_only_(check_only),
      signing_(std::move(signing)) {}

void LauncherJob::perform() {
    emit status("Checking launcher update manifest...");
    LauncherUpdateChecker checker(
        nullptr, [this] { return cancel_requested(); },
        signing_ ? std::make_shared<ReleaseVerifier>(*signing_) : nullptr);
    const QString up_to_date =
        QString("Launcher is up to date at %1.").arg(qtext(current_version_));
    if (check_only_) {
        auto update = checker.check(manifest_url_, current_version_);
        if (checker.stale_notice) emit status(qtext(*checker.stale_notice));
        if (update) {
            emit available(*update);
        } else {
            emit not_available(up_to_date);
        }
        return;
    }
    auto download = checker.check_and_download(
        manifest_url_, current_version_, private_launcher_update_download_dir(),
        [this](const std::string& file, std::int64_t done, std::int64_t total) {
            emit progress(qtext(file), done, total);
        });
    if (download) {
        emit downloaded(*download);
    } else {
        emit not_available(up_to_date);
    }
}

}  // namespace kestrane
