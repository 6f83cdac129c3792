// Starting game and launcher jobs on their own threads, and the handlers of their signals.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>

#include "base/version.h"
#include "gui/main_window.h"
#include "presentation/flow_texts.h"
#include "presentation/update_policy.h"
#include "settings/installed_releases.h"

namespace kestrane {

namespace {

// Runs the game job and the launcher job on their own threads and turns their signals into
// freshness states, bars, log lines and boxes. A game check passes through start_game_check(), a
// silent launcher check, clear_launcher_update_worker(), start_game_update(),
// clear_update_worker() and finish_pending_game_action(), which may launch the game or start an
// automatic update. A finished update run leads to another check. Result handlers record the
// outcome, and the clean-up handlers choose the next step once the thread has ended. Flags such as
// game_check_pending, game_check_only and launch_after_check carry the intent from step to step,
// so they must be set before a job starts.
QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

QString bytes(std::int64_t count) {
    return qtext(format_bytes(static_cast<double>(count)));
}

void show_bar(QProgressBar* bar, const BarView& view) {
    if (view.busy) {
        // Qt draws the range 0 to 0 as a moving bar without a percentage. The other branch sets 0
        // to 100 again, so a bar leaves the busy state with its next measured view.
        bar->setRange(0, 0);
    } else {
        bar->setRange(0, 100);
        bar->setValue(view.value);
    }
    bar->setFormat(qtext(view.text));
}

// Setting the range on each call also ends a busy state left by show_bar() or by launcher progress
// without a total.
void set_bar(QProgressBar* bar, int value, const QString& text) {
    bar->setRange(0, 100);
    bar->setValue(value);
    bar->setFormat(text);
}

// One job on one new thread, wired in a fixed order: the thread (parented to the window) and
// the worker are stored first, so the window counts the job as running from here on; the
// handlers are connected before any terminal signal ends the thread; and the clean-up handler
// runs last, once the thread has finished.
template <typename Worker, typename... Terminals>
void wire_job(MainWindow* window, QThread*& thread_field, QPointer<Worker>& worker_field,
              Worker* worker, const std::function<void(Worker*)>& connect_handlers,
              const std::function<void()>& clean_up, Terminals... terminals) {
    auto* thread = new QThread(window);
    thread_field = thread;
    worker_field = worker;
    // Qt moves only objects without a parent, so the worker must be created without one. After the
    // move, run executes on the new thread.
    worker->moveToThread(thread);
    QObject::connect(thread, &QThread::started, worker, &Worker::run);
    connect_handlers(worker);
    // Direct: the thread ends from its own side, so a window that waits for it cannot block it.
    (QObject::connect(worker, terminals, thread, &QThread::quit, Qt::DirectConnection), ...);
    // Qt still carries out deferred deletions for a thread that has just finished, so the worker
    // is freed although its event loop has ended.
    QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // The window is the context object, so the clean-up runs on the window's thread and is dropped
    // if the window goes first. The job's last result was queued to the window earlier, so its
    // handler starts before the clean-up does.
    QObject::connect(thread, &QThread::finished, window, clean_up);
    thread->start();
}

}  // namespace

void MainWindow::start_update_worker(bool check_only) {
    // Remembers which folder this job works on, so that game_job_folder_changed() can tell whether
    // its results still concern the configured one.
    update_job_dir_ = config_.install_dir;
    auto* worker = new UpdateWorker(config_.install_dir, config_.manifest_url, platform_key(),
                                    check_only, game_hash_cache, torrent_transport, signing(),
                                    config_.update_channel, download_limiter);
    // Widgets may be touched only on the window's thread; queued delivery brings each worker
    // signal there.
    const auto queued = Qt::QueuedConnection;
    wire_job<UpdateWorker>(
        this, update_thread, update_worker, worker,
        [this, queued](UpdateWorker* w) {
            connect(w, &UpdateWorker::status, this, KESTRANE_GUARDED(on_update_status), queued);
            connect(w, &UpdateWorker::progress, this, KESTRANE_GUARDED(on_update_progress), queued);
            connect(w, &UpdateWorker::aggregate_progress, this,
                    KESTRANE_GUARDED(on_update_aggregate_progress), queued);
            connect(w, &UpdateWorker::plan_ready, this, KESTRANE_GUARDED(on_update_plan), queued);
            connect(w, &UpdateWorker::news_ready, this, KESTRANE_GUARDED(on_news_ready), queued);
            connect(w, &UpdateWorker::file_finished, this,
                    KESTRANE_GUARDED(on_update_file_finished), queued);
            connect(w, &UpdateWorker::verification_progress, this,
                    KESTRANE_GUARDED(on_verification_progress), queued);
            connect(w, &UpdateWorker::finished, this, KESTRANE_GUARDED(on_update_finished), queued);
            connect(w, &UpdateWorker::failed, this, KESTRANE_GUARDED(on_update_failed), queued);
        },
        KESTRANE_GUARDED(clear_update_worker), &UpdateWorker::finished, &UpdateWorker::failed);
}

// All four outcomes are passed as terminal signals. One left out would keep the thread's event
// loop running after that outcome, and the clean-up would not come.
void MainWindow::start_launcher_update_worker(bool check_only) {
    auto* worker = new LauncherUpdateWorker(config_.launcher_manifest_url,
                                            std::string(LAUNCHER_VERSION), check_only, signing());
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
        KESTRANE_GUARDED(clear_launcher_update_worker), &LauncherUpdateWorker::available,
        &LauncherUpdateWorker::finished, &LauncherUpdateWorker::not_available,
        &LauncherUpdateWorker::failed);
}

// Tells whether the running job belongs to a folder the user has since left. If a job starts in
// folder A and the configuration then changes to B, the plan, news and result handlers drop what A
// reports, and the clean-up asks for a check of B. Without a running job the answer is false,
// whatever the folders are.
bool MainWindow::game_job_folder_changed() const {
    return is_update_running() && update_job_dir_ != config_.install_dir;
}

// ---- Game check and update -------------------------------------------------------------------

// Every game check opens with a silent launcher check; the check job itself is started by that
// job's clean-up, and only while the launcher is current.
bool MainWindow::start_game_check(bool launch_after) {
    if (closing || install_dialog_open || is_update_running() || is_launcher_update_running() ||
        is_game_process_running()) {
        return false;
    }
    // Both wishes are stored before the launcher check starts and taken back if it is refused.
    // Otherwise the clean-up of some later launcher job would act on them.
    launch_after_check = launch_after;
    game_check_pending = true;
    if (!start_launcher_update_check(true)) {
        game_check_pending = false;
        launch_after_check = false;
    }
    return game_check_pending;
}

// Takes the step that the last check allows: a launch that was asked for, or else an automatic
// update. A launch wish is used up by the first call that gets past the guard. For example, with a
// launch wanted, the game in need of an update and auto update on, the update starts and the wish
// is gone. A call stopped by the guard leaves the wish as it was.
void MainWindow::finish_pending_game_action() {
    if (closing || launcher_freshness != LauncherFreshness::current || is_update_running() ||
        is_launcher_update_running() || is_game_process_running()) {
        return;
    }
    const bool launch = launch_after_check && game_freshness == GameFreshness::current;
    launch_after_check = false;
    if (launch) {
        launch_verified_game();
    } else if (config_.auto_update_game && game_freshness == GameFreshness::required) {
        start_game_update(true);
    }
}

// Starts a check or an update, depending on game_check_only, which the caller must set beforehand.
// With automatic set, the user's setting and should_auto_update_game() must also agree. Each
// refusal comes before the first change, so a false result leaves bars, buttons and freshness as
// they were.
bool MainWindow::start_game_update(bool automatic) {
    if (closing || launcher_freshness != LauncherFreshness::current || install_dialog_open ||
        is_update_running() || is_game_process_running()) {
        return false;
    }
    if (automatic &&
        (!config_.auto_update_game ||
         !should_auto_update_game(is_game_installed(), is_update_running(),
                                  is_launcher_update_running(), is_game_process_running()))) {
        return false;
    }
    // A manual start is refused here during a launcher job; an automatic one has already passed
    // that state to should_auto_update_game().
    if (!automatic && is_launcher_update_running()) return false;
    if (!game_check_only) {
        clear_file_progress();
        progress_bar->hide();
        // The estimates live longer than a run, so samples from an earlier one must go before this
        // one adds its own.
        overall_estimate.reset();
        verification_estimate.reset();
        set_bar(overall_progress_bar, 0, "All files: preparing update");
        overall_progress_bar->show();
    }
    const char* action =
        game_check_only ? "Checking game files" : (automatic ? "Auto updating" : "Updating");
    LOGGER.info("%s from %s", action, config_.manifest_url);
    patch_status->setText("Updating game files...");
    // The earlier answer stops counting as soon as a job starts. After an update run,
    // clear_update_worker() takes unknown as the sign that a new check is due.
    game_freshness = GameFreshness::unknown;
    play_btn->setEnabled(false);
    channel_combo->setEnabled(false);
    start_update_worker(game_check_only);
    update_launcher_state();
    // Written after update_launcher_state(), which may set the status line itself.
    if (game_check_only) patch_status->setText("Checking for game updates...");
    return true;
}

void MainWindow::start_auto_update_timer() {
    // The window is the parent, so the timer is destroyed along with it.
    auto_update_timer = new QTimer(this);
    auto_update_timer->setInterval(AUTO_UPDATE_INTERVAL_MS);
    connect(auto_update_timer, &QTimer::timeout, this, KESTRANE_GUARDED(on_periodic_update_check));
    auto_update_timer->start();
}

// A turn that falls into a running job or game is skipped, not queued; the next timeout asks
// again.
void MainWindow::on_periodic_update_check() {
    if (can_start_periodic_update_check(is_update_running(), is_launcher_update_running(),
                                        is_game_process_running())) {
        start_game_check();
    }
}

void MainWindow::on_auto_update_toggled(bool enabled) {
    try {
        config_.set_auto_update_game(enabled);
    } catch (const std::exception& error) {
        // Signals are blocked while the box goes back to the value in config_; otherwise the
        // change would be announced as a new toggle and lead to another save.
        const QSignalBlocker blocker(auto_update_checkbox);
        auto_update_checkbox->setChecked(config_.auto_update_game);
        dialogs_->message(this, WindowDialogs::Kind::warning, "Auto update",
                          QString("Could not save the setting: %1").arg(error.what()));
        return;
    }
    // When the box is switched on, an update that the last check found can start right away
    // instead of waiting for the next check.
    finish_pending_game_action();
}

// The map only points at bars that file_progress_bars lists, so clearing it destroys no widget.
// Hiding the bars alone would leave them taken, and new files would find none free.
void MainWindow::clear_file_progress() {
    active_file_bars.clear();
    for (QProgressBar* bar : file_progress_bars) bar->hide();
}

// The worker's wording steers the window: fixed prefixes choose the status line, so a text changed
// in the worker must be changed here too. A message that matches none of them is only logged.
void MainWindow::on_update_status(const QString& message) {
    // Which key signed the release and until when, in the update log once per release.
    if (message.startsWith("Signed release ")) {
        if (message != last_signature_line_) {
            last_signature_line_ = message;
            append_update_log(message);
        }
        return;
    }
    LOGGER.info("%s", message.toStdString());
    if (message == "Checking update manifest...") {
        // During a verification the status line keeps the text set by on_verify_game_files().
        if (!verifying_game_files) patch_status->setText("Checking for game updates...");
    } else if (message.startsWith("Downloading ") || message.startsWith("Using HTTP ")) {
        patch_status->setText("Downloading game files...");
    } else if (message.startsWith("Verified ")) {
        patch_status->setText("Updating game files...");
    }
}

void MainWindow::on_update_plan(const Manifest& manifest, const UpdatePlan& plan) {
    if (closing || game_job_folder_changed()) return;
    int torrents = 0;
    for (const ManifestFile& file : manifest.files) {
        if (file.has_torrent() && !file.torrent.empty()) ++torrents;
    }
    p2p_manifest_torrents = torrents;
    offered_release = release_label(manifest);
    installed_release = read_installed_release(config_.settings_path, config_.install_dir);
    // A lagging cache's answer, said once in the update log until the server catches up.
    if (manifest.stale_notice) {
        const QString notice = qtext(*manifest.stale_notice);
        if (notice != last_stale_line_) append_update_log(notice);
        last_stale_line_ = notice;
    } else {
        // An answer without the notice clears the memory, so the same notice is written again if
        // the cache falls behind later.
        last_stale_line_.clear();
    }
    if (plan.files.empty()) {
        // Once nothing is left to update, the last announcement is forgotten; the same set of
        // files needed again later is then announced again.
        last_update_notice.reset();
        return;
    }
    // Only an update run looks for what a stopped run kept: said once, below its plan.
    const auto resuming = resume_plan_line(plan);
    // The notice holds the folder, the manifest address, the release and each planned file's path,
    // size and hash. Two equal notices mean the same offer, so a repeated check adds nothing to
    // the log. An update run that comes with the plan its check announced adds at most the resume
    // line, while one changed hash or another folder brings the full announcement.
    UpdateNotice notice{
        config_.install_dir.string(), config_.manifest_url, release_label(manifest), {}};
    for (const ManifestFile& file : plan.files) {
        notice.files.emplace_back(file.path, file.size, file.sha256);
    }
    if (last_update_notice == notice) {
        if (resuming) append_update_log(qtext(*resuming));
        return;
    }
    last_update_notice = std::move(notice);
    append_update_log(qtext("Game update available @ " +
                            notice_timestamp(static_cast<std::time_t>(services_.clock()))));
    append_update_log(qtext(release_offer_text(*offered_release, installed_release)));
    append_update_log(qtext(plan_summary_text(plan)));
    for (const std::string& line : patch_plan_lines(plan)) append_update_log(qtext(line));
    if (resuming) append_update_log(qtext(*resuming));
}

void MainWindow::on_news_ready(const NewsFeed& feed) {
    if (closing || game_job_folder_changed()) return;
    show_news(feed);
}

// Gives a file a bar with its first report and keeps the pair in active_file_bars until the file
// finishes. A bar is free when no entry points at it, and the first free one is taken. With the
// first two bars in use, a third path gets the third bar; if the first file then finishes, the
// next new path takes the first bar and replaces its finished text.
void MainWindow::on_update_progress(const QString& path, qint64 done, qint64 total) {
    QProgressBar* bar = nullptr;
    if (const auto it = active_file_bars.find(path); it != active_file_bars.end()) {
        bar = it->second;
    } else {
        for (QProgressBar* candidate : file_progress_bars) {
            const bool held =
                std::any_of(active_file_bars.begin(), active_file_bars.end(),
                            [&](const auto& entry) { return entry.second == candidate; });
            if (!held) {
                bar = candidate;
                break;
            }
        }
        if (bar == nullptr) return;  // never more than four files move at once
        active_file_bars[path] = bar;
    }
    bar->setToolTip(path);
    bar->show();
    show_bar(bar, file_bar_view(path.toStdString(), done, total));
}

// Removing the entry frees the bar for another path, yet it stays on screen at 100 until it is
// reused or hidden. A file that finished without a progress report has no entry and gets only the
// log line.
void MainWindow::on_update_file_finished(const QString& path) {
    const QString name = qtext(display_file_name(path.toStdString()));
    append_update_log(QString("Downloaded %1.").arg(name));
    if (const auto it = active_file_bars.find(path); it != active_file_bars.end()) {
        QProgressBar* bar = it->second;
        active_file_bars.erase(it);
        set_bar(bar, 100, name + QString::fromUtf8(" \u2014 complete"));
    }
}

void MainWindow::on_update_aggregate_progress(const AggregateProgress& report) {
    BarView view = overall_bar_view(report.overall_done, report.overall_total, report.file_number,
                                    report.file_count);
    overall_estimate.add(steady_seconds(), report.overall_done, report.overall_total,
                         report.arrived);
    // The estimate is added only while something remains: at 80 of 100 the text gets the suffix,
    // at 100 of 100 it does not.
    if (!view.busy && report.overall_done < report.overall_total) {
        view.text += overall_estimate.suffix();
    }
    show_bar(overall_progress_bar, view);
    // The speed line shows the bar's figure, drawn with it rather than a second later.
    if (const auto rate = overall_estimate.current_rate(); rate && download_status->isVisible()) {
        // The inner cast drops the fraction before formatting, so a rate of 1536.9 is formatted as
        // 1536.
        download_status->setText(
            qtext("Download speed: " +
                  format_bytes(static_cast<double>(static_cast<std::int64_t>(*rate))) + "/s"));
    }
}

void MainWindow::on_verification_progress(qint64 done, qint64 total) {
    // A report still in the queue when the verification ends is dropped here, so it cannot draw
    // over the final text of the bar, which update progress uses too.
    if (!verifying_game_files || closing) return;
    BarView view = verification_bar_view(done, total);
    verification_estimate.add(steady_seconds(), done, total);
    if (!view.busy && done < total) view.text += verification_estimate.suffix();
    show_bar(overall_progress_bar, view);
}

void MainWindow::on_verify_game_files() {
    if (closing || busy() || install_dialog_open) {
        dialogs_->message(this, WindowDialogs::Kind::information, "Verify game files",
                          "Finish the current update or close the game before verifying.");
        return;
    }
    // The cache would vouch for a file changed behind its back; the update hashes every file
    // itself, and the checks after it start afresh too.
    game_hash_cache->clear();
    // start_game_update() reads this flag; left true, it would start a mere check instead of the
    // run that hashes and repairs.
    game_check_only = false;
    verifying_game_files = true;
    if (!start_game_update(false)) {
        // Taken back on refusal, or the next update's result would be logged as that of a
        // verification.
        verifying_game_files = false;
        dialogs_->message(this, WindowDialogs::Kind::information, "Verify game files",
                          "The game files cannot be verified while the launcher needs an "
                          "update. Update the launcher first.");
        return;
    }
    LOGGER.info("Verifying game files in %s", config_.install_dir.string());
    append_update_log("Verifying game files... [START]");
    // These lines follow the start on purpose: start_game_update() has just written its own bar
    // text and status line, which they replace.
    show_bar(overall_progress_bar, verification_bar_view(0, 0));
    patch_status->setText("Verifying game files...");
}

// The outcome's type tells the two kinds of run apart: a plan comes from a check, a result from an
// update. Only a check decides whether the game is current.
void MainWindow::on_update_finished(const UpdateOutcome& outcome) {
    if (closing || game_job_folder_changed()) return;
    if (const auto* plan = std::get_if<UpdatePlan>(&outcome)) {
        // An empty plan is not enough to be current: if the game does not count as installed, the
        // answer is still required.
        game_freshness = !plan->files.empty() || !is_game_installed() ? GameFreshness::required
                                                                      : GameFreshness::current;
        if (game_freshness == GameFreshness::current) remember_installed_release();
        return;
    }
    const auto& result = std::get<UpdateResult>(outcome);
    // A finished update does not declare the game current. Left at unknown, the state makes
    // clear_update_worker() ask for a new check, and that check gives the answer.
    game_freshness = GameFreshness::unknown;
    // Reads and clears the flag in one step, so the summary appears once and later progress
    // reports no longer count as verification.
    if (std::exchange(verifying_game_files, false)) {
        append_update_log(qtext(verification_result_text(result)));
    }
    set_bar(overall_progress_bar, 100, "All files: update complete");
    LOGGER.info("Game release checked: %s", result.release_version);
    if (result.files_downloaded > 0) {
        patch_status->setText(QString("Updated %1 (%2).")
                                  .arg(qtext(count_text(result.files_downloaded, "game file")))
                                  .arg(bytes(result.bytes_to_download)));
        append_update_log(QString("Downloaded %1 (%2)... [OK]")
                              .arg(qtext(count_text(result.files_downloaded, "file")))
                              .arg(bytes(result.bytes_to_download)));
        if (const auto patched = patched_files_text(result)) append_update_log(qtext(*patched));
        if (const auto resumed = resumed_files_text(result)) append_update_log(qtext(*resumed));
        append_update_log(QString("Skipped %1 (%2)... [OK]")
                              .arg(qtext(count_text(result.files_skipped, "file")))
                              .arg(bytes(result.bytes_skipped)));
        LOGGER.info("Plan details: %s missing, %s changed, %s size mismatch", result.missing_files,
                    result.changed_files, result.size_mismatch_files);
    } else {
        patch_status->setText("Game is up to date.");
    }
}

void MainWindow::on_update_failed(const QString& message, const FailureCause& cause) {
    if (closing || game_job_folder_changed()) return;
    const bool was_update = !game_check_only;
    verifying_game_files = false;
    // Set to failed rather than unknown: after a failed update, unknown would make
    // clear_update_worker() start a check straight away.
    game_freshness = GameFreshness::failed;
    // A launch waiting for this run is given up, so a later check does not start the game
    // unexpectedly.
    launch_after_check = false;
    progress_bar->hide();
    clear_file_progress();
    overall_progress_bar->hide();
    update_launcher_state();
    LOGGER.error("Game update failed: %s", message.toStdString());
    const QString reason = qtext(failure_cause_text(cause, failure_subject(false)));
    patch_status->setText("Game update failed. Please try again.");
    append_update_log("Game update failed. Please try again.");
    if (!reason.isEmpty()) append_update_log(reason);
    // A failed check shows in the status line and the log only; the box is kept for update runs.
    if (was_update) {
        dialogs_->message(this, WindowDialogs::Kind::critical, "Update failed",
                          "Could not finish the game update. Please try again.", reason);
    }
}

// Chooses what follows a game job. A changed folder, or an update that left the freshness unknown,
// asks for a new check. A finished check goes on to finish_pending_game_action(), and so does a
// failed update, where the failed state lets nothing start.
void MainWindow::clear_update_worker() {
    // Both answers are taken first, because the fields they rest on are reset just below; once the
    // job no longer counts as running, a changed folder could not be noticed.
    const bool folder_changed = game_job_folder_changed();
    const bool was_check = game_check_only;
    // Only the pointers are cleared here; the objects are freed by the deleteLater connections
    // made in wire_job().
    update_thread = nullptr;
    update_worker = nullptr;
    game_check_only = false;
    verifying_game_files = false;
    // The bars of an update stay on screen through the check that follows it, and go with it.
    if (was_check) {
        clear_file_progress();
        overall_progress_bar->hide();
    }
    update_launcher_state();
    if (closing) return;
    if (folder_changed || (!was_check && game_freshness == GameFreshness::unknown)) {
        start_game_check();
    } else {
        finish_pending_game_action();
    }
}

// ---- Launcher update -------------------------------------------------------------------------

bool MainWindow::start_launcher_update_check(bool silent) {
    if (closing || install_dialog_open || is_launcher_update_running() || is_update_running()) {
        return false;
    }
    // Set before the worker starts, because the handlers read it to choose between quiet logging
    // and visible bars, status texts and boxes.
    launcher_update_silent = silent;
    launcher_freshness = LauncherFreshness::checking;
    if (!silent) {
        clear_file_progress();
        overall_progress_bar->hide();
        set_bar(progress_bar, 0, "Checking launcher");
        progress_bar->show();
        append_update_log("Checking launcher update... [START]");
    }
    launcher_update_btn->setEnabled(false);
    play_btn->setEnabled(false);
    channel_combo->setEnabled(false);
    // Drops a line left by an earlier job, which this job's clean-up would otherwise show as its
    // own result.
    launcher_job_result_.reset();
    // The silent flag is passed on as check_only, so a background run only checks, while a click
    // on the button asks for the download too.
    start_launcher_update_worker(silent);
    update_launcher_state();
    // After the derivation, which would otherwise replace it with its generic launcher line.
    if (!silent) {
        patch_status->setText(
            QString("Checking launcher %1")
                .arg(QString::fromUtf8(LAUNCHER_VERSION.data(),
                                       static_cast<int>(LAUNCHER_VERSION.size()))));
    }
    return true;
}

void MainWindow::on_launcher_update_clicked() {
    start_launcher_update_check(false);
}

void MainWindow::on_launcher_update_status(const QString& message) {
    LOGGER.info("Launcher update: %s", message.toStdString());
    if (!launcher_update_silent) patch_status->setText("Downloading launcher update...");
}

void MainWindow::on_launcher_update_progress(const QString&, qint64 done, qint64 total) {
    // Without a positive total there is no percentage to compute, so the bar turns busy until a
    // later report brings one.
    if (total > 0) {
        const int percent = progress_percent(done, total);
        set_bar(progress_bar, percent, QString("Launcher update %1%").arg(percent));
    } else {
        progress_bar->setRange(0, 0);
        progress_bar->setFormat("Downloading launcher update...");
    }
}

// The label follows available_launcher_update, so that value must be set or reset before this
// call.
void MainWindow::show_launcher_update_button() {
    if (available_launcher_update) {
        launcher_update_btn->setText("Install Update");
        launcher_update_btn->setToolTip(
            QString("Launcher %1 is available. Click to download and install.")
                .arg(qtext(available_launcher_update->manifest.version)));
    } else {
        launcher_update_btn->setText("Launcher Update");
        launcher_update_btn->setToolTip({});
    }
}

void MainWindow::on_launcher_update_available(const LauncherUpdate& update) {
    if (closing) return;
    // The version is read before the new update replaces it, so each find is logged once in a row.
    // If version 1.4 is found twice and then 1.5, two lines are written. With no earlier update
    // the comparison is unequal and the line appears.
    const std::optional<std::string> previous =
        available_launcher_update ? std::optional(available_launcher_update->manifest.version)
                                  : std::nullopt;
    available_launcher_update = update;
    launcher_freshness = LauncherFreshness::required;
    show_launcher_update_button();
    if (previous != update.manifest.version) {
        append_update_log(
            QString("Launcher %1 update found @ %2. Click Install Update to update.")
                .arg(qtext(update.manifest.version),
                     qtext(notice_timestamp(static_cast<std::time_t>(services_.clock())))));
    }
}

void MainWindow::on_launcher_update_downloaded(const LauncherUpdateDownload& download) {
    if (closing) return;
    // A downloaded update is first recorded as an available one. If the user then declines to open
    // it, the launcher still counts as outdated and the button keeps offering the install.
    on_launcher_update_available(download.update);
    const QString version = qtext(download.update.manifest.version);
    set_bar(progress_bar, 100, "Launcher update ready");
    append_update_log(QString("Launcher update %1 downloaded... [OK]").arg(version));
    // The box lets queued events run: the job's clean-up may finish meanwhile, so the answer
    // uses only what this handler was given.
    const bool open_now = dialogs_->ask(
        this, "Launcher Update Ready",
        QString("Launcher %1 has been downloaded and verified.\n\nOpen it now and close this "
                "launcher?")
            .arg(version),
        true);
    if (!open_now) {
        // Stored for the clean-up, which puts it back after update_launcher_state() has rewritten
        // the status line. The direct write below covers the case where the clean-up already ran
        // while the box was open; the stored copy is then dropped by the next launcher check.
        launcher_job_result_ = QString("Launcher %1 downloaded.").arg(version);
        patch_status->setText(*launcher_job_result_);
        return;
    }
    try {
        open_launcher_update_artifact(download.path, download.update.artifact);
    } catch (const std::exception& error) {
        LOGGER.error("Launcher update could not be opened: %s", error.what());
        patch_status->setText("Could not open the launcher installer.");
        dialogs_->message(this, WindowDialogs::Kind::warning, "Launcher Update",
                          "Could not open the installer. Please download it from the website "
                          "and try again.");
        return;
    }
    // Reached only when opening the installer threw nothing; after a failure this launcher stays
    // open.
    close();
}

void MainWindow::on_launcher_update_not_available(const QString& message) {
    launcher_freshness = LauncherFreshness::current;
    // A good answer ends the run of failures, so the same cause is logged again if it returns
    // later.
    last_silent_failure_.reset();
    available_launcher_update.reset();
    show_launcher_update_button();
    // What stands above applies to both kinds of check; the bar, status and log lines below are
    // only for one the user asked for.
    if (launcher_update_silent) return;
    progress_bar->hide();
    launcher_job_result_ = message;
    patch_status->setText(message);
    append_update_log("Launcher is current... [OK]");
}

void MainWindow::on_launcher_update_failed(const QString& message, const FailureCause& cause) {
    if (closing) return;
    // A failure does not cancel an update found earlier: that one stays required and on offer.
    // Neither value is current, so the clean-up starts no game check.
    launcher_freshness =
        available_launcher_update ? LauncherFreshness::required : LauncherFreshness::failed;
    // No fresh game check follows a failed launcher check: a launch asked for before it must
    // not happen on an older answer.
    launch_after_check = false;
    LOGGER.error("Launcher update failed: %s", message.toStdString());
    const QString reason = qtext(failure_cause_text(cause, failure_subject(true)));
    if (launcher_update_silent) {
        // The status line says the check failed; the log says why, once per cause rather than
        // at every minute's retry.
        if (!reason.isEmpty() && last_silent_failure_ != reason) {
            last_silent_failure_ = reason;
            append_update_log("Launcher check failed: " + reason);
        }
        return;
    }
    progress_bar->hide();
    // Stored before the box opens, since the clean-up may run while it is shown and needs the line
    // by then.
    launcher_job_result_ = "Launcher update failed. Please try again.";
    patch_status->setText(*launcher_job_result_);
    append_update_log("Launcher update failed. Please try again.");
    if (!reason.isEmpty()) append_update_log(reason);
    dialogs_->message(this, WindowDialogs::Kind::warning, "Launcher Update",
                      "Could not update the launcher. Please try again.", reason);
}

void MainWindow::clear_launcher_update_worker() {
    // Cleared before anything else, because start_game_update() below refuses a manual start while
    // a launcher job counts as running.
    launcher_update_thread = nullptr;
    launcher_update_worker = nullptr;
    launcher_update_silent = false;
    launcher_update_btn->setEnabled(!is_update_running());
    channel_combo->setEnabled(!is_update_running());
    update_launcher_state();
    // The job's own line goes back in after update_launcher_state() has written its general one,
    // and the exchange makes sure it is shown once.
    if (const auto result = std::exchange(launcher_job_result_, std::nullopt)) {
        patch_status->setText(*result);
    }
    if (closing) return;
    // The wish for a check is taken whatever the launcher's answer was; left set, it would be
    // carried out after some later, unrelated launcher job.
    const bool pending = std::exchange(game_check_pending, false);
    if (pending && launcher_freshness == LauncherFreshness::current) {
        // Turns the start below into a check. Its false argument means not automatic, so the check
        // runs even with auto update switched off.
        game_check_only = true;
        // A refused start would leave the flag set for whatever game job comes next, and a
        // launch wish with no check to follow.
        if (!start_game_update(false)) {
            game_check_only = false;
            launch_after_check = false;
        }
    } else {
        // No game check follows this launcher job, so a launch asked for earlier would start
        // the game on the answer of a check from before: the wish goes.
        launch_after_check = false;
        finish_pending_game_action();
    }
}

}  // namespace kestrane
