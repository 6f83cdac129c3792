#pragma once

// The launcher's one window. Its run-time state lives in the plain fields below (GUI thread
// only); every control state and the status line are derived from them by
// update_launcher_state(). Operations live in one source file per concern: main_window.cpp
// (construction, derivation, closing), main_window_layout.cpp (the widget tree),
// main_window_jobs.cpp (starting jobs and their handlers), main_window_auth.cpp (sign-in).

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "auth/auth_session.h"
#include "auth/identity_client.h"
#include "base/diagnostics.h"
#include "game/game_launch.h"
#include "gui/log_panel_widgets.h"
#include "gui/window_services.h"
#include "gui/workers.h"
#include "launcher_update/launcher_update_checker.h"
#include "net/rate_limiter.h"
#include "patcher/hash_cache.h"
#include "presentation/controls_view.h"
#include "presentation/transfer_estimate.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QThread;
class QTimer;
class QVBoxLayout;

namespace kestrane {

class DragTitleBar;
class ImageBackgroundWidget;
class SettingsDialog;

// One row of the news panel.
struct NewsRow {
    QFrame* frame = nullptr;
    QLabel* icon = nullptr;
    QLabel* title = nullptr;
    QPushButton* read_more = nullptr;
    QString link;
};

// The last "update available" notice written to the update log, so that periodic checks do not
// repeat it.
struct UpdateNotice {
    std::string install_dir;
    std::string manifest_url;
    std::string release;
    std::vector<std::tuple<std::string, std::int64_t, std::string>> files;
    friend bool operator==(const UpdateNotice&, const UpdateNotice&) = default;
};

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit MainWindow(MainWindowServices services = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    // ---- State (GUI thread only) ---------------------------------------------------------
    std::optional<AuthSession> session;
    QThread* update_thread = nullptr;
    // Workers delete themselves on their own thread when it ends: held as guarded pointers.
    QPointer<UpdateWorker> update_worker;
    QThread* launcher_update_thread = nullptr;
    QPointer<LauncherUpdateWorker> launcher_update_worker;
    bool launcher_update_silent = false;
    QTimer* auto_update_timer = nullptr;
    std::unique_ptr<PollableProcess> game_process;
    GameFreshness game_freshness = GameFreshness::unknown;
    bool game_check_only = false;
    bool launch_after_check = false;
    // Shared with check jobs, which look entries up and store them on their own threads.
    std::shared_ptr<HashCache> game_hash_cache;
    std::optional<UpdateNotice> last_update_notice;
    std::optional<int> p2p_manifest_torrents;
    std::optional<LauncherUpdate> available_launcher_update;
    LauncherFreshness launcher_freshness = LauncherFreshness::unknown;
    bool game_check_pending = false;
    bool install_dialog_open = false;
    QPointer<SettingsDialog> settings_dialog;
    bool closing = false;
    std::shared_ptr<TorrentTransport> torrent_transport;
    // The player's download limit, shared by every update's HTTPS transfers and the peers;
    // a saved change reaches a running update at once.
    std::shared_ptr<RateLimiter> download_limiter;
    // The running update was asked for by "Verify game files": its hashing is shown.
    bool verifying_game_files = false;
    // Speed and time left of the overall bar (downloads) and of the verification.
    TransferEstimate overall_estimate;
    TransferEstimate verification_estimate;
    QTimer* p2p_stats_timer = nullptr;
    // Polls the game this launcher started, once a second while it runs, so that its end is
    // seen at once rather than at the next periodic check.
    QTimer* game_watch_timer = nullptr;
    // The release the last check found on the channel, and the one the install folder last
    // matched (absent: not known).
    std::optional<std::string> offered_release;
    std::optional<std::string> installed_release;

    // ---- Widgets -------------------------------------------------------------------------
    QFrame* launcher_shell = nullptr;
    DragTitleBar* title_bar = nullptr;
    ImageBackgroundWidget* main_page = nullptr;
    QFrame* bottom_bar = nullptr;
    QFrame* news_frame = nullptr;
    QVBoxLayout* news_items = nullptr;
    // The news panel's rows: two fixed ones, or the channel's feed.
    std::vector<NewsRow> news_rows;
    QFrame* login_panel = nullptr;
    QLineEdit* email_input = nullptr;
    QLineEdit* password_input = nullptr;
    QPushButton* login_btn = nullptr;
    QPushButton* signup_btn = nullptr;
    QPushButton* dev_token_btn = nullptr;
    QLabel* auth_status = nullptr;
    QFrame* account_widget = nullptr;
    QLabel* account_email = nullptr;
    QPushButton* signout_btn = nullptr;
    PathLabel* install_dir_label = nullptr;
    QComboBox* channel_combo = nullptr;
    QPushButton* change_install_dir_btn = nullptr;
    QPushButton* launcher_update_btn = nullptr;
    QPushButton* settings_btn = nullptr;
    QLabel* patch_status = nullptr;
    UpdateLogView* update_log = nullptr;
    QLabel* download_status = nullptr;
    QProgressBar* progress_bar = nullptr;
    std::vector<QProgressBar*> file_progress_bars;
    std::map<QString, QProgressBar*> active_file_bars;
    QProgressBar* overall_progress_bar = nullptr;
    QPushButton* play_btn = nullptr;
    QCheckBox* auto_update_checkbox = nullptr;
    QPushButton* minimize_btn = nullptr;
    QPushButton* close_btn = nullptr;

    // ---- Predicates ----------------------------------------------------------------------
    bool auth_configured() const;
    bool dev_token_configured() const;
    bool has_auth_session() const;
    bool is_signed_in() const;
    std::filesystem::path game_executable_path() const;
    bool is_game_installed() const;
    bool is_update_running() const;
    bool is_launcher_update_running() const;
    bool is_game_process_running() const;

    // ---- Derivation ----------------------------------------------------------------------
    WindowFacts current_facts() const;
    void update_launcher_state();
    void update_install_dir_label();
    void update_channel_ui();

    // ---- Layout --------------------------------------------------------------------------
    void init_ui();
    DragTitleBar* setup_title_bar();
    ImageBackgroundWidget* setup_combined_page();
    QFrame* setup_bottom_bar();
    std::filesystem::path project_root() const;
    std::optional<std::filesystem::path> background_image_path() const;
    std::optional<std::filesystem::path> logo_image_path() const;
    void load_fonts();
    void configure_play_button_effect();
    void append_update_log(const QString& message);
    // Fills the news rows from the channel's feed, or shows the fixed rows without one.
    void show_news(const NewsFeed& feed);
    void open_news_link(std::size_t index);
    static QString launcher_stylesheet();

    // ---- Sign-in -------------------------------------------------------------------------
    void update_auth_ui();
    void try_silent_sign_in();
    std::optional<AuthSession> try_load_game_auth_session();
    bool ensure_token();
    bool persist_game_auth_session();
    void on_login_clicked();
    void on_signup_clicked();
    void on_dev_token_clicked();
    void on_sign_out();
    // A sign-in call is under way; the credential store may be running a nested event loop.
    bool sign_in_busy() const { return sign_in_depth_ > 0; }

    // ---- Game check and update -----------------------------------------------------------
    bool start_game_check(bool launch_after = false);
    void finish_pending_game_action();
    bool start_game_update(bool automatic);
    void start_auto_update_timer();
    void on_periodic_update_check();
    void on_auto_update_toggled(bool enabled);
    void clear_file_progress();
    void on_update_status(const QString& message);
    void on_update_progress(const QString& path, qint64 done, qint64 total);
    void on_update_aggregate_progress(const AggregateProgress& report);
    void on_update_plan(const Manifest& manifest, const UpdatePlan& plan);
    void on_news_ready(const NewsFeed& feed);
    void on_update_file_finished(const QString& path);
    void on_update_finished(const UpdateOutcome& outcome);
    void on_update_failed(const QString& message, const FailureCause& cause = {});
    void on_verification_progress(qint64 done, qint64 total);
    // Hashes every installed file again, past the digest cache, and repairs what differs.
    void on_verify_game_files();
    void clear_update_worker();

    // ---- Launcher update -----------------------------------------------------------------
    bool start_launcher_update_check(bool silent);
    void on_launcher_update_clicked();
    void on_launcher_update_status(const QString& message);
    void on_launcher_update_progress(const QString& file, qint64 done, qint64 total);
    void on_launcher_update_downloaded(const LauncherUpdateDownload& download);
    void on_launcher_update_available(const LauncherUpdate& update);
    void on_launcher_update_not_available(const QString& message);
    void on_launcher_update_failed(const QString& message, const FailureCause& cause = {});
    void clear_launcher_update_worker();

    // ---- Play ----------------------------------------------------------------------------
    void on_play();
    void launch_verified_game();
    // The game timer's handler: notices the end of the game this launcher started.
    void watch_game_process();

    // ---- Sharing settings, live transfer status, closing ----------------------------------
    void on_settings();
    // With "Pause sharing while the game runs": sharing waits while the game is up.
    void follow_game_for_sharing();
    void refresh_p2p_stats();
    void stop_p2p();

    // ---- Install folder, update channel, display-settings reset ---------------------------
    void on_change_install_dir();
    void on_update_channel_changed(int index);
    void on_reset_settings_clicked();

    Config& config() const { return config_; }
    WindowDialogs& dialogs() const { return *dialogs_; }

    // The window draws translucent corners (false: an opaque window with a shape mask).
    bool translucent() const { return translucent_; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // Wraps a handler for a Qt connection: an exception that left a slot would end the process,
    // so it is logged here instead.
    template <typename R, typename... Args>
    auto guarded(const char* name, R (MainWindow::*handler)(Args...));
    // The same for a callable without arguments.
    std::function<void()> guarded(const char* name, std::function<void()> action);
    // Sets a job up on a new thread (the callers have checked that it may start).
    void start_update_worker(bool check_only);
    void start_launcher_update_worker(bool check_only);
    // True when the running game job works on another folder than the configured one.
    bool game_job_folder_changed() const;
    // Everything a launch needs besides the session: both answers current, nothing running.
    bool launch_preconditions_hold() const;
    // What a failed job worked on, for the wording of its cause.
    FailureSubject failure_subject(bool launcher) const;
    // Remembers which release the install folder holds, once a check found it current.
    void remember_installed_release();
    // How jobs check signed releases; absent when the build pins no trust root.
    std::optional<VerifierSettings> signing() const;
    // Shows the launcher's own state on its button.
    void show_launcher_update_button();
    void sign_in_with_password(bool create_account);
    // Marks a sign-in call for its duration (see sign_in_busy).
    class SignInCall;
    friend class SignInCall;
    // A game job, a launcher job or the game runs.
    bool busy() const;
    // Asks running jobs to stop and waits for their threads (window teardown).
    void wind_down_jobs();
    std::shared_ptr<TorrentTransport> make_transport() const;
    bool sharing_waits_for_game() const;

  public:
    // Seconds on a steady clock, for the transfer estimates.
    static double steady_seconds();

  private:
    Config& config_;
    MainWindowServices services_;
    std::shared_ptr<WindowDialogs> dialogs_;
    std::unique_ptr<IdentityClient> identity_;
    // The folder the running game job works on (its worker may already be gone when the
    // job's last handlers run).
    std::filesystem::path update_job_dir_;
    // The closing text of a manual launcher job; its clean-up's derivation would replace it at
    // once, so the clean-up shows it again.
    std::optional<QString> launcher_job_result_;
    bool translucent_ = true;
    int sign_in_depth_ = 0;
    // The cause last written for a failed silent check, so that a check failing every minute
    // for the same reason says so once.
    std::optional<QString> last_silent_failure_;
    QString last_signature_line_;
    QString last_stale_line_;
    // A verified launch that arrived while a sign-in call was under way; it runs afterwards.
    bool launch_after_sign_in_ = false;
};

template <typename R, typename... Args>
auto MainWindow::guarded(const char* name, R (MainWindow::*handler)(Args...)) {
    return [this, name, handler](Args... args) {
        try {
            (this->*handler)(args...);
        } catch (const std::exception& error) {
            LOGGER.error("%s failed: %s", name, error.what());
        } catch (...) {
            LOGGER.error("%s failed", name);
        }
    };
}

// A window handler wrapped for a connection, named after itself in the log.
#define KESTRANE_GUARDED(handler) guarded(#handler, &MainWindow::handler)

}  // namespace kestrane
