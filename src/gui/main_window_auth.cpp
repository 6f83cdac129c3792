// The sign-in area: which panel shows, which buttons accept clicks.
#include <QLabel>
#include <QPushButton>

#include "gui/main_window.h"

namespace kestrane {

void MainWindow::update_auth_ui() {
    if (is_signed_in()) {
        account_widget->show();
        login_panel->hide();
        account_email->setText(session->email ? QString::fromStdString(*session->email)
                                              : QString("Signed in"));
    } else {
        login_panel->show();
        account_widget->hide();
        login_btn->setEnabled(auth_configured());
        signup_btn->setEnabled(auth_configured());
        dev_token_btn->setVisible(dev_token_configured());
        dev_token_btn->setEnabled(dev_token_configured());
        if (!auth_configured()) {
            auth_status->setText("Firebase public client config is missing from this build.");
        }
    }
    update_launcher_state();
}

void MainWindow::try_silent_sign_in() {}
void MainWindow::on_login_clicked() {}
void MainWindow::on_signup_clicked() {}
void MainWindow::on_dev_token_clicked() {}
void MainWindow::on_sign_out() {}

}  // namespace kestrane
