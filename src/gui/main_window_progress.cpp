// Drawing what the jobs signal: the status line, the update log, the bars, the launcher's
// button, the news; and the launch, once the checks allow it.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>

#include "gui/main_window.h"

namespace kestrane {

namespace {

// Reads the bytes as UTF-8, so strings passed in from the non-Qt side must be in that encoding.
QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// A view that is not busy carries its value on a scale of 0 to 100; a busy one has its value
// ignored.
void show_bar(QProgressBar* bar, const BarView& view) {
    if (view.busy) {
        // An empty range makes Qt draw a moving busy indicator instead of a position.
        bar->setRange(0, 0);
    } else {
        // The range has to come back before the value: QProgressBar ignores a value outside its
        // range, so after a busy phase (0 to 0) a value of 40 would be dropped.
        bar->setRange(0, 100);
        bar->setValue(view.value);
    }
    // Qt treats this text as a format and replaces %p, %v and %m in it.
    bar->setFormat(qtext(view.text));
}

}  // namespace

// Needs jobs_ and the finished widget tree, since the status label and the bars are receivers
// themselves. Call it once: a second call would double most connections, and each log line would
// then appear twice.
void MainWindow::observe_jobs() {
    JobController* jobs = jobs_.get();
    connect(jobs, &JobController::state_changed, this, KESTRANE_GUARDED(update_launcher_state));
    connect(jobs, &JobController::status_line, patch_status, &QLabel::setText);
    connect(jobs, &JobController::log_line, this, KESTRANE_GUARDED(append_update_log));
    connect(jobs, &JobController::file_progress, this, KESTRANE_GUARDED(show_file_progress));
    connect(jobs, &JobController::file_finished, this, KESTRANE_GUARDED(show_file_finished));
    connect(jobs, &JobController::file_bars_cleared, this, KESTRANE_GUARDED(clear_file_progress));
    // Passing the window as context ends the connection with the window, so the lambda cannot run
    // on a destroyed one.
    connect(jobs, &JobController::overall_bar, this,
            [this](const BarView& view) { show_bar(overall_progress_bar, view); });
    connect(jobs, &JobController::overall_bar_visible, overall_progress_bar, &QWidget::setVisible);
    connect(jobs, &JobController::launcher_bar, this,
            [this](const BarView& view) { show_bar(progress_bar, view); });
    connect(jobs, &JobController::launcher_bar_visible, progress_bar, &QWidget::setVisible);
    connect(jobs, &JobController::download_speed, this, KESTRANE_GUARDED(show_speed));
    connect(jobs, &JobController::launcher_offer_changed, this,
            KESTRANE_GUARDED(show_launcher_update_button));
    connect(jobs, &JobController::news, this, KESTRANE_GUARDED(show_news));
    connect(jobs, &JobController::launch_ready, this, KESTRANE_GUARDED(on_launch_ready));
    connect(jobs, &JobController::sharing_changed, this, KESTRANE_GUARDED(refresh_p2p_stats));
    connect(jobs, &JobController::quit_requested, this, &QWidget::close);
    connect(jobs, &JobController::job_ended, this, &QWidget::close,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

void MainWindow::clear_file_progress() {
    active_file_bars.clear();
    for (QProgressBar* bar : file_progress_bars) bar->hide();
}

// A path keeps the bar it got with its first report until it finishes. With a on the first bar and
// b on the second, the end of a frees the first, and a new path c takes it.
void MainWindow::show_file_progress(const QString& path, qint64 done, qint64 total) {
    QProgressBar* bar = nullptr;
    if (const auto it = active_file_bars.find(path); it != active_file_bars.end()) {
        bar = it->second;
    } else {
        for (QProgressBar* candidate : file_progress_bars) {
            // The map leads from path to bar, so a free bar is one that no entry holds.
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

// Only the claim on the bar ends here. The bar stays visible at 100 with the closing text until
// another file takes it or clear_file_progress hides it. A path without a bar is ignored.
void MainWindow::show_file_finished(const QString& path, const QString& text) {
    if (const auto it = active_file_bars.find(path); it != active_file_bars.end()) {
        QProgressBar* bar = it->second;
        active_file_bars.erase(it);
        show_bar(bar, BarView{false, 100, text.toStdString()});
    }
}

void MainWindow::show_speed(const QString& text) {
    // Does not reveal the label: a speed that arrives while it is hidden is dropped.
    if (download_status->isVisible()) download_status->setText(text);
}

// Asks the controller for the current offer, so the same slot also restores the plain button once
// an offer is gone.
void MainWindow::show_launcher_update_button() {
    if (const auto& update = jobs_->available_launcher_update()) {
        launcher_update_btn->setText("Install Update");
        launcher_update_btn->setToolTip(
            QString("Launcher %1 is available. Click to download and install.")
                .arg(qtext(update->manifest.version)));
    } else {
        launcher_update_btn->setText("Launcher Update");
        launcher_update_btn->setToolTip({});
    }
}

// ---- The player's actions --------------------------------------------------------------------

void MainWindow::on_play() {
    jobs_->play();
}

void MainWindow::on_verify_game_files() {
    jobs_->verify_game_files();
}

void MainWindow::on_auto_update_toggled(bool enabled) {
    try {
        config_.set_auto_update_game(enabled);
    } catch (const std::exception& error) {
        // Without the blocker, setting the box back would emit toggled and enter this handler
        // again, with another attempt to save.
        const QSignalBlocker blocker(auto_update_checkbox);
        auto_update_checkbox->setChecked(config_.auto_update_game);
        services_.dialogs->message(this, WindowDialogs::Kind::warning, "Auto update",
                                   QString("Could not save the setting: %1").arg(error.what()));
        return;
    }
    // Reached only after the setting was stored, so the jobs never act on a choice that could not
    // be saved.
    jobs_->auto_update_changed();
}

// During a sign-in the launch is only noted in launch_after_sign_in_. Otherwise the executable is
// tested first, so a missing game does not trigger a token renewal.
void MainWindow::on_launch_ready() {
    if (sign_in_busy()) {
        launch_after_sign_in_ = true;
        return;
    }
    // The executable is looked for before the sign-in is renewed, and again afterwards.
    if (!jobs_->game_executable_ready() || !ensure_token()) return;
    // The token is read only after ensure_token has succeeded, so a renewed one is used.
    jobs_->launch(session_->id_token);
}

}  // namespace kestrane
