// Game checks and updates: when they start, what their steps show, and what follows them.
#include <QTimer>

#include "base/diagnostics.h"
#include "gui/job_controller.h"
#include "settings/installed_releases.h"

namespace kestrane {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

QString bytes(std::int64_t count) {
    return qtext(format_bytes(static_cast<double>(count)));
}

// The leading false is the busy flag, so this bar shows a known percentage. A step of unknown
// length needs a BarView built with true instead, as the launcher download does.
BarView bar(int value, const std::string& text) {
    return BarView{false, value, text};
}

}  // namespace

// Seconds on a clock that never goes back, counted from an arbitrary start. Only differences
// between two readings mean anything, which is all the estimates need, and a change of the system
// time cannot distort a rate.
double JobController::steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Copies what a job needs out of config_ before its thread starts, so the job does not read
// config_ while the window may be changing it. Pre-loads use the same settings but ignore the hash
// cache. check_only is left for start_game_job() to set.
GameJob::Settings JobController::game_job_settings() const {
    GameJob::Settings settings;
    settings.install_dir = config_.install_dir;
    settings.manifest_url = config_.manifest_url;
    settings.platform = platform_key();
    settings.hash_cache = game_hash_cache_;
    settings.torrent_transport = transport_;
    settings.signing = signing();
    settings.channel = config_.update_channel;
    settings.download_limiter = download_limiter_;
    return settings;
}

void JobController::start_game_job(bool check_only) {
    // The pre-load holds the install folder and the transport's attention: it gives way, and
    // goes on after the check from what it kept.
    stop_preload(true);
    // Noted together with the settings, which copy the same folder. The handlers ask
    // game_job_folder_changed() before they use a result, so both values must come from the same
    // moment.
    game_job_dir_ = config_.install_dir;
    GameJob::Settings settings = game_job_settings();
    // Decides what the job's `finished` carries: an UpdatePlan after a check, an UpdateResult
    // after an update.
    settings.check_only = check_only;
    run_job<GameJob>(
        game_job_, new GameJob(std::move(settings)),
        [this](GameJob* job) {
            // The job emits from its worker thread. With `this` as the context object Qt queues
            // the calls to the controller's own thread, so the handlers may touch its members
            // without locks. New argument types must be added to register_job_types().
            connect(job, &GameJob::event, this,
                    guarded(this, "on_game_event", &JobController::on_game_event));
            connect(job, &GameJob::news_ready, this,
                    guarded(this, "on_news_ready", &JobController::on_news_ready));
            connect(job, &GameJob::finished, this,
                    guarded(this, "on_update_finished", &JobController::on_update_finished));
            connect(job, &Job::failed, this,
                    guarded(this, "on_update_failed", &JobController::on_update_failed));
        },
        &JobController::clear_game_job);
}

// Every game check opens with a silent launcher check; the check job itself is started by that
// job's clean-up, and only while the launcher is current.
bool JobController::start_game_check(bool launch_after) {
    if (!may_start(JobKind::game_check)) return false;
    // Both wishes are set before the launcher job starts, because clear_launcher_job() acts on
    // them and state_changed is emitted while that job is being started. A refused start takes
    // them back below, or a later launcher job would act on them.
    launch_after_check_ = launch_after;
    game_check_pending_ = true;
    if (!start_launcher_update_check(true)) {
        game_check_pending_ = false;
        launch_after_check_ = false;
    }
    // True means that the launcher check has started, not that the game check has: that one still
    // depends on the launcher's answer.
    return game_check_pending_;
}

// Runs from the clean-up of both the launcher job and the game job. The launch wish is good for
// one use: if it was set but the check found the game out of date, it is dropped here, and an
// automatic update may start instead of the game.
void JobController::finish_pending_game_action() {
    if (!may_start(JobKind::game_update)) return;
    const bool launch = launch_after_check_ && game_freshness_ == GameFreshness::current;
    launch_after_check_ = false;
    if (launch) {
        launch_verified_game();
    } else if (config_.auto_update_game && game_freshness_ == GameFreshness::required) {
        start_game_update(true);
    }
}

// Starts checks as well as updates: the caller sets game_check_only_ beforehand, and
// clear_game_job() resets it. `automatic` changes only which permission is asked for and the word
// in the log.
bool JobController::start_game_update(bool automatic) {
    if (!may_start(automatic ? JobKind::automatic_update : JobKind::game_update)) return false;
    if (!game_check_only_) {
        emit file_bars_cleared();
        emit launcher_bar_visible(false);
        // The estimates keep samples from the run before; mixed with the new run's counts they
        // would give a wrong speed and remaining time.
        overall_estimate_.reset();
        verification_estimate_.reset();
        emit overall_bar(bar(0, "All files: preparing update"));
        emit overall_bar_visible(true);
    }
    const char* action =
        game_check_only_ ? "Checking game files" : (automatic ? "Auto updating" : "Updating");
    LOGGER.info("%s from %s", action, config_.manifest_url);
    emit status_line("Updating game files...");
    // The old answer no longer holds once a job runs. If an update ends with this still unknown,
    // clear_game_job() starts a new check.
    game_freshness_ = GameFreshness::unknown;
    start_game_job(game_check_only_);
    emit state_changed();
    // Replaces the update wording set above. It comes after state_changed, whose listeners may put
    // a status line of their own in place.
    if (game_check_only_) emit status_line("Checking for game updates...");
    return true;
}

void JobController::verify_game_files() {
    if (closing_ || busy() || held_) {
        message(WindowDialogs::Kind::information, "Verify game files",
                "Finish the current update or close the game before verifying.");
        return;
    }
    // The cache would vouch for a file changed behind its back; the update hashes every file
    // itself, and the checks after it start afresh too.
    game_hash_cache_->clear();
    game_check_only_ = false;
    // Set before the start because the job's handlers read it: it lets hashing progress reach the
    // bar and keeps the "checking" step from replacing the status text.
    verifying_game_files_ = true;
    if (!start_game_update(false)) {
        verifying_game_files_ = false;
        message(WindowDialogs::Kind::information, "Verify game files",
                "The game files cannot be verified while the launcher needs an update. Update "
                "the launcher first.");
        return;
    }
    LOGGER.info("Verifying game files in %s", config_.install_dir.string());
    emit log_line("Verifying game files... [START]");
    // start_game_update() has just shown its "preparing update" bar and its own status; this and
    // the next line put the verification's in their place, so they must follow it.
    emit overall_bar(verification_bar_view(0, 0));
    emit status_line("Verifying game files...");
}

// ---- The job's steps -------------------------------------------------------------------------

void JobController::on_game_event(const UpdateEvent& event) {
    // Phases that carry data, or need their own wording, are handled here and return. The rest
    // fall through to be logged as text and, for some, to set the status line in the second
    // switch.
    switch (event.phase) {
        case UpdatePhase::plan:
            if (event.manifest && event.plan) on_update_plan(*event.manifest, *event.plan);
            return;
        case UpdatePhase::progress:
            on_update_progress(event);
            return;
        case UpdatePhase::hashing:
            on_verification_progress(event.done, event.total);
            return;
        case UpdatePhase::finished: {
            const QString name = qtext(display_file_name(event.path));
            emit log_line(QString("Downloaded %1.").arg(name));
            // The raw path identifies the file's row, as it does in file_progress; the display
            // name is only for reading.
            emit file_finished(qtext(event.path), name + QString::fromUtf8(" \u2014 complete"));
            return;
        }
        case UpdatePhase::signature: {
            // Which key signed the release and until when, in the update log once per release.
            const QString line = qtext(event.text);
            if (line != last_signature_line_) {
                last_signature_line_ = line;
                emit log_line(line);
            }
            return;
        }
        default:
            break;
    }
    LOGGER.info("%s", event.text);
    switch (event.phase) {
        case UpdatePhase::checking:
            // An update run reports this phase too, so without the test a verification would lose
            // its status line at its first step.
            if (!verifying_game_files_) emit status_line("Checking for game updates...");
            break;
        case UpdatePhase::file_started:
        case UpdatePhase::fell_back:
            emit status_line("Downloading game files...");
            break;
        case UpdatePhase::verified:
        case UpdatePhase::patched:
            emit status_line("Updating game files...");
            break;
        default:
            break;
    }
}

void JobController::on_update_plan(const Manifest& manifest, const UpdatePlan& plan) {
    if (closing_ || game_job_folder_changed()) return;
    int torrents = 0;
    for (const ManifestFile& file : manifest.files) {
        if (file.has_torrent() && !file.torrent.empty()) ++torrents;
    }
    manifest_torrents_ = torrents;
    // Kept for remember_installed_release(): a check sends its plan before `finished`, so the
    // label is in place when the game turns out to be current.
    offered_release_ = release_label(manifest);
    installed_release_ = read_installed_release(config_.settings_path, config_.install_dir);
    // A lagging cache's answer, said once in the update log until the server catches up.
    if (manifest.stale_notice) {
        const QString notice = qtext(*manifest.stale_notice);
        if (notice != last_stale_line_) emit log_line(notice);
        last_stale_line_ = notice;
    } else {
        // Forgetting the notice lets it be said again if the server falls behind a second time
        // with the same text.
        last_stale_line_.clear();
    }
    if (plan.files.empty()) {
        // With nothing left to update, the next plan counts as new, even if it lists the same
        // files as the last one announced.
        last_update_notice_.reset();
        return;
    }
    // Only an update run looks for what a stopped run kept: said once, below its plan.
    const auto resuming = resume_plan_line(plan);
    // The notice identifies an offer by folder, manifest address, release label and each file's
    // path, size and hash. Repeated checks that find the same three files announce them once; if
    // one of the three gets another hash, the whole announcement is written again.
    UpdateNotice notice{
        config_.install_dir.string(), config_.manifest_url, release_label(manifest), {}};
    for (const ManifestFile& file : plan.files) {
        notice.files.emplace_back(file.path, file.size, file.sha256);
    }
    if (last_update_notice_ == notice) {
        // An update run usually repeats the plan its check announced, so the line about kept
        // downloads must be written on this path as well.
        if (resuming) emit log_line(qtext(*resuming));
        return;
    }
    last_update_notice_ = std::move(notice);
    emit log_line(qtext("Game update available @ " +
                        notice_timestamp(static_cast<std::time_t>(services_.clock()))));
    emit log_line(qtext(release_offer_text(*offered_release_, installed_release_)));
    emit log_line(qtext(plan_summary_text(plan)));
    for (const std::string& line : patch_plan_lines(plan)) emit log_line(qtext(line));
    if (const auto preloaded = preload_plan_line(plan)) emit log_line(qtext(*preloaded));
    if (resuming) emit log_line(qtext(*resuming));
}

void JobController::on_news_ready(const NewsFeed& feed) {
    if (closing_ || game_job_folder_changed()) return;
    emit news(feed);
}

void JobController::on_update_progress(const UpdateEvent& event) {
    emit file_progress(qtext(event.path), event.done, event.total);
    // Some events tell only of one file; the overall bar then stays as it was.
    if (!event.overall) return;
    const OverallProgress& overall = *event.overall;
    BarView view =
        overall_bar_view(overall.done, overall.total, overall.file_number, overall.file_count);
    overall_estimate_.add(steady_seconds(), overall.done, overall.total, overall.arrived);
    // A busy bar has no known end and a full one has nothing left to wait for, so neither gets an
    // estimate.
    if (!view.busy && overall.done < overall.total) view.text += overall_estimate_.suffix();
    emit overall_bar(view);
    // The speed line shows the bar's figure, drawn with it rather than a second later.
    if (const auto rate = overall_estimate_.current_rate()) {
        // The inner cast drops the fraction before formatting: a rate of 1536.9 is shown as 1536
        // bytes. Without a rate nothing is emitted and the last speed stays.
        emit download_speed(
            qtext("Download speed: " +
                  format_bytes(static_cast<double>(static_cast<std::int64_t>(*rate))) + "/s"));
    }
}

void JobController::on_verification_progress(qint64 done, qint64 total) {
    // Every update run reports hashing, but only a verification shows it on the overall bar.
    if (!verifying_game_files_ || closing_) return;
    BarView view = verification_bar_view(done, total);
    verification_estimate_.add(steady_seconds(), done, total);
    if (!view.busy && done < total) view.text += verification_estimate_.suffix();
    emit overall_bar(view);
}

// ---- The job's end ---------------------------------------------------------------------------

void JobController::on_update_finished(const UpdateOutcome& outcome) {
    if (closing_ || game_job_folder_changed()) return;
    if (const auto* plan = std::get_if<UpdatePlan>(&outcome)) {
        // An empty plan is not enough: if is_game_installed() says no, the game still counts as
        // needing an update. Only an empty plan with the game in place gives `current`.
        game_freshness_ = !plan->files.empty() || !is_game_installed() ? GameFreshness::required
                                                                       : GameFreshness::current;
        if (game_freshness_ == GameFreshness::current) remember_installed_release();
        return;
    }
    const auto& result = std::get<UpdateResult>(outcome);
    // Not `current`, although the update succeeded: clear_game_job() takes unknown as the sign to
    // check again, and that check decides whether the game may start.
    game_freshness_ = GameFreshness::unknown;
    preload_notice_.reset();  // installed, or another release is current now
    if (std::exchange(verifying_game_files_, false)) {
        emit log_line(qtext(verification_result_text(result)));
    }
    emit overall_bar(bar(100, "All files: update complete"));
    LOGGER.info("Game release checked: %s", result.release_version);
    if (result.files_downloaded > 0) {
        emit status_line(QString("Updated %1 (%2).")
                             .arg(qtext(count_text(result.files_downloaded, "game file")))
                             .arg(bytes(result.bytes_to_download)));
        emit log_line(QString("Downloaded %1 (%2)... [OK]")
                          .arg(qtext(count_text(result.files_downloaded, "file")))
                          .arg(bytes(result.bytes_to_download)));
        if (const auto patched = patched_files_text(result)) emit log_line(qtext(*patched));
        if (const auto resumed = resumed_files_text(result)) emit log_line(qtext(*resumed));
        emit log_line(QString("Skipped %1 (%2)... [OK]")
                          .arg(qtext(count_text(result.files_skipped, "file")))
                          .arg(bytes(result.bytes_skipped)));
        LOGGER.info("Plan details: %s missing, %s changed, %s size mismatch", result.missing_files,
                    result.changed_files, result.size_mismatch_files);
    } else {
        emit status_line("Game is up to date.");
    }
}

void JobController::on_update_failed(const QString& message_text, const FailureCause& cause) {
    if (closing_ || game_job_folder_changed()) return;
    const bool was_update = !game_check_only_;
    verifying_game_files_ = false;
    // Failed, rather than unknown, keeps clear_game_job() from starting a check at once, which
    // could go round without end while the server cannot be reached.
    game_freshness_ = GameFreshness::failed;
    launch_after_check_ = false;
    emit launcher_bar_visible(false);
    emit file_bars_cleared();
    emit overall_bar_visible(false);
    emit state_changed();
    LOGGER.error("Game update failed: %s", message_text.toStdString());
    const QString reason = qtext(failure_cause_text(cause, failure_subject(false)));
    emit status_line("Game update failed. Please try again.");
    emit log_line("Game update failed. Please try again.");
    if (!reason.isEmpty()) emit log_line(reason);
    if (was_update) {
        // Only a failed update brings up a box; a failed check is left to the status line and the
        // log. The box comes last, when state, bars and log are already settled.
        message(WindowDialogs::Kind::critical, "Update failed",
                "Could not finish the game update. Please try again.", reason);
    }
}

void JobController::clear_game_job() {
    // Both answers are taken before the lines below reset the job and its flags, since the choice
    // of what follows depends on them.
    const bool folder_changed = game_job_folder_changed();
    const bool was_check = game_check_only_;
    game_job_ = nullptr;
    game_check_only_ = false;
    verifying_game_files_ = false;
    // The bars of an update stay on screen through the check that follows it, and go with it.
    if (was_check) {
        emit file_bars_cleared();
        emit overall_bar_visible(false);
    }
    emit state_changed();
    if (closing_) return;
    // After a folder change the handlers dropped the job's results, so the new folder needs its
    // own check. A finished update also leads to a check, a failed one does not. A check goes on
    // to the pending launch or automatic update.
    if (folder_changed || (!was_check && game_freshness_ == GameFreshness::unknown)) {
        start_game_check();
    } else {
        finish_pending_game_action();
        if (was_check && game_freshness_ == GameFreshness::current) start_preload();
    }
}

// ---- Pre-load --------------------------------------------------------------------------------

void JobController::start_preload() {
    // A pre-load runs only while nothing else needs the folder: no game job, no running game, no
    // earlier pre-load still ending. A refusal is silent, so callers may simply try.
    if (!config_.preload_upcoming || closing_ || held_ || preload_job_ != nullptr ||
        game_job_ != nullptr || staged_.game_job || is_game_process_running() ||
        !is_game_installed()) {
        return;
    }
    run_job<PreloadJob>(
        preload_job_, new PreloadJob(game_job_settings()),
        [this](PreloadJob* job) {
            connect(job, &PreloadJob::finished, this,
                    guarded(this, "on_preload_finished", &JobController::on_preload_finished));
            connect(job, &Job::failed, this, [](const QString& message, const FailureCause&) {
                // A pre-load that fails costs the player nothing: the next check tries again.
                LOGGER.info("Pre-load stopped: %s", message.toStdString());
            });
        },
        &JobController::clear_preload_job);
}

void JobController::stop_preload(bool wait) {
    if (preload_job_ == nullptr) return;
    // Only a request: the pre-load stops when it next asks whether it is cancelled. preload_job_
    // stays set until clear_preload_job() runs, even after waiting, so no second pre-load can
    // start in between.
    preload_job_->cancel();
    // Waiting blocks the calling thread until the worker has ended. A game job needs that before
    // it uses the same folder; a launch does not wait.
    if (wait) preload_job_->wait();
}

void JobController::clear_preload_job() {
    preload_job_ = nullptr;
    emit state_changed();
}

void JobController::on_preload_finished(const PreloadResult& result) {
    if (closing_) return;
    if (result.release.empty()) {
        // An empty release means that none is upcoming. The exchange clears the notice and tells
        // whether there was one, so listeners are called only when the status really changes.
        if (std::exchange(preload_notice_, std::nullopt)) emit state_changed();
        return;
    }
    // Each pre-load is told once in the log; the status says it while it holds.
    const std::string said =
        result.skipped ? *result.skipped : result.release + " " + result.live_at;
    // The release and its live time are compared together, so the same release with a new time is
    // told again.
    const bool new_to_say = said != last_preload_said_;
    last_preload_said_ = said;
    if (result.skipped) {
        if (std::exchange(preload_notice_, std::nullopt)) emit state_changed();
        if (!new_to_say) return;
        LOGGER.warning("%s", *result.skipped);
        emit log_line(qtext(*result.skipped));
        return;
    }
    const std::string notice = preload_done_line(result);
    // The status and the log are tracked apart: an update clears preload_notice_ but not
    // last_preload_said_, so the notice can return to the status without a second log line.
    if (preload_notice_ != notice) {
        preload_notice_ = notice;
        emit state_changed();
    }
    if (!new_to_say) return;
    LOGGER.info("%s", *preload_notice_);
    emit log_line(qtext(*preload_notice_));
}

void JobController::remember_installed_release() {
    if (!offered_release_) return;
    // Set before the write, so a failed write still leaves the right label in memory until the
    // next plan reads the record again.
    installed_release_ = offered_release_;
    try {
        write_installed_release(config_.settings_path, config_.install_dir, *offered_release_);
    } catch (const std::exception& error) {
        // Only the "installed:" remark is lost; the installation itself is unaffected.
        LOGGER.warning("Could not record the installed release: %s", error.what());
    }
}

void JobController::stage(const StagedState& state) {
    staged_ = state;
    // Besides showing the given state, this keeps verification and pre-loads from starting. No
    // signal is emitted here.
    held_ = true;
    game_freshness_ = state.game;
    launcher_freshness_ = state.launcher;
    verifying_game_files_ = state.verifying;
    offered_release_ = state.offered_release;
    installed_release_ = state.installed_release;
}

}  // namespace kestrane
