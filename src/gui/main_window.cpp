// Construction, the derivation of every control state, and closing.
#include "gui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>

#include "auth/identity_client.h"
#include "gui/keychain_store.h"
#include "gui/p2p_settings.h"
#include "gui/window_shape.h"

namespace kestrane {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// Fills only the services the caller left empty, so that supplied ones are kept. The constructor
// dereferences the identity settings and the credential store without a test and relies on this
// having run.
MainWindowServices with_defaults(MainWindowServices services) {
    if (!services.credential_store) {
        services.credential_store = system_credential_store();
    }
    if (!services.identity) services.identity = IdentitySettings::from_build();
    if (!services.dialogs) services.dialogs = std::make_shared<QtWindowDialogs>();
    if (!services.start_game) {
        services.start_game = [](const std::string& token, const std::filesystem::path& exe) {
            return launch_game(token, exe);
        };
    }
    if (!services.clock) services.clock = unix_now;
    if (!services.open_link) {
        services.open_link = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    }
    return services;
}

}  // namespace

MainWindow::MainWindow(MainWindowServices services, QWidget* parent)
    : QMainWindow(parent),
      config_(services.config != nullptr ? *services.config : CONFIG()),
      services_(with_defaults(std::move(services))),
      identity_(std::make_unique<IdentityClient>(*services_.identity, *services_.credential_store)),
      jobs_(std::make_unique<JobController>(config_, services_, this)) {
    setWindowTitle("Kestrane");
    if (const auto logo = logo_image_path()) {
        setWindowIcon(QIcon(qtext(logo->string())));
    }
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    // Translucent corners only where the desktop blends them; elsewhere they would be black,
    // and a shape mask rounds the opaque window instead (resizeEvent).
    translucent_ = services_.compositing.value_or(desktop_composites());
    if (translucent_) setAttribute(Qt::WA_TranslucentBackground);
    setMinimumSize(1120, 660);
    resize(1280, 720);

    init_ui();
    observe_jobs();

    p2p_stats_timer_ = new QTimer(this);
    p2p_stats_timer_->setObjectName("sharingFiguresTimer");
    p2p_stats_timer_->setInterval(1000);
    connect(p2p_stats_timer_, &QTimer::timeout, this, KESTRANE_GUARDED(refresh_p2p_stats));
    p2p_stats_timer_->start();
    refresh_p2p_stats();

    QTimer::singleShot(0, this, KESTRANE_GUARDED(try_silent_sign_in));
    QTimer::singleShot(0, this, guarded("start_game_check", [this] { jobs_->start_game_check(); }));
}

MainWindow::~MainWindow() {
    // The jobs end before the widgets they are drawn on.
    jobs_.reset();
}

bool MainWindow::auth_configured() const {
    return !config_.firebase_api_key.empty();
}
bool MainWindow::dev_token_configured() const {
    return config_.dev_bearer_token.has_value() && !config_.dev_bearer_token->empty();
}

// ---- Derivation ------------------------------------------------------------------------------

WindowFacts MainWindow::current_facts() const {
    WindowFacts facts = jobs_->facts();
    facts.signed_in = session_.has_value();
    return facts;
}

// Pushes one derived view into the widgets, so a handler changes the fields and then calls this
// instead of setting buttons itself. The main controls are used without a null test, so the widget
// tree must exist.
void MainWindow::update_launcher_state() {
    const ControlsView view = derive_controls(current_facts());
    if (settings_dialog) settings_dialog->set_controls_enabled(!view.busy);
    play_btn->setEnabled(view.play_enabled);
    const QString play_text = qtext(view.play_text);
    play_btn->setText(play_text);
    // Screen readers read the label as words, not as two lines.
    play_btn->setAccessibleName(QString(play_text).replace('\n', ' '));
    play_btn->setToolTip(qtext(view.play_tooltip));
    change_install_dir_btn->setEnabled(view.folder_enabled);
    change_install_dir_btn->setToolTip(qtext(view.folder_tooltip));
    launcher_update_btn->setEnabled(view.launcher_update_enabled);
    channel_combo->setEnabled(view.channel_enabled);
    update_install_dir_label();
    update_channel_ui();
    // Without a derived status, the line keeps the text it already shows.
    if (view.status) patch_status->setText(qtext(*view.status));
}

void MainWindow::update_install_dir_label() {
    // The line break is what PathLabel splits on: the first line becomes the caption and the rest
    // the path it may shorten.
    const QString text =
        "Install location\n" +
        QDir::toNativeSeparators(qtext(std::filesystem::absolute(config_.install_dir).string()));
    install_dir_label->setText(text);
    install_dir_label->setToolTip(text);
}

void MainWindow::update_channel_ui() {
    const int index = channel_combo->findData(qtext(config_.update_channel));
    // findData() gives -1 for a channel that is not in the list, and the selection then stays as
    // it is. Signals are blocked so that following the configuration does not look like the
    // player's own choice.
    if (index >= 0 && index != channel_combo->currentIndex()) {
        const QSignalBlocker blocker(channel_combo);
        channel_combo->setCurrentIndex(index);
    }
    channel_combo->setToolTip(qtext(config_.manifest_url));
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The mask is cut for one exact size, so it is renewed at every resize.
    if (!translucent_) setMask(rounded_window_region(size(), kShellRadius));
}

// ---- Closing ---------------------------------------------------------------------------------

void MainWindow::closeEvent(QCloseEvent* event) {
    try {
        p2p_stats_timer_->stop();
        if (jobs_->begin_closing()) {
            // Gone from the screen at once; the process lives on until the jobs have ended.
            hide();
            event->ignore();
            return;
        }
    } catch (const std::exception& error) {
        LOGGER.error("Closing the launcher failed: %s", error.what());
    }
    event->accept();
    // Only a running event loop can be told to end (tests drive the window without one).
    if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::quit();
}

}  // namespace kestrane
