// Starting game and launcher jobs on their own threads, and the handlers of their signals.
#include <QComboBox>
#include <QLabel>
#include <QThread>

#include "gui/main_window.h"
#include "version.h"
#include "window/update_policy.h"

namespace kestrane {

namespace {

// One job on one new thread, wired in a fixed order: the thread (parented to the window) and
// the worker are stored first, so the window counts the job as running from here on; the
// handlers are connected before any terminal signal ends the thread; and the clean-up handler
// runs last, once the thread has finished.
template <typename Worker>
void wire_job(MainWindow* window, QThread*& thread_field, Worker*& worker_field, Worker* worker,
              const std::function<void(Worker*)>& connect_handlers,
              const std::function<void()>& clean_up,
              std::initializer_list<void (Worker::*)(const QString&)> string_terminals,
              const std::function<void(Worker*, QThread*)>& other_terminals) {
    auto* thread = new QThread(window);
    thread_field = thread;
    worker_field = worker;
    worker->moveToThread(thread);
    QObject::connect(thread, &QThread::started, worker, &Worker::run);
    connect_handlers(worker);
    // Direct: the thread ends from its own side, so a window that waits for it cannot block it.
    for (auto terminal : string_terminals) {
        QObject::connect(worker, terminal, thread, &QThread::quit, Qt::DirectConnection);
    }
    other_terminals(worker, thread);
    QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, window, clean_up);
    thread->start();
}

}  // namespace

void MainWindow::start_update_worker(bool check_only) {
    game_check_only = check_only;
    game_freshness = GameFreshness::unknown;
    auto* worker = new UpdateWorker(config_.install_dir, config_.manifest_url, platform_key(),
                                    check_only, game_hash_cache, torrent_transport);
    const auto queued = Qt::QueuedConnection;
    wire_job<UpdateWorker>(
        this, update_thread, update_worker, worker,
        [this, queued](UpdateWorker* w) {
            connect(w, &UpdateWorker::status, this, KESTRANE_GUARDED(on_update_status), queued);
            connect(w, &UpdateWorker::progress, this, KESTRANE_GUARDED(on_update_progress), queued);
            connect(w, &UpdateWorker::aggregate_progress, this,
                    KESTRANE_GUARDED(on_update_aggregate_progress), queued);
            connect(w, &UpdateWorker::plan_ready, this, KESTRANE_GUARDED(on_update_plan), queued);
            connect(w, &UpdateWorker::file_finished, this,
                    KESTRANE_GUARDED(on_update_file_finished), queued);
            connect(w, &UpdateWorker::finished, this, KESTRANE_GUARDED(on_update_finished), queued);
            connect(w, &UpdateWorker::failed, this, KESTRANE_GUARDED(on_update_failed), queued);
        },
        KESTRANE_GUARDED(clear_update_worker), {&UpdateWorker::failed},
        [](UpdateWorker* w, QThread* thread) {
            QObject::connect(w, &UpdateWorker::finished, thread, &QThread::quit,
                             Qt::DirectConnection);
        });
    update_launcher_state();
}

void MainWindow::start_launcher_update_worker(bool check_only, bool silent) {
    launcher_update_silent = silent;
    launcher_freshness = LauncherFreshness::checking;
    auto* worker = new LauncherUpdateWorker(config_.launcher_manifest_url,
                                            std::string(LAUNCHER_VERSION), check_only);
    const auto queued = Qt::QueuedConnection;
    wire_job<LauncherUpdateWorker>(
        this, launcher_update_thread, launcher_update_worker, worker,
        [this, queued](LauncherUpdateWorker* w) {
            connect(w, &LauncherUpdateWorker::status, this,
                    KESTRANE_GUARDED(on_launcher_update_status), queued);
            connect(w, &LauncherUpdateWorker::progress, this,
                    KESTRANE_GUARDED(on_launcher_update_progress), queued);
            connect(w, &LauncherUpdateWorker::finished, this,
                    KESTRANE_GUARDED(on_launcher_update_downloaded), queued);
            connect(w, &LauncherUpdateWorker::available, this,
                    KESTRANE_GUARDED(on_launcher_update_available), queued);
            connect(w, &LauncherUpdateWorker::not_available, this,
                    KESTRANE_GUARDED(on_launcher_update_not_available), queued);
            connect(w, &LauncherUpdateWorker::failed, this,
                    KESTRANE_GUARDED(on_launcher_update_failed), queued);
        },
        KESTRANE_GUARDED(clear_launcher_update_worker),
        {&LauncherUpdateWorker::not_available, &LauncherUpdateWorker::failed},
        [](LauncherUpdateWorker* w, QThread* thread) {
            QObject::connect(w, &LauncherUpdateWorker::available, thread, &QThread::quit,
                             Qt::DirectConnection);
            QObject::connect(w, &LauncherUpdateWorker::finished, thread, &QThread::quit,
                             Qt::DirectConnection);
        });
    update_launcher_state();
}

// Every game check opens with a silent launcher check; the game check job follows only when
// the launcher is current.
void MainWindow::start_game_check() {
    if (closing || install_dialog_open || is_update_running() || is_launcher_update_running()) {
        return;
    }
    game_check_pending = true;
    start_launcher_update_worker(true, true);
}

void MainWindow::on_periodic_update_check() {
    if (closing ||
        !can_start_periodic_update_check(is_update_running(), is_launcher_update_running(),
                                         is_game_process_running())) {
        return;
    }
    start_game_check();
}

// ---- Game job handlers -----------------------------------------------------------------------

void MainWindow::on_update_status(const QString& message) {
    if (closing) return;
    patch_status->setText(message);
}

void MainWindow::on_update_progress(const QString&, qint64, qint64) {}

void MainWindow::on_update_aggregate_progress(const AggregateProgress&) {}

void MainWindow::on_update_plan(const Manifest& manifest, const UpdatePlan&) {
    if (closing) return;
    int torrents = 0;
    for (const ManifestFile& file : manifest.files) torrents += file.has_torrent() ? 1 : 0;
    p2p_manifest_torrents = torrents;
}

void MainWindow::on_update_file_finished(const QString&) {}

void MainWindow::on_update_finished(const UpdateOutcome& outcome) {
    if (closing) return;
    if (const auto* plan = std::get_if<UpdatePlan>(&outcome)) {
        game_freshness = plan->files.empty() && is_game_installed() ? GameFreshness::current
                                                                    : GameFreshness::required;
    } else {
        game_freshness = GameFreshness::unknown;
    }
}

void MainWindow::on_update_failed(const QString& message) {
    if (closing) return;
    LOGGER.error("Game update failed: %s", message.toStdString());
    game_freshness = GameFreshness::failed;
    update_launcher_state();
}

void MainWindow::clear_update_worker() {
    update_thread = nullptr;
    update_worker = nullptr;
    game_check_only = false;
    if (closing) return;
    update_launcher_state();
}

// ---- Launcher job handlers -------------------------------------------------------------------

void MainWindow::on_launcher_update_status(const QString& message) {
    if (closing || launcher_update_silent) return;
    patch_status->setText(message);
}

void MainWindow::on_launcher_update_progress(const QString&, qint64, qint64) {}

void MainWindow::on_launcher_update_downloaded(const LauncherUpdateDownload& download) {
    if (closing) return;
    available_launcher_update = download.update;
    launcher_freshness = LauncherFreshness::required;
}

void MainWindow::on_launcher_update_available(const LauncherUpdate& update) {
    if (closing) return;
    available_launcher_update = update;
    launcher_freshness = LauncherFreshness::required;
}

void MainWindow::on_launcher_update_not_available(const QString&) {
    if (closing) return;
    launcher_freshness = LauncherFreshness::current;
}

void MainWindow::on_launcher_update_failed(const QString& message) {
    if (closing) return;
    LOGGER.error("Launcher update check failed: %s", message.toStdString());
    launcher_freshness =
        available_launcher_update ? LauncherFreshness::required : LauncherFreshness::failed;
}

void MainWindow::clear_launcher_update_worker() {
    launcher_update_thread = nullptr;
    launcher_update_worker = nullptr;
    launcher_update_silent = false;
    if (closing) return;
    if (game_check_pending && launcher_freshness == LauncherFreshness::current) {
        game_check_pending = false;
        start_update_worker(true);
        return;
    }
    game_check_pending = false;
    update_launcher_state();
}

// ---- Actions whose flows are still to come ---------------------------------------------------

void MainWindow::on_play() {}
void MainWindow::on_change_install_dir() {}
void MainWindow::on_launcher_update_clicked() {}
void MainWindow::on_settings() {}
void MainWindow::on_update_channel_changed(int) {}
void MainWindow::on_auto_update_toggled(bool) {}

}  // namespace kestrane
