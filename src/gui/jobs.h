#pragma once

// The launcher's long jobs. Each is a Job: it runs once, on a thread of its own, and reports
// through signals, which Qt delivers on the thread that owns the job. Every job has a state, a
// status line, progress, a failure with its cause, and cancellation; a kind of job adds only
// what it produces. Jobs never touch the window or the configuration: they get everything at
// construction.

#include <QObject>
#include <QString>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "launcher_update/launcher_update_checker.h"
#include "net/news_feed.h"
#include "net/rate_limiter.h"
#include "p2p/torrent_transport.h"
#include "patcher/hash_cache.h"
#include "patcher/patcher.h"
#include "presentation/failure_cause.h"

class QThread;

namespace kestrane {

// Registers the signal argument types for queued delivery. Safe to call more than once.
void register_job_types();

class Job : public QObject {
    Q_OBJECT

  public:
    enum class State { waiting, running, succeeded, failed };

    // `failure_url`: the address a failure is first put down to (classify_failure).
    explicit Job(std::string failure_url, QObject* parent = nullptr);
    // Asks a running job to stop and waits for its thread.
    ~Job() override;

    // Runs perform() on a new thread. Once only.
    void start();
    // Asks the job to stop; it ends soon after with its failure "… cancelled".
    void cancel();
    // Blocks until the job's thread has ended.
    void wait();
    // Started, and its thread has not ended yet.
    bool thread_running() const;
    State state() const { return state_.load(); }

  signals:
    void status(const QString& line);
    void progress(const QString& item, qint64 done, qint64 total);
    // Terminal: the job failed (cancellation included). Exactly one terminal signal per job.
    void failed(const QString& message, const kestrane::FailureCause& cause);
    // Terminal: the job has done its work; its results were signalled before.
    void succeeded();
    // After the terminal signal, once the thread has ended: the job may be deleted now.
    void ended();

  protected:
    // The job itself, on its thread; a throw is its failure.
    virtual void perform() = 0;
    // For perform(): whether cancel() was called.
    bool cancel_requested() const;

  private:
    void run();

    const std::string failure_url_;
    QThread* thread_ = nullptr;
    std::atomic<State> state_{State::waiting};
};

// A check ends with its plan, an update with its result.
using UpdateOutcome = std::variant<UpdatePlan, UpdateResult>;

// A check of the game files against the channel's release, or an update to it.
class GameJob final : public Job {
    Q_OBJECT

  public:
    struct Settings {
        std::filesystem::path install_dir;
        std::string manifest_url;
        std::string platform;
        bool check_only = false;
        std::shared_ptr<HashCache> hash_cache;                // checks keep digests here
        std::shared_ptr<TorrentTransport> torrent_transport;  // absent: sharing is off
        // How to check signed releases of `channel`; absent in a build without a trust root.
        std::optional<VerifierSettings> signing;
        std::string channel;
        std::shared_ptr<RateLimiter> download_limiter;
    };

    explicit GameJob(Settings settings, QObject* parent = nullptr);

    const Settings& settings() const { return settings_; }

  signals:
    // Every step of the engine; an update's hashing at most ten times a second.
    void event(const kestrane::UpdateEvent& event);
    // A check only, before `finished`: the channel's news feed, or nothing.
    void news_ready(const kestrane::NewsFeed& feed);
    // Before `succeeded`.
    void finished(const kestrane::UpdateOutcome& outcome);

  protected:
    void perform() override;

  private:
    const Settings settings_;
};

// A pre-load of the channel's upcoming release into the installation's pre-load folder, beside
// the installed files; with no upcoming release, what a pre-load held goes.
class PreloadJob final : public Job {
    Q_OBJECT

  public:
    explicit PreloadJob(GameJob::Settings settings, QObject* parent = nullptr);

  signals:
    // Before `succeeded`: what the pre-load holds (an empty release: none is upcoming).
    void finished(const kestrane::PreloadResult& result);

  protected:
    void perform() override;

  private:
    const GameJob::Settings settings_;
};

// A check for a newer launcher build, or its download.
class LauncherJob final : public Job {
    Q_OBJECT

  public:
    LauncherJob(std::string manifest_url, std::string current_version, bool check_only = false,
                std::optional<VerifierSettings> signing = {}, QObject* parent = nullptr);

    bool check_only() const { return check_only_; }

  signals:
    // One of these three ends a job that succeeded, before `succeeded`.
    void available(const kestrane::LauncherUpdate& update);
    void downloaded(const kestrane::LauncherUpdateDownload& download);
    void not_available(const QString& message);

  protected:
    void perform() override;

  private:
    const std::string manifest_url_;
    const std::string current_version_;
    const bool check_only_;
    const std::optional<VerifierSettings> signing_;
};

}  // namespace kestrane

Q_DECLARE_METATYPE(kestrane::UpdateEvent)
Q_DECLARE_METATYPE(kestrane::Manifest)
Q_DECLARE_METATYPE(kestrane::UpdatePlan)
Q_DECLARE_METATYPE(kestrane::UpdateOutcome)
Q_DECLARE_METATYPE(kestrane::PreloadResult)
Q_DECLARE_METATYPE(kestrane::LauncherUpdate)
Q_DECLARE_METATYPE(kestrane::LauncherUpdateDownload)
Q_DECLARE_METATYPE(kestrane::FailureCause)
Q_DECLARE_METATYPE(kestrane::NewsFeed)
