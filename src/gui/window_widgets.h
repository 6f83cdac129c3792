#pragma once

// The widgets of the launcher's window, as the layout builds them. The window keeps them to
// itself; tests and the preview reach them read-only, to look at what a player sees and to
// press what a player presses.

#include <QPointer>
#include <QString>
#include <map>
#include <vector>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace kestrane {

class DragTitleBar;
class ImageBackgroundWidget;
class PathLabel;
class SettingsDialog;
class UpdateLogView;

// One row of the news panel.
struct NewsRow {
    QFrame* frame = nullptr;
    QLabel* icon = nullptr;
    QLabel* title = nullptr;
    QPushButton* read_more = nullptr;
    QString link;
};

struct WindowWidgets {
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
    // Open while the player looks at the settings.
    QPointer<SettingsDialog> settings_dialog;
};

}  // namespace kestrane
