// The settings dialog and the live transfer figures.
#include <QLabel>

#include "gui/main_window.h"
#include "gui/p2p_settings.h"
#include "presentation/sharing_report.h"

namespace kestrane {

void MainWindow::on_settings() {
    const std::pair before{config_.p2p_enabled, config_.p2p_upload_limit_kib};
    auto* dialog = new SettingsDialog(
        config_, this,
        guarded("on_reset_settings_clicked", [this] { on_reset_settings_clicked(); }),
        *services_.dialogs);
    settings_dialog = dialog;
    dialog->set_controls_enabled(!jobs_->busy());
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
    if (result == QDialog::Rejected) return;
    jobs_->settings_saved(before != std::pair{config_.p2p_enabled, config_.p2p_upload_limit_kib},
                          result == SettingsDialog::VerifyRequested);
}

void MainWindow::refresh_p2p_stats() {
    SettingsDialog* dialog = settings_dialog;
    const std::shared_ptr<TorrentTransport>& transport = jobs_->torrent_transport();
    if (!transport) {
        download_status->hide();
        if (dialog != nullptr) dialog->set_sharing_status(SHARING_DISABLED_TEXT);
        return;
    }
    // Never waits for the transport: a busy one keeps this tick's texts as they were.
    // Peer connections are gathered only while the dialog shows them.
    auto snapshot = transport->snapshot(dialog != nullptr);
    if (!snapshot) return;
    // While an update downloads, the bar, this line and the dialog give one speed: the bar's,
    // measured on the bytes that arrive and smoothed over seconds, rather than the transport's
    // count of the last second alone, which jumps with every burst.
    if (const auto rate = jobs_->download_rate()) {
        snapshot->download_rate = static_cast<std::int64_t>(*rate);
    }
    download_status->setText(QString::fromStdString(
        "Download speed: " + format_bytes(static_cast<double>(snapshot->download_rate)) + "/s"));
    download_status->setVisible(jobs_->is_update_running() && !jobs_->game_check_only());
    if (dialog == nullptr) return;
    const SharingReport report = sharing_report(*snapshot, jobs_->manifest_torrents());
    dialog->set_sharing_status(QString::fromStdString(report.status),
                               QString::fromStdString(report.details));
}

}  // namespace kestrane
