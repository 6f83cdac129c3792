// The launcher's own checks and downloads, and the game check that follows a silent one.
#include "base/diagnostics.h"
#include "base/version.h"
#include "gui/job_controller.h"

namespace kestrane {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

void JobController::start_launcher_job(bool check_only) {
    run_job<LauncherJob>(
        launcher_job_,
        new LauncherJob(config_.launcher_manifest_url, std::string(LAUNCHER_VERSION), check_only,
                        signing()),
        [this](LauncherJob* job) {
            connect(job, &Job::status, this,
                    guarded(this, "on_launcher_status", &JobController::on_launcher_status));
            connect(job, &Job::progress, this,
                    guarded(this, "on_launcher_progress", &JobController::on_launcher_progress));
            connect(job, &LauncherJob::downloaded, this,
                    guarded(this, "on_launcher_update_downloaded",
                            &JobController::on_launcher_update_downloaded));
            connect(job, &LauncherJob::available, this,
                    guarded(this, "on_launcher_update_available",
                            &JobController::on_launcher_update_available));
            connect(job, &LauncherJob::not_available, this,
                    guarded(this, "on_launcher_update_not_available",
                            &JobController::on_launcher_update_not_available));
            connect(job, &Job::failed, this,
                    guarded(this, "on_launcher_update_failed",
                            &JobController::on_launcher_update_failed));
        },
        &JobController::clear_launcher_job);
}

bool JobController::start_launcher_update_check(bool silent) {
    if (!may_start(JobKind::launcher_check)) return false;
    launcher_job_silent_ = silent;
    launcher_freshness_ = LauncherFreshness::checking;
    if (!silent) {
        emit file_bars_cleared();
        emit overall_bar_visible(false);
        emit launcher_bar(BarView{false, 0, "Checking launcher"});
        emit launcher_bar_visible(true);
        emit log_line("Checking launcher update... [START]");
    }
    launcher_job_result_.reset();
    start_launcher_job(silent);
    emit state_changed();
    // After the derivation, which would otherwise replace it with its generic launcher line.
    if (!silent) {
        emit status_line(QString("Checking launcher %1")
                             .arg(QString::fromUtf8(LAUNCHER_VERSION.data(),
                                                    static_cast<int>(LAUNCHER_VERSION.size()))));
    }
    return true;
}

void JobController::on_launcher_status(const QString& text) {
    LOGGER.info("Launcher update: %s", text.toStdString());
    if (!launcher_job_silent_) emit status_line("Downloading launcher update...");
}

void JobController::on_launcher_progress(const QString&, qint64 done, qint64 total) {
    if (total > 0) {
        const int percent = progress_percent(done, total);
        emit launcher_bar(
            BarView{false, percent, QString("Launcher update %1%").arg(percent).toStdString()});
    } else {
        emit launcher_bar(BarView{true, 0, "Downloading launcher update..."});
    }
}

void JobController::on_launcher_update_available(const LauncherUpdate& update) {
    if (closing_) return;
    const std::optional<std::string> previous =
        available_launcher_update_ ? std::optional(available_launcher_update_->manifest.version)
                                   : std::nullopt;
    available_launcher_update_ = update;
    launcher_freshness_ = LauncherFreshness::required;
    emit launcher_offer_changed();
    if (previous != update.manifest.version) {
        emit log_line(
            QString("Launcher %1 update found @ %2. Click Install Update to update.")
                .arg(qtext(update.manifest.version),
                     qtext(notice_timestamp(static_cast<std::time_t>(services_.clock())))));
    }
}

void JobController::on_launcher_update_downloaded(const LauncherUpdateDownload& download) {
    if (closing_) return;
    on_launcher_update_available(download.update);
    const QString version = qtext(download.update.manifest.version);
    emit launcher_bar(BarView{false, 100, "Launcher update ready"});
    emit log_line(QString("Launcher update %1 downloaded... [OK]").arg(version));
    // The box lets queued events run: the job's clean-up may finish meanwhile, so the answer
    // uses only what this handler was given.
    const bool open_now = services_.dialogs->ask(
        dialog_parent_, "Launcher Update Ready",
        QString("Launcher %1 has been downloaded and verified.\n\nOpen it now and close this "
                "launcher?")
            .arg(version),
        true);
    if (!open_now) {
        launcher_job_result_ = QString("Launcher %1 downloaded.").arg(version);
        emit status_line(*launcher_job_result_);
        return;
    }
    try {
        open_launcher_update_artifact(download.path, download.update.artifact);
    } catch (const std::exception& error) {
        LOGGER.error("Launcher update could not be opened: %s", error.what());
        emit status_line("Could not open the launcher installer.");
        message(WindowDialogs::Kind::warning, "Launcher Update",
                "Could not open the installer. Please download it from the website and try "
                "again.");
        return;
    }
    emit quit_requested();
}

void JobController::on_launcher_update_not_available(const QString& text) {
    launcher_freshness_ = LauncherFreshness::current;
    last_silent_failure_.reset();
    available_launcher_update_.reset();
    emit launcher_offer_changed();
    if (launcher_job_silent_) return;
    emit launcher_bar_visible(false);
    launcher_job_result_ = text;
    emit status_line(text);
    emit log_line("Launcher is current... [OK]");
}

void JobController::on_launcher_update_failed(const QString& text, const FailureCause& cause) {
    if (closing_) return;
    launcher_freshness_ =
        available_launcher_update_ ? LauncherFreshness::required : LauncherFreshness::failed;
    // No fresh game check follows a failed launcher check: a launch asked for before it must
    // not happen on an older answer.
    launch_after_check_ = false;
    LOGGER.error("Launcher update failed: %s", text.toStdString());
    const QString reason = qtext(failure_cause_text(cause, failure_subject(true)));
    if (launcher_job_silent_) {
        // The status line says the check failed; the log says why, once per cause rather than
        // at every minute's retry.
        if (!reason.isEmpty() && last_silent_failure_ != reason) {
            last_silent_failure_ = reason;
            emit log_line("Launcher check failed: " + reason);
        }
        return;
    }
    emit launcher_bar_visible(false);
    launcher_job_result_ = "Launcher update failed. Please try again.";
    emit status_line(*launcher_job_result_);
    emit log_line("Launcher update failed. Please try again.");
    if (!reason.isEmpty()) emit log_line(reason);
    message(WindowDialogs::Kind::warning, "Launcher Update",
            "Could not update the launcher. Please try again.", reason);
}

void JobController::clear_launcher_job() {
    launcher_job_ = nullptr;
    launcher_job_silent_ = false;
    emit state_changed();
    if (const auto result = std::exchange(launcher_job_result_, std::nullopt)) {
        emit status_line(*result);
    }
    if (closing_) return;
    const bool pending = std::exchange(game_check_pending_, false);
    if (pending && launcher_freshness_ == LauncherFreshness::current) {
        game_check_only_ = true;
        // A refused start would leave the flag set for whatever game job comes next, and a
        // launch wish with no check to follow.
        if (!start_game_update(false)) {
            game_check_only_ = false;
            launch_after_check_ = false;
        }
    } else {
        // No game check follows this launcher job, so a launch asked for earlier would start
        // the game on the answer of a check from before: the wish goes.
        launch_after_check_ = false;
        finish_pending_game_action();
    }
}

}  // namespace kestrane
