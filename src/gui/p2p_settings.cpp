/*
 * Builds the settings dialog from three groups, fills the controls from the configuration once at
 * construction, and writes them back through save(). Save and the verify button both pass through
 * save(), and a refused value keeps the dialog open; Close leaves without saving. The reset button
 * instead calls the function handed in by the owner and saves nothing. The owner also pushes in
 * the lock state and the sharing report while the dialog is open. That lock state decides both
 * which controls accept input and whether save() writes the sharing values.
 */
#include "gui/p2p_settings.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>

namespace kestrane {

namespace {

// The connection details start at their minimum height (a plain text box asks for 192 pixels,
// which would make the dialog taller than a 720-pixel screen) and grow with the dialog.
class ReportView final : public QPlainTextEdit {
  public:
    QSize sizeHint() const override { return {QPlainTextEdit::sizeHint().width(), 130}; }
};

}  // namespace

// Both `config_` and `dialogs` are kept as references, so they must outlive the dialog. The group
// builders read the `config` member, which is bound before the body runs.
SettingsDialog::SettingsDialog(Config& config_, QWidget* parent,
                               std::function<void()> reset_settings, WindowDialogs& dialogs)
    : QDialog(parent), config(config_), dialogs_(dialogs) {
    setWindowTitle("Settings");
    setMinimumWidth(520);
    setStyleSheet(
        "QDialog { background: #eef2f5; } QLabel, QCheckBox, QGroupBox { color: #152738; } "
        "QSpinBox, QPlainTextEdit { color: #152738; background: white; }");
    auto* layout = new QVBoxLayout(this);
    // The groups are created without a parent; adding them to the layout makes the dialog their
    // owner, so nothing here is deleted by hand.
    layout->addWidget(game_group(std::move(reset_settings)));
    layout->addWidget(downloads_group());
    layout->addWidget(sharing_group());
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Close);
    save_btn = buttons->button(QDialogButtonBox::Save);
    // The Save button emits accepted and Close emits rejected, so only Save reaches the overridden
    // accept() and its call to save().
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
    layout->addWidget(buttons);
}

QGroupBox* SettingsDialog::game_group(std::function<void()> reset_settings) {
    auto* game = new QGroupBox("Game settings");
    auto* game_layout = new QHBoxLayout(game);
    reset_settings_btn = new QPushButton("Reset game display settings");
    reset_settings_btn->setToolTip(
        "Restore game display defaults without clearing saves or sign-in details");
    // Calling an empty std::function would throw, so without a reset function the button stays
    // unconnected.
    if (reset_settings) {
        connect(reset_settings_btn, &QPushButton::clicked, this, [reset_settings] {
            try {
                reset_settings();
            } catch (const std::exception&) {
                // The reset reports its own failures; nothing may leave this slot.
            }
        });
    }
    game_layout->addWidget(reset_settings_btn);
    verify_btn = new QPushButton("Verify game files");
    verify_btn->setToolTip(
        "Check every installed game file against the release and repair what differs");
    connect(verify_btn, &QPushButton::clicked, this, [this] {
        // done() closes the dialog with 2, which exec() returns; that differs from Rejected (0)
        // and Accepted (1), so the caller can tell a verification from a plain save. It bypasses
        // accept(), hence the save() here.
        if (verify_btn->isEnabled() && save()) done(VerifyRequested);
    });
    game_layout->addWidget(verify_btn);
    return game;
}

QGroupBox* SettingsDialog::downloads_group() {
    auto* downloads = new QGroupBox("Downloads");
    auto* downloads_layout = new QFormLayout(downloads);
    download_limit = new QSpinBox;
    // The range must come before the value: a new spin box allows 0 to 99, so a stored limit of
    // 500 set first would be cut to 99.
    download_limit->setRange(0, static_cast<int>(MAX_DOWNLOAD_LIMIT_KIB));
    // The text replaces the number at the range's minimum, so it stands for 0 and value() still
    // returns 0.
    download_limit->setSpecialValueText("Unlimited");
    download_limit->setValue(config.download_limit_kib);
    download_limit->setAccessibleName("Maximum download speed in KiB/s, 0 for unlimited");
    download_limit->setToolTip(
        "Covers game downloads from the server and from other players together. 0: unlimited");
    downloads_layout->addRow("Maximum download speed (KiB/s)", download_limit);
    preload = new QCheckBox("Pre-load upcoming releases");
    preload->setChecked(config.preload_upcoming);
    preload->setToolTip(
        "Fetch a release the studio has announced before it goes live, beside the installed "
        "game, so that it is ready the moment it does. Paused while the game runs.");
    downloads_layout->addRow(preload);
    return downloads;
}

QGroupBox* SettingsDialog::sharing_group() {
    auto* sharing = new QGroupBox("Peer sharing");
    auto* sharing_layout = new QVBoxLayout(sharing);
    enabled = new QCheckBox("Download from and share game files with other players");
    enabled->setChecked(config.p2p_enabled);
    // Connected after setChecked(), which may emit toggled: the slot uses `upload_limit`, still
    // null at this point.
    connect(enabled, &QCheckBox::toggled, this, [this] { update_limit_enabled(); });
    sharing_layout->addWidget(enabled);
    auto* note = new QLabel(
        "Sharing uses your upload bandwidth and exposes your IP address to peers. It is enabled "
        "by default and runs while the launcher is open. CDN downloads are always available "
        "alongside peers.");
    note->setWordWrap(true);
    sharing_layout->addWidget(note);
    upload_limit = new QSpinBox;
    // A stored value outside the range is shown at the nearest end, and an unlocked save writes
    // what is shown: 5 appears as 16 and is saved as 16.
    upload_limit->setRange(16, 102400);
    upload_limit->setValue(config.p2p_upload_limit_kib);
    upload_limit->setAccessibleName("Maximum upload speed in KiB/s");
    auto* upload_row = new QFormLayout;
    upload_row->addRow("Maximum upload speed (KiB/s)", upload_limit);
    sharing_layout->addLayout(upload_row);
    // Sets the box's first state by hand, since the initial tick was made before the signal was
    // connected.
    update_limit_enabled();
    pause_while_playing = new QCheckBox("Pause sharing while the game runs");
    pause_while_playing->setChecked(config.pause_sharing_while_playing);
    sharing_layout->addWidget(pause_while_playing);
    sharing_status = new QLabel("Checking sharing status...");
    sharing_status->setWordWrap(true);
    // Keeps the label from guessing that a report containing markup is rich text.
    sharing_status->setTextFormat(Qt::PlainText);
    sharing_layout->addWidget(sharing_status);
    sharing_details = new ReportView;
    sharing_details->setReadOnly(true);
    sharing_details->setMinimumHeight(130);
    sharing_layout->addWidget(sharing_details);
    locked_note = new QLabel(
        "Finish the current update or close the game before changing sharing, resetting or "
        "verifying. The download limit can change now.");
    locked_note->setWordWrap(true);
    locked_note->hide();
    sharing_layout->addWidget(locked_note);
    return sharing;
}

void SettingsDialog::showEvent(QShowEvent* event) {
    // A top-level dialog ignores a wrapped label's height for its width, so the three-line
    // report (with room for two wrapped lines) gets its height up front, in its final font.
    sharing_status->ensurePolished();
    sharing_status->setMinimumHeight(sharing_status->fontMetrics().lineSpacing() * 5);
    QDialog::showEvent(event);
    fit_height();
}

void SettingsDialog::fit_height() {
    // Word-wrapped labels need more height at narrower widths, which a top-level dialog does
    // not work out by itself; the lock note also comes and goes.
    const int needed = layout()->totalHeightForWidth(width());
    // Raises a window that is too low but does not shrink one: when the lock note hides, the
    // minimum falls and the current height stays.
    if (needed > 0) setMinimumHeight(needed);
}

void SettingsDialog::set_controls_enabled(bool on) {
    // Stored first, because update_limit_enabled() reads it below and save() reads it later.
    controls_enabled_ = on;
    for (QWidget* control :
         std::initializer_list<QWidget*>{enabled, reset_settings_btn, verify_btn}) {
        control->setEnabled(on);
    }
    update_limit_enabled();
    locked_note->setVisible(!on);
    // Before the dialog is shown, showEvent() does this measuring once the fonts are final.
    if (isVisible()) fit_height();
}

void SettingsDialog::update_limit_enabled() {
    // An upload limit means nothing while sharing is off.
    upload_limit->setEnabled(controls_enabled_ && enabled->isChecked());
}

void SettingsDialog::set_sharing_status(const QString& text, const QString& details) {
    sharing_status->setText(text);
    QScrollBar* bar = sharing_details->verticalScrollBar();
    const int position = bar->value();
    sharing_details->setPlainText(details);
    // Replacing the text moves the view to the top. If the new report is shorter, the bar limits
    // the value: position 40 with a new maximum of 25 lands on 25.
    bar->setValue(position);
}

bool SettingsDialog::save() {
    try {
        // Sharing changes restart the transport, which waits for the end of a job or the game.
        if (controls_enabled_) config.set_p2p(enabled->isChecked(), upload_limit->value());
        // Runs while locked too, so these two settings are saved even when the sharing values
        // above are skipped.
        config.set_transfer_preferences(download_limit->value(), pause_while_playing->isChecked());
        if (preload->isChecked() != config.preload_upcoming) {
            config.set_preload_upcoming(preload->isChecked());
        }
    } catch (const std::exception& error) {
        dialogs_.message(this, WindowDialogs::Kind::warning, "Could not save settings",
                         QString::fromUtf8(error.what()));
        return false;
    }
    return true;
}

void SettingsDialog::accept() {
    // Return triggers the default button even while it is disabled.
    if (!save_btn->isEnabled()) return;
    // When save() returns false the dialog stays open with the player's entries, after the message
    // has been shown.
    if (save()) QDialog::accept();
}

}  // namespace kestrane
