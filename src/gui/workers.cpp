/*
 * Turns the blocking calls of the patcher and the launcher update checker into jobs that report
 * through Qt signals. A job's `run` passes its `perform` to one shared wrapper, which turns an
 * escaping exception into `failed`; without one, `perform` emits the closing signal itself. Each
 * job's settings are fixed at construction, and a job is cancelled by requesting interruption of
 * its thread, which callbacks poll while the work goes on.
 */
#include "gui/workers.h"

#include <QThread>
#include <chrono>

namespace kestrane {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// Every failure, cancellation included, becomes the job's one `failed` signal: nothing may
// escape into Qt's event loop, where it would end the process. The failure's type tells the
// window what to say to the player; its message goes to the diagnostics log.
template <typename Worker>
void run_reporting_failure(Worker& worker, void (Worker::*perform)(),
                           const std::string& first_url) {
    try {
        (worker.*perform)();
    } catch (const std::exception& error) {
        emit worker.failed(qtext(error.what()), classify_failure(error, first_url));
    } catch (...) {
        // Something not derived from std::exception offers no message and no type to classify, so
        // the cause keeps its defaults.
        emit worker.failed("Unknown error", FailureCause{});
    }
}

}  // namespace

// A queued signal copies its arguments into an event, for which Qt has to know their types at run
// time. A new type carried by a worker's signal belongs both here and in the header's
// Q_DECLARE_METATYPE list.
void register_worker_types() {
    qRegisterMetaType<AggregateProgress>();
    qRegisterMetaType<Manifest>();
    qRegisterMetaType<UpdatePlan>();
    qRegisterMetaType<UpdateOutcome>();
    qRegisterMetaType<LauncherUpdate>();
    qRegisterMetaType<LauncherUpdateDownload>();
    qRegisterMetaType<FailureCause>();
    qRegisterMetaType<NewsFeed>();
}

UpdateWorker::UpdateWorker(std::filesystem::path install_dir, std::string manifest_url,
                           std::string platform, bool check_only,
                           std::shared_ptr<HashCache> hash_cache,
                           std::shared_ptr<TorrentTransport> torrent_transport,
                           std::optional<VerifierSettings> signing, std::string channel,
                           std::shared_ptr<RateLimiter> download_limiter)
    : install_dir_(std::move(install_dir)),
      manifest_url_(std::move(manifest_url)),
      platform_(std::move(platform)),
      check_only_(check_only),
      hash_cache_(std::move(hash_cache)),
      torrent_transport_(std::move(torrent_transport)),
      signing_(std::move(signing)),
      channel_(std::move(channel)),
      download_limiter_(std::move(download_limiter)) {}

void UpdateWorker::emit_aggregate_progress(const std::string& path, std::int64_t file_done,
                                           std::int64_t file_total, std::int64_t overall_done,
                                           std::int64_t overall_total, std::int64_t file_number,
                                           std::int64_t file_count, std::int64_t arrived) {
    emit aggregate_progress(AggregateProgress{qtext(path), file_done, file_total, overall_done,
                                              overall_total, file_number, file_count, arrived});
}

void UpdateWorker::run() {
    run_reporting_failure(*this, &UpdateWorker::perform, manifest_url_);
}

// Both modes share the preparation and the options, then part ways: a check plans, seeds, fetches
// the news and finishes with the plan, while an update leaves the work to one patcher call and
// finishes with its result. Failures leave as exceptions, so a direct caller has to catch what
// run() otherwise would.
void UpdateWorker::perform() {
    emit status("Checking update manifest...");
    if (torrent_transport_) {
        torrent_transport_->prepare({install_dir_.string(), manifest_url_}, !check_only_);
    }
    // The Patcher also asks from its own transfer threads, which are never interrupted: the
    // question is always about this job's thread.
    QThread* const job_thread = QThread::currentThread();
    PatcherOptions options;
    // An update gets no cache, so its patcher cannot lean on hashes remembered there.
    options.hash_cache = check_only_ ? hash_cache_ : nullptr;
    options.torrent_transport = torrent_transport_;
    options.status_cb = [this](const std::string& text) { emit status(qtext(text)); };
    options.cancelled = [job_thread] { return job_thread->isInterruptionRequested(); };
    options.file_finished_cb = [this](const std::string& path) { emit file_finished(qtext(path)); };
    // A pinned trust root that is not one fails the job like any refused signature.
    if (signing_) options.release_verifier = std::make_shared<ReleaseVerifier>(*signing_);
    options.channel = channel_;
    options.download_limiter = download_limiter_;
    if (!check_only_) {
        // Hashing reports every MiB; the window needs no more than ten pictures a second.
        auto last = std::make_shared<std::chrono::steady_clock::time_point>();
        // `last` sits behind a shared pointer so that copies of this callback keep one common
        // time, and so that the lambda can change it without being mutable.
        options.hash_progress = [this, last](std::int64_t done, std::int64_t total) {
            const auto now = std::chrono::steady_clock::now();
            // The first report (done is 0) and the last (done reaches total) pass regardless of
            // the time, so the display starts and ends correctly. In between, a report 40 ms after
            // the last one sent is dropped and one after 100 ms goes out.
            if (done != 0 && done < total && now - *last < std::chrono::milliseconds(100)) return;
            *last = now;
            emit verification_progress(done, total);
        };
    }
    // The options are moved away here, so every callback and setting must be in place before this
    // line.
    Patcher patcher(install_dir_, std::move(options));

    if (check_only_) {
        const Manifest manifest = patcher.fetch_platform_manifest(manifest_url_, platform_);
        const UpdatePlan plan = patcher.plan_update(manifest);
        // Sent before the seeding and the news request, so that neither delays the plan on its way
        // to the window.
        emit plan_ready(manifest, plan);
        patcher.seed_current_files(manifest, plan.files);
        // The news comes with the check, over the connection the manifests used; a channel
        // without a feed (or an unreadable one) is simply news-less.
        emit news_ready(fetch_news_feed(default_http_client(), manifest_url_, [job_thread] {
            // This callback returns nothing and reports a cancellation by throwing, unlike
            // options.cancelled, which answers with a bool.
            if (job_thread->isInterruptionRequested()) throw P2PCancelled();
        }));
        // Last on purpose: this is the check's terminal signal, so the plan and the news have to
        // be out before it.
        emit finished(UpdateOutcome(plan));
        return;
    }
    const UpdateResult result = patcher.update_from_distribution(
        manifest_url_, platform_,
        [this](const std::string& path, std::int64_t done, std::int64_t total) {
            emit progress(qtext(path), done, total);
        },
        {},
        [this, &patcher](const std::string& path, std::int64_t file_done, std::int64_t file_total,
                         std::int64_t overall_done, std::int64_t overall_total,
                         std::int64_t file_number, std::int64_t file_count) {
            // Read at the moment of each report, so that the network byte count matches the
            // progress it travels with. The lambda holds `patcher` by reference; it is a local of
            // this function and outlives the call.
            emit_aggregate_progress(path, file_done, file_total, overall_done, overall_total,
                                    file_number, file_count, patcher.arrived_bytes());
        },
        [this](const Manifest& manifest, const UpdatePlan& plan) {
            emit plan_ready(manifest, plan);
        });
    emit finished(UpdateOutcome(result));
}

LauncherUpdateWorker::LauncherUpdateWorker(std::string manifest_url, std::string current_version,
                                           bool check_only, std::optional<VerifierSettings> signing)
    : manifest_url_(std::move(manifest_url)),
      current_version_(std::move(current_version)),
      check_only_(check_only),
      signing_(std::move(signing)) {}

void LauncherUpdateWorker::run() {
    run_reporting_failure(*this, &LauncherUpdateWorker::perform, manifest_url_);
}

// An empty result from the checker means there is nothing to install and ends the job with
// `not_available` in both modes. Otherwise a check ends with `available` and a download with
// `finished`.
void LauncherUpdateWorker::perform() {
    emit status("Checking launcher update manifest...");
    // The thread is looked up anew at each question, so the answer concerns whichever thread is
    // asking. Without signing settings the checker gets a null verifier.
    LauncherUpdateChecker checker(
        nullptr, [] { return QThread::currentThread()->isInterruptionRequested(); },
        signing_ ? std::make_shared<ReleaseVerifier>(*signing_) : nullptr);
    const QString up_to_date =
        QString("Launcher is up to date at %1.").arg(qtext(current_version_));
    if (check_only_) {
        auto update = checker.check(manifest_url_, current_version_);
        // Read only after check() has returned, and sent ahead of the terminal signal whether or
        // not there is an update.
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
        emit finished(*download);
    } else {
        emit not_available(up_to_date);
    }
}

}  // namespace kestrane
