// Construction, state predicates, the derivation of every control state, and closing.
#include "gui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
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
#include "presentation/update_policy.h"
#include "settings/installed_releases.h"

namespace kestrane {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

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
      dialogs_(services_.dialogs),
      identity_(
          std::make_unique<IdentityClient>(*services_.identity, *services_.credential_store)) {
    register_worker_types();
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

    game_hash_cache = std::make_shared<HashCache>();
    download_limiter =
        std::make_shared<RateLimiter>(static_cast<std::int64_t>(config_.download_limit_kib) * 1024);
    if (config_.p2p_enabled) torrent_transport = make_transport();
    connect(qApp, &QCoreApplication::aboutToQuit, this, KESTRANE_GUARDED(stop_p2p));

    init_ui();

    p2p_stats_timer = new QTimer(this);
    p2p_stats_timer->setInterval(1000);
    connect(p2p_stats_timer, &QTimer::timeout, this, KESTRANE_GUARDED(refresh_p2p_stats));
    p2p_stats_timer->start();
    refresh_p2p_stats();

    game_watch_timer = new QTimer(this);
    game_watch_timer->setInterval(1000);
    connect(game_watch_timer, &QTimer::timeout, this, KESTRANE_GUARDED(watch_game_process));

    QTimer::singleShot(0, this, KESTRANE_GUARDED(try_silent_sign_in));
    QTimer::singleShot(0, this, guarded("start_game_check", [this] { start_game_check(); }));
    start_auto_update_timer();
}

MainWindow::~MainWindow() {
    closing = true;
    wind_down_jobs();
    try {
        stop_p2p();
    } catch (...) {
        // The transport's own destructor drops whatever would not close.
    }
}

std::function<void()> MainWindow::guarded(const char* name, std::function<void()> action) {
    return [name, action = std::move(action)] {
        try {
            action();
        } catch (const std::exception& error) {
            LOGGER.error("%s failed: %s", name, error.what());
        } catch (...) {
            LOGGER.error("%s failed", name);
        }
    };
}

std::shared_ptr<TorrentTransport> MainWindow::make_transport() const {
    TorrentTransport::Options options = services_.transport;
    options.upload_limit_kib = config_.p2p_upload_limit_kib;
    options.channel = config_.update_channel;
    auto transport = std::make_shared<TorrentTransport>(std::move(options));
    transport->set_download_limiter(download_limiter);
    transport->set_sharing_paused(sharing_waits_for_game());
    return transport;
}

bool MainWindow::sharing_waits_for_game() const {
    // The game this launcher started is watched until its end; a game started elsewhere does
    // not pause sharing.
    return config_.pause_sharing_while_playing && game_watch_timer != nullptr &&
           game_watch_timer->isActive();
}

double MainWindow::steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- Predicates ------------------------------------------------------------------------------

bool MainWindow::auth_configured() const {
    return !config_.firebase_api_key.empty();
}
bool MainWindow::dev_token_configured() const {
    return config_.dev_bearer_token.has_value() && !config_.dev_bearer_token->empty();
}
bool MainWindow::has_auth_session() const {
    return session.has_value();
}
bool MainWindow::is_signed_in() const {
    return has_auth_session();
}
std::filesystem::path MainWindow::game_executable_path() const {
    return config_.resolved_game_executable_path();
}
bool MainWindow::is_game_installed() const {
    std::error_code error;
    return std::filesystem::exists(game_executable_path(), error);
}
bool MainWindow::is_update_running() const {
    return update_thread != nullptr;
}
bool MainWindow::is_launcher_update_running() const {
    return launcher_update_thread != nullptr;
}
bool MainWindow::is_game_process_running() const {
    return kestrane::is_game_process_running(game_process.get(), game_executable_path());
}

// ---- Derivation ------------------------------------------------------------------------------

WindowFacts MainWindow::current_facts() const {
    WindowFacts facts;
    facts.signed_in = has_auth_session();
    facts.game_installed = is_game_installed();
    facts.game_job_running = is_update_running();
    facts.game_check_only = game_check_only;
    facts.launcher_job_running = is_launcher_update_running();
    facts.game_running = is_game_process_running();
    facts.game = game_freshness;
    facts.launcher = launcher_freshness;
    facts.offered_release = offered_release;
    facts.installed_release = installed_release;
    return facts;
}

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
    if (view.status) patch_status->setText(qtext(*view.status));
}

void MainWindow::update_install_dir_label() {
    const QString text =
        "Install location\n" +
        QDir::toNativeSeparators(qtext(std::filesystem::absolute(config_.install_dir).string()));
    install_dir_label->setText(text);
    install_dir_label->setToolTip(text);
}

void MainWindow::update_channel_ui() {
    const int index = channel_combo->findData(qtext(config_.update_channel));
    if (index >= 0 && index != channel_combo->currentIndex()) {
        const QSignalBlocker blocker(channel_combo);
        channel_combo->setCurrentIndex(index);
    }
    channel_combo->setToolTip(qtext(config_.manifest_url));
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (!translucent_) setMask(rounded_window_region(size(), kShellRadius));
}

// ---- Small helpers of the flows --------------------------------------------------------------

FailureSubject MainWindow::failure_subject(bool launcher) const {
    FailureSubject subject;
    subject.launcher = launcher;
    subject.channel_label = update_channel_label(config_.update_channel);
    subject.folder = std::filesystem::absolute(config_.install_dir);
    return subject;
}

std::optional<VerifierSettings> MainWindow::signing() const {
    if (config_.trust_root.empty()) return std::nullopt;
    return VerifierSettings{config_.trust_root, config_.trust_root_origin,
                            signed_release_state_path(config_.settings_path), services_.clock};
}

void MainWindow::remember_installed_release() {
    if (!offered_release) return;
    installed_release = offered_release;
    try {
        write_installed_release(config_.settings_path, config_.install_dir, *offered_release);
    } catch (const std::exception& error) {
        // Only the "installed:" remark is lost; the installation itself is unaffected.
        LOGGER.warning("Could not record the installed release: %s", error.what());
    }
}

// ---- Teardown ----------------------------------------------------------------------------

void MainWindow::wind_down_jobs() {
    for (QThread* thread : {update_thread, launcher_update_thread}) {
        if (thread != nullptr) thread->requestInterruption();
    }
    if (torrent_transport) torrent_transport->cancel();
    for (QThread* thread : {update_thread, launcher_update_thread}) {
        if (thread != nullptr) thread->wait();
    }
}

}  // namespace kestrane
