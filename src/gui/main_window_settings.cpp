// The settings dialog and the transport it configures, the live transfer figures, and closing.
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QThread>
#include <QTimer>

#include "gui/main_window.h"
#include "gui/p2p_settings.h"
#include "presentation/sharing_report.h"

namespace kestrane {

bool MainWindow::busy() const {
    return is_update_running() || is_launcher_update_running() || is_game_process_running();
}

void MainWindow::on_settings() {
    const std::pair before{config_.p2p_enabled, config_.p2p_upload_limit_kib};
    auto* dialog = new SettingsDialog(
        config_, this,
        guarded("on_reset_settings_clicked", [this] { on_reset_settings_clicked(); }), *dialogs_);
    settings_dialog = dialog;
    dialog->set_controls_enabled(!busy());
    refresh_p2p_stats();
    int result = QDialog::Rejected;
    try {
        // The event loop runs on: the figures refresh, checks may start, and every derivation
        // locks or unlocks the dialog.
        result = dialog->exec();
    } catch (...) {
        settings_dialog = nullptr;
        dialog->deleteLater();
        throw;
    }
    settings_dialog = nullptr;
    dialog->deleteLater();
    if (result == QDialog::Rejected || closing) return;
    // A running update's transfers and peers take the new limit at their next bytes.
    download_limiter->set_rate(static_cast<std::int64_t>(config_.download_limit_kib) * 1024);
    follow_game_for_sharing();
    LOGGER.info("Download limit %s KiB/s (0: unlimited); pause sharing while playing: %s",
                config_.download_limit_kib, config_.pause_sharing_while_playing ? "True" : "False");
    const bool verify = result == SettingsDialog::VerifyRequested;
    if (before != std::pair{config_.p2p_enabled, config_.p2p_upload_limit_kib}) {
        // A transport takes its limit at creation, so a new limit alone also replaces it.
        stop_p2p();
        torrent_transport = config_.p2p_enabled ? make_transport() : nullptr;
        refresh_p2p_stats();
        LOGGER.info("P2P sharing %s; upload limit %s KiB/s", config_.p2p_enabled ? "True" : "False",
                    config_.p2p_upload_limit_kib);
        if (!verify) start_game_check();
    }
    if (verify) on_verify_game_files();
}

void MainWindow::follow_game_for_sharing() {
    if (!torrent_transport) return;
    const bool pause = sharing_waits_for_game();
    if (pause == torrent_transport->sharing_paused()) return;
    torrent_transport->set_sharing_paused(pause);
    append_update_log(pause ? "Sharing paused while the game runs."
                            : "Sharing resumed: the game has ended.");
}

void MainWindow::stop_p2p() {
    p2p_manifest_torrents.reset();
    // The closed transport stays until the caller replaces it.
    if (torrent_transport) torrent_transport->close();
}

void MainWindow::refresh_p2p_stats() {
    SettingsDialog* dialog = settings_dialog;
    if (!torrent_transport) {
        download_status->hide();
        if (dialog != nullptr) dialog->set_sharing_status(SHARING_DISABLED_TEXT);
        return;
    }
    // Never waits for the transport: a busy one keeps this tick's texts as they were.
    // Peer connections are gathered only while the dialog shows them.
    auto snapshot = torrent_transport->snapshot(dialog != nullptr);
    if (!snapshot) return;
    // While an update downloads, the bar, this line and the dialog give one speed: the bar's,
    // measured on the bytes that arrive and smoothed over seconds, rather than the transport's
    // count of the last second alone, which jumps with every burst.
    if (is_update_running() && !game_check_only) {
        if (const auto rate = overall_estimate.current_rate()) {
            snapshot->download_rate = static_cast<std::int64_t>(*rate);
        }
    }
    download_status->setText(QString::fromStdString(
        "Download speed: " + format_bytes(static_cast<double>(snapshot->download_rate)) + "/s"));
    download_status->setVisible(is_update_running() && !game_check_only);
    if (dialog == nullptr) return;
    const SharingReport report = sharing_report(*snapshot, p2p_manifest_torrents);
    dialog->set_sharing_status(QString::fromStdString(report.status),
                               QString::fromStdString(report.details));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    try {
        closing = true;
        p2p_stats_timer->stop();
        if (auto_update_timer != nullptr) auto_update_timer->stop();
        game_watch_timer->stop();
        // A job whose thread has stopped counts as ended, even if its clean-up still waits.
        bool waiting = false;
        for (QThread* thread : {update_thread, launcher_update_thread}) {
            if (thread == nullptr || !thread->isRunning()) continue;
            if (!waiting && torrent_transport) torrent_transport->cancel();
            waiting = true;
            thread->requestInterruption();
            connect(thread, &QThread::finished, this, &QWidget::close,
                    Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
        }
        if (waiting) {
            // Gone from the screen at once; the process lives on until the jobs have ended.
            hide();
            event->ignore();
            return;
        }
        stop_p2p();
    } catch (const std::exception& error) {
        LOGGER.error("Closing the launcher failed: %s", error.what());
    }
    event->accept();
    // Only a running event loop can be told to end (tests drive the window without one).
    if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::quit();
}

}  // namespace kestrane
