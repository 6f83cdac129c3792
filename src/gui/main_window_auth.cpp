// The sign-in area: silent sign-in at start, log in, create account, development token,
// renewal before play, the game's session file and sign-out. Identity calls block the GUI
// thread; the credential store waits in a nested event loop, during which timers and job
// handlers may run, so a call in progress is marked and other sign-in actions wait for it.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "base/text_util.h"
#include "game/game_session.h"
#include "gui/main_window.h"

namespace kestrane {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// For the length of one identity or credential-store call: the sign-in buttons are disabled
// and the cursor is busy, so a second click cannot queue a second request.
class MainWindow::SignInCall {
  public:
    explicit SignInCall(MainWindow& window) : window_(window) {
        if (window_.sign_in_depth_++ == 0) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            for (QPushButton* button : {window_.login_btn, window_.signup_btn,
                                        window_.dev_token_btn, window_.signout_btn}) {
                button->setEnabled(false);
            }
        }
    }
    ~SignInCall() {
        if (--window_.sign_in_depth_ > 0) return;
        QApplication::restoreOverrideCursor();
        // A destructor must not throw: what it calls is caught here and logged.
        try {
            window_.update_auth_ui();
            // A verified launch that arrived meanwhile runs now, with its preconditions
            // re-tested.
            if (std::exchange(window_.launch_after_sign_in_, false)) {
                QTimer::singleShot(0, &window_, guarded("launch_verified_game", [w = &window_] {
                                       w->jobs_->launch_verified_game();
                                   }));
            }
        } catch (const std::exception& error) {
            LOGGER.error("Ending a sign-in call failed: %s", error.what());
        } catch (...) {
            LOGGER.error("Ending a sign-in call failed");
        }
    }
    SignInCall(const SignInCall&) = delete;
    SignInCall& operator=(const SignInCall&) = delete;

  private:
    MainWindow& window_;
};

void MainWindow::update_auth_ui() {
    const bool idle = !sign_in_busy();
    if (session_.has_value()) {
        account_widget->show();
        login_panel->hide();
        account_email->setText(session_->email ? qtext(*session_->email) : QString("Signed in"));
    } else {
        login_panel->show();
        account_widget->hide();
        if (!auth_configured()) {
            auth_status->setText("Firebase public client config is missing from this build.");
        }
    }
    login_btn->setEnabled(idle && auth_configured());
    signup_btn->setEnabled(idle && auth_configured());
    dev_token_btn->setVisible(dev_token_configured());
    dev_token_btn->setEnabled(idle && dev_token_configured());
    signout_btn->setEnabled(idle);
    update_launcher_state();
}

void MainWindow::try_silent_sign_in() {
    if (sign_in_busy()) return;
    {
        SignInCall call(*this);
        try {
            std::optional<AuthSession> found = identity_->try_load_session();
            if (!found) found = try_load_game_auth_session();
            if (!found) return;
            session_ = std::move(found);
            persist_game_auth_session();
            auth_status->setText("Signed in");
        } catch (const std::exception& error) {
            // The player simply stays signed out; the store itself may be unavailable.
            LOGGER.warning("Silent sign-in failed: %s", error.what());
        }
    }
}

std::optional<AuthSession> MainWindow::try_load_game_auth_session() {
    const auto credentials = read_game_auth_credentials(config_.install_dir);
    if (!credentials) return std::nullopt;
    AuthSession renewed;
    try {
        renewed = identity_->refresh_id_token(credentials->refresh_token);
    } catch (const AuthError& error) {
        // Only the identity service's refusal makes the file useless; offline, during an
        // outage or in a build without the key it stays for the next start.
        if (error.token_rejected()) {
            try {
                clear_game_auth_session(config_.install_dir);
            } catch (const std::exception& clear_error) {
                LOGGER.warning("Could not remove the game session file: %s", clear_error.what());
            }
        }
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!renewed.user_id) renewed.user_id = credentials->user_id;
    return renewed;
}

bool MainWindow::persist_game_auth_session() {
    if (!session_) return false;
    try {
        return write_game_auth_session(*session_, config_.install_dir);
    } catch (const std::exception& error) {
        LOGGER.warning("Game session file could not be written: %s", error.what());
        patch_status->setText("Signed in, but game auth session could not be saved.");
        return false;
    }
}

void MainWindow::on_login_clicked() {
    sign_in_with_password(false);
}

void MainWindow::on_signup_clicked() {
    sign_in_with_password(true);
}

void MainWindow::sign_in_with_password(bool create_account) {
    if (sign_in_busy()) return;
    if (!auth_configured()) {
        auth_status->setText("Firebase public client config is missing from this build.");
        return;
    }
    const std::string email = trim(email_input->text().toStdString());
    const std::string password = trim(password_input->text().toStdString());
    if (email.empty() || password.empty()) {
        auth_status->setText("Enter email and password");
        return;
    }
    SignInCall call(*this);
    // Shown before the call blocks the window.
    auth_status->setText(create_account ? "Creating account..." : "Signing in...");
    auth_status->repaint();
    try {
        session_ = create_account ? identity_->signup_email_password(email, password)
                                  : identity_->login_email_password(email, password);
        persist_game_auth_session();
        auth_status->setText(create_account ? "Account created and signed in" : "Signed in");
    } catch (const std::exception& error) {
        auth_status->setText(
            QString(create_account ? "Signup failed: %1" : "Login failed: %1").arg(error.what()));
    }
}

void MainWindow::on_dev_token_clicked() {
    if (sign_in_busy()) return;
    try {
        session_ = identity_->dev_bearer_session();
        auth_status->setText("Using development token");
        update_auth_ui();
    } catch (const std::exception& error) {
        auth_status->setText(QString("Dev token unavailable: %1").arg(error.what()));
    }
}

bool MainWindow::ensure_token() {
    if (session_ && services_.clock() < session_->expires_at - 60) return true;
    if (!sign_in_busy()) {
        SignInCall call(*this);
        try {
            std::optional<std::string> hint = session_ ? session_->email : std::nullopt;
            if (auto renewed = identity_->try_load_session(hint)) {
                session_ = std::move(renewed);
                persist_game_auth_session();
                return true;  // the call's end refreshes the sign-in area
            }
        } catch (const std::exception& error) {
            LOGGER.warning("Session renewal failed: %s", error.what());
        }
    }
    services_.dialogs->message(this, WindowDialogs::Kind::warning, "Authentication Required",
                               "Please sign in to continue.");
    return false;
}

void MainWindow::on_sign_out() {
    if (sign_in_busy()) return;
    {
        SignInCall call(*this);
        if (session_) {
            try {
                identity_->clear_stored_tokens(session_->email);
            } catch (const std::exception& error) {
                LOGGER.warning("Stored sign-in could not be removed: %s", error.what());
            }
        }
        try {
            clear_game_auth_session(config_.install_dir);
        } catch (const std::exception& error) {
            LOGGER.warning("Game session file could not be removed: %s", error.what());
        }
        session_.reset();
    }
}

}  // namespace kestrane
