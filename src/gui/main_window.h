#pragma once

// The launcher's one window: it draws, and it forwards what the player does. The jobs, their
// conditions and every freshness value live in its JobController, which the window asks and
// whose signals it draws; the controls are derived from the controller's facts and the sign-in
// by update_launcher_state(). One source file per concern: main_window.cpp (construction,
// derivation, closing), main_window_layout.cpp (the widget tree), main_window_progress.cpp
// (drawing the jobs), main_window_auth.cpp (sign-in), main_window_folder.cpp (folder, channel,
// display settings), main_window_settings.cpp (the settings dialog, the sharing figures).

#include <QMainWindow>
#include <QString>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_session.h"
#include "auth/identity_client.h"
#include "base/diagnostics.h"
#include "gui/guarded.h"
#include "gui/job_controller.h"
#include "gui/log_panel_widgets.h"
#include "gui/window_services.h"
#include "gui/window_widgets.h"
#include "presentation/controls_view.h"

class QTimer;

namespace kestrane {

// Qt's multiple-inheritance form: the widgets are the window's own members, private to it.
class MainWindow : public QMainWindow, private WindowWidgets {
    Q_OBJECT

  public:
    explicit MainWindow(MainWindowServices services = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    // What the player sees, read-only (tests, the preview).
    const WindowWidgets& widgets() const { return *this; }
    JobController& jobs() const { return *jobs_; }
    Config& config() const { return config_; }
    WindowDialogs& dialogs() const { return *services_.dialogs; }
    // The window draws translucent corners (false: an opaque window with a shape mask).
    bool translucent() const { return translucent_; }

    // ---- Sign-in -------------------------------------------------------------------------
    const std::optional<AuthSession>& session() const { return session_; }
    void set_session(std::optional<AuthSession> session) { session_ = std::move(session); }
    // A sign-in call is under way; the credential store may be running a nested event loop.
    bool sign_in_busy() const { return sign_in_depth_ > 0; }
    void update_auth_ui();

    // ---- Drawing -------------------------------------------------------------------------
    // Derives every control's state and the status line from the facts.
    void update_launcher_state();
    void append_update_log(const QString& message);
    void show_file_progress(const QString& path, qint64 done, qint64 total);
    void show_news(const NewsFeed& feed);
    // The sharing figures' timer handler (each second): the speed line and the dialog's report.
    void refresh_p2p_stats();

    // ---- The player's actions ------------------------------------------------------------
    void on_play();
    void on_settings();
    void on_verify_game_files();
    void on_change_install_dir();
    void on_update_channel_changed(int index);
    void on_reset_settings_clicked();
    void on_auto_update_toggled(bool enabled);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // ---- Layout --------------------------------------------------------------------------
    void init_ui();
    DragTitleBar* setup_title_bar();
    ImageBackgroundWidget* setup_combined_page();
    QFrame* setup_news_panel();
    QWidget* setup_auth_panels();
    QFrame* setup_bottom_bar();
    QFrame* setup_status_tile();
    QFrame* setup_log_panel();
    QVBoxLayout* setup_actions();
    std::filesystem::path project_root() const;
    std::optional<std::filesystem::path> background_image_path() const;
    std::optional<std::filesystem::path> logo_image_path() const;
    void load_fonts();
    void configure_play_button_effect();
    void open_news_link(std::size_t index);
    static QString launcher_stylesheet();

    // ---- Drawing the jobs ----------------------------------------------------------------
    void observe_jobs();
    WindowFacts current_facts() const;
    void update_install_dir_label();
    void update_channel_ui();
    void clear_file_progress();
    void show_file_finished(const QString& path, const QString& text);
    void show_speed(const QString& text);
    // Shows the launcher's own state on its button.
    void show_launcher_update_button();

    // ---- Sign-in -------------------------------------------------------------------------
    bool auth_configured() const;
    bool dev_token_configured() const;
    void try_silent_sign_in();
    std::optional<AuthSession> try_load_game_auth_session();
    bool ensure_token();
    bool persist_game_auth_session();
    void on_login_clicked();
    void on_signup_clicked();
    void on_dev_token_clicked();
    void on_sign_out();
    void sign_in_with_password(bool create_account);
    // The checks allow a launch: renews the sign-in and hands the token on.
    void on_launch_ready();
    // Marks a sign-in call for its duration (see sign_in_busy).
    class SignInCall;
    friend class SignInCall;

    Config& config_;
    MainWindowServices services_;
    std::unique_ptr<IdentityClient> identity_;
    std::optional<AuthSession> session_;
    bool translucent_ = true;
    int sign_in_depth_ = 0;
    // A verified launch that arrived while a sign-in call was under way; it runs afterwards.
    bool launch_after_sign_in_ = false;
    QTimer* p2p_stats_timer_ = nullptr;
    // Last: it goes first, before what its signals are drawn with.
    std::unique_ptr<JobController> jobs_;
};

// A window handler wrapped for a connection, named after itself in the log.
#define KESTRANE_GUARDED(handler) guarded(this, #handler, &MainWindow::handler)

}  // namespace kestrane
