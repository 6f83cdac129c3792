#pragma once

// The window's long jobs, each on a QThread of its own for exactly one job: a game check or
// update (UpdateWorker) and a launcher check or download (LauncherUpdateWorker). Workers never
// touch the window or the configuration; they get everything at construction and report only
// through signals, which end with exactly one terminal signal per job.

#include <QObject>
#include <QString>
#include <filesystem>
#include <memory>
#include <variant>

#include "launcher_update/launcher_update_checker.h"
#include "net/news_feed.h"
#include "net/rate_limiter.h"
#include "p2p/torrent_transport.h"
#include "patcher/hash_cache.h"
#include "patcher/patcher.h"
#include "presentation/failure_cause.h"

namespace kestrane {

// The seven values of one aggregate progress report, bundled for one signal, and the bytes of
// the update that came over the network by then (what the speed is measured on).
struct AggregateProgress {
    QString path;
    qint64 file_done = 0;
    qint64 file_total = 0;
    qint64 overall_done = 0;
    qint64 overall_total = 0;
    qint64 file_number = 0;
    qint64 file_count = 0;
    qint64 arrived = 0;
};

// A check ends with its plan, an update with its result.
using UpdateOutcome = std::variant<UpdatePlan, UpdateResult>;

// Registers the signal argument types for queued delivery. Safe to call more than once.
void register_worker_types();

class UpdateWorker : public QObject {
    Q_OBJECT

  public:
    // `signing`: how to check signed releases of `channel`; absent in a build without a trust
    // root.
    UpdateWorker(std::filesystem::path install_dir, std::string manifest_url, std::string platform,
                 bool check_only = false, std::shared_ptr<HashCache> hash_cache = {},
                 std::shared_ptr<TorrentTransport> torrent_transport = {},
                 std::optional<VerifierSettings> signing = {}, std::string channel = {},
                 std::shared_ptr<RateLimiter> download_limiter = {});

    const std::filesystem::path& install_dir() const { return install_dir_; }
    bool check_only() const { return check_only_; }

    void run();
    // The job itself; run() reports its failures.
    void perform();
    void emit_aggregate_progress(const std::string& path, std::int64_t file_done,
                                 std::int64_t file_total, std::int64_t overall_done,
                                 std::int64_t overall_total, std::int64_t file_number,
                                 std::int64_t file_count, std::int64_t arrived);

  signals:
    void status(const QString& message);
    void progress(const QString& path, qint64 done, qint64 total);
    void aggregate_progress(const kestrane::AggregateProgress& report);
    void plan_ready(const kestrane::Manifest& manifest, const kestrane::UpdatePlan& plan);
    // A check only, before `finished`: the channel's news feed, or nothing.
    void news_ready(const kestrane::NewsFeed& feed);
    void file_finished(const QString& path);
    // An update's hashing of the installed files, at most ten times a second.
    void verification_progress(qint64 done, qint64 total);
    void finished(const kestrane::UpdateOutcome& outcome);
    void failed(const QString& message, const kestrane::FailureCause& cause);

  private:
    const std::filesystem::path install_dir_;
    const std::string manifest_url_;
    const std::string platform_;
    const bool check_only_;
    const std::shared_ptr<HashCache> hash_cache_;
    const std::shared_ptr<TorrentTransport> torrent_transport_;
    const std::optional<VerifierSettings> signing_;
    const std::string channel_;
    const std::shared_ptr<RateLimiter> download_limiter_;
};

class LauncherUpdateWorker : public QObject {
    Q_OBJECT

  public:
    LauncherUpdateWorker(std::string manifest_url, std::string current_version,
                         bool check_only = false, std::optional<VerifierSettings> signing = {});

    bool check_only() const { return check_only_; }

    void run();
    // The job itself; run() reports its failures.
    void perform();

  signals:
    void available(const kestrane::LauncherUpdate& update);
    void status(const QString& message);
    void progress(const QString& file, qint64 done, qint64 total);
    void finished(const kestrane::LauncherUpdateDownload& download);
    void not_available(const QString& message);
    void failed(const QString& message, const kestrane::FailureCause& cause);

  private:
    const std::string manifest_url_;
    const std::string current_version_;
    const bool check_only_;
    const std::optional<VerifierSettings> signing_;
};

}  // namespace kestrane

Q_DECLARE_METATYPE(kestrane::AggregateProgress)
Q_DECLARE_METATYPE(kestrane::Manifest)
Q_DECLARE_METATYPE(kestrane::UpdatePlan)
Q_DECLARE_METATYPE(kestrane::UpdateOutcome)
Q_DECLARE_METATYPE(kestrane::LauncherUpdate)
Q_DECLARE_METATYPE(kestrane::LauncherUpdateDownload)
Q_DECLARE_METATYPE(kestrane::FailureCause)
Q_DECLARE_METATYPE(kestrane::NewsFeed)
