// The widget tree: title bar, content viewport with news and sign-in panels, bottom bar with
// status tile, log panel and play button; resources, fonts, style sheet and the update log.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "base/version.h"
#include "desktop/resources.h"
#include "gui/drag_title_bar.h"
#include "gui/image_background_widget.h"
#include "gui/main_window.h"

namespace kestrane {

namespace {

// fromStdString decodes the bytes as UTF-8, so the strings handed in here have to be UTF-8.
QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// Returns the widget with its own type, so creating, naming and storing it fit in one expression.
// Style sheets select by this name, as init_ui does with "QWidget#launcherRoot", so renaming an
// object here also means changing the selectors that use it.
template <typename W>
W* named(W* widget, const char* object_name) {
    widget->setObjectName(object_name);
    return widget;
}

// The label is made without a parent; it gets one, and so an owner, when the layout it is added to
// belongs to a widget. The same holds for button().
QLabel* label(const QString& text, const char* object_name) {
    return named(new QLabel(text), object_name);
}

QPushButton* button(const QString& text, const char* object_name) {
    return named(new QPushButton(text), object_name);
}

// Qt 6.4's style sheets know no placeholder colour and, at every polish, reset the placeholder
// to the text colour; this puts the sheet's placeholder colour back each time.
class PlaceholderColour final : public QObject {
  public:
    // The parent owns the filter, so it lives as long as the window that init_ui passes in.
    PlaceholderColour(QObject* parent, QColor colour) : QObject(parent), colour_(colour) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type == QEvent::Polish || type == QEvent::StyleChange ||
            type == QEvent::PaletteChange) {
            auto* widget = static_cast<QWidget*>(watched);
            // setPalette itself sends a PaletteChange, which comes straight back into this filter.
            // The comparison ends that loop: on the second pass the colour already matches and
            // nothing is set.
            if (widget->palette().color(QPalette::PlaceholderText) != colour_) {
                QPalette palette = widget->palette();
                palette.setColor(QPalette::PlaceholderText, colour_);
                widget->setPalette(palette);
            }
        }
        // The event is only observed; returning false lets the field handle it as usual.
        return false;
    }

  private:
    QColor colour_;
};

// Return and Enter press a focused push button, as Space does. (Qt leaves them to a dialog's
// default button, and the window is no dialog.)
class ReturnPressesButton final : public QObject {
  public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // Enter on the number pad arrives with KeypadModifier set, so that bit is masked out
        // before the test. Ctrl+Return or Shift+Enter still carry another modifier and go on to
        // the button untouched.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
            return false;
        }
        // The cast relies on the filter being installed on buttons alone; init_ui installs it just
        // on what qobject_cast confirms to be a QPushButton.
        auto* button = static_cast<QAbstractButton*>(watched);
        // Holding the key down sends repeats, which are swallowed without a click, so one long
        // press starts the action once. animateClick shows the button pressed and emits clicked a
        // moment later, not before this function returns.
        if (button->isEnabled() && !key->isAutoRepeat()) button->animateClick();
        // Consumed even when nothing was pressed, so that a disabled button or a repeat does not
        // pass the key on to the parent widget.
        return true;
    }
};

// The focus ring shows where the keyboard is: on a control that Tab (or a shortcut) reached,
// not on one that got the focus because the window was activated or because the focused field
// was hidden (Qt passes the focus on "as by Tab" then). The style sheet draws it for controls
// whose "keyboardFocus" property is set. Watches the application's input as well, to know
// whether the last thing the player did was pressing Tab.
class KeyboardFocusRing final : public QObject {
  public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Installed on the application, the filter sees the key before the widget does, so the
        // flag is already up to date when Tab moves the focus and FocusIn follows. Shift+Tab is
        // reported as Key_Backtab. Any other key clears the flag.
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            last_input_was_tab_ = key == Qt::Key_Tab || key == Qt::Key_Backtab;
            return false;
        }
        if (event->type() == QEvent::MouseButtonPress) {
            last_input_was_tab_ = false;
            return false;
        }
        if (event->type() != QEvent::FocusIn && event->type() != QEvent::FocusOut) return false;
        // Focus events of the whole application pass through here. The property, which init_ui
        // sets on the buttons and the channel selector, picks out those that draw a ring; it also
        // makes the cast to QWidget below valid, so it must be set on widgets only.
        if (!watched->property("focusRing").isValid()) return false;
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // The reason alone is not enough. Pressing Tab sets the flag and then gives
        // TabFocusReason, so the ring shows; clicking a button that hides the focused field also
        // gives TabFocusReason, but the mouse press has cleared the flag, so it does not.
        const bool tabbed = (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) &&
                            last_input_was_tab_;
        // FocusOut always yields false, which is how the ring is removed from the control being
        // left.
        const bool ring =
            event->type() == QEvent::FocusIn && (tabbed || reason == Qt::ShortcutFocusReason);
        auto* widget = static_cast<QWidget*>(watched);
        // Polishing again is costly, so it is done only on a real change. A control that never had
        // the property reads as false, so its first focus without a ring changes nothing.
        if (widget->property("keyboardFocus").toBool() != ring) {
            widget->setProperty("keyboardFocus", ring);
            // Properties in selectors apply at the next polish.
            widget->style()->unpolish(widget);
            widget->style()->polish(widget);
            widget->update();
        }
        return false;
    }

  private:
    bool last_input_was_tab_ = false;
};

// The error_code overload does not throw: a missing path, a folder or a path that cannot be
// examined all give nullopt, and the callers treat the picture as absent.
std::optional<std::filesystem::path> existing(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) return path;
    return std::nullopt;
}

// Builds one empty row whose widgets belong to its frame. setup_combined_page places the frame and
// connects the button; show_news fills in text and link later and enables the button when there is
// a link.
NewsRow news_row() {
    NewsRow row;
    row.frame = named(new QFrame, "newsRow");
    auto* layout = new QHBoxLayout(row.frame);
    layout->setContentsMargins(0, 6, 0, 6);
    layout->setSpacing(8);
    row.icon = label({}, "newsIcon");
    row.icon->setAlignment(Qt::AlignCenter);
    row.icon->setFixedSize(24, 24);
    row.title = label({}, "newsTitle");
    row.title->setWordWrap(true);
    row.title->setTextFormat(Qt::PlainText);  // titles come from the distribution server
    row.read_more = button("READ MORE", "minorButton");
    row.read_more->setEnabled(false);
    layout->addWidget(row.icon);
    // The stretch gives the title the spare width, so long titles wrap there while the icon and
    // the button keep their size.
    layout->addWidget(row.title, 1);
    layout->addWidget(row.read_more);
    return row;
}

}  // namespace

// A root supplied through services_ wins; otherwise the free function resource_root works it out
// from the folder of the executable. Pictures and fonts are both looked up below this root,
// whereas the style sheet is not.
std::filesystem::path MainWindow::project_root() const {
    if (services_.resource_root) return *services_.resource_root;
    return resource_root(QCoreApplication::applicationDirPath().toStdString());
}

std::optional<std::filesystem::path> MainWindow::background_image_path() const {
    return existing(project_root() / "resources" / "backgrounds" / "VovAvov.png");
}

// Without a value, setup_title_bar shows the letter "K" instead.
std::optional<std::filesystem::path> MainWindow::logo_image_path() const {
    return existing(project_root() / "resources" / "logo-square_192.png");
}

// Registers the font files with Qt for this process and logs how many loaded. A failure is never
// fatal: it just lowers the count, so two usable files are logged as "2 of 3".
void MainWindow::load_fonts() {
    const std::filesystem::path folder = project_root() / "resources" / "fonts";
    std::error_code error;
    int loaded = 0;
    constexpr const char* faces[] = {"Michroma-Regular.ttf", "Oxanium-Regular.ttf",
                                     "Oxanium-VariableFont_wght.ttf"};
    // exists() with an error_code does not throw, and addApplicationFont returns -1 on failure, so
    // each face is tried independently of the others.
    for (const char* name : faces) {
        // A face that is missing or will not load leaves Qt's substitution in charge.
        if (std::filesystem::exists(folder / name, error) &&
            QFontDatabase::addApplicationFont(qtext((folder / name).string())) >= 0) {
            ++loaded;
        }
    }
    // Where the look came from, so that an installation missing its files is seen in the log.
    LOGGER.info("Resources from %s: background %s, %s of %s font files loaded",
                project_root().string(), background_image_path() ? "found" : "missing", loaded,
                std::size(faces));
}

// The ":/" path names a resource built into the program, not a file below project_root(). If it
// cannot be opened the result is an empty string, and the window then simply has no sheet of its
// own.
QString MainWindow::launcher_stylesheet() {
    QFile sheet(":/kestrane/launcher.qss");
    if (!sheet.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    return QString::fromUtf8(sheet.readAll());
}

// The order matters. The setup functions create the widgets that the later steps use through
// members: the placeholder filter, the play button's shadow, the tab order, the focus settings and
// update_auth_ui. Moving one of those steps up would have it use pointers that are not yet set.
void MainWindow::init_ui() {
    auto* root = named(new QWidget, "launcherRoot");
    if (translucent_) {
        root->setAttribute(Qt::WA_TranslucentBackground);
    } else {
        // Opaque: the shell's translucent grey is laid over a neutral backdrop, as it would
        // be over a typical desktop, instead of over black.
        root->setAttribute(Qt::WA_StyledBackground);
        root->setStyleSheet("QWidget#launcherRoot { background-color: #6d757c; }");
    }
    auto* root_layout = new QVBoxLayout(root);
    root_layout->setContentsMargins(0, 0, 0, 0);
    root_layout->setSpacing(0);
    setCentralWidget(root);

    // Done before the widgets are built and the sheet is applied, so that the faces are already
    // registered when text is first styled and measured.
    load_fonts();

    launcher_shell = named(new QFrame, "launcherShell");
    auto* shell_layout = new QVBoxLayout(launcher_shell);
    shell_layout->setContentsMargins(18, 14, 18, 22);
    shell_layout->setSpacing(14);
    shell_layout->addWidget(title_bar = setup_title_bar());
    // The page alone has a stretch, so it takes the height left by the two fixed bars. In a shell
    // 900 high, margins (14 + 22), two gaps of 14 and bars of 76 and 196 use 336, which leaves
    // 564, less any border from the sheet.
    shell_layout->addWidget(main_page = setup_combined_page(), 1);
    shell_layout->addWidget(bottom_bar = setup_bottom_bar());
    root_layout->addWidget(launcher_shell, 1);

    // Set on the window, so it reaches the whole tree below it.
    setStyleSheet(launcher_stylesheet());
    // One filter serves both fields, since it holds nothing but the colour.
    auto* placeholder = new PlaceholderColour(this, QColor("#aab4bf"));
    for (QLineEdit* field : {email_input, password_input}) field->installEventFilter(placeholder);
    configure_play_button_effect();

    // Keyboard order: sign-in fields and buttons, the bottom bar's controls, then play.
    const std::vector<QWidget*> order = {email_input,
                                         password_input,
                                         login_btn,
                                         signup_btn,
                                         dev_token_btn,
                                         signout_btn,
                                         channel_combo,
                                         change_install_dir_btn,
                                         launcher_update_btn,
                                         settings_btn,
                                         auto_update_checkbox,
                                         play_btn,
                                         minimize_btn,
                                         close_btn};
    // Each call links one neighbouring pair, so the 14 entries make 13 links. setTabOrder needs
    // both widgets in the same window, which is why this follows the building of the tree. To move
    // a control in the keyboard order, move it in the list.
    for (std::size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
    // Buttons take the keyboard focus from Tab, not from a click, so the focus ring shows
    // where the keyboard is; Return and Enter press them as Space does.
    auto* return_presses = new ReturnPressesButton(this);
    auto* focus_ring = new KeyboardFocusRing(this);
    // Installed on the application rather than on the controls, because the Tab press or click
    // that explains a focus change may go to a widget that has no ring.
    qApp->installEventFilter(focus_ring);
    // Finds the buttons that exist at this moment, including the READ MORE buttons of hidden news
    // rows and the check box. A button created later gets neither the focus policy nor the ring
    // unless it is given them separately.
    for (QAbstractButton* control : findChildren<QAbstractButton*>()) {
        control->setFocusPolicy(Qt::TabFocus);
        control->setProperty("focusRing", true);
        // The check box is left out, so Return does not toggle it; Space still does.
        if (qobject_cast<QPushButton*>(control) != nullptr) {
            control->installEventFilter(return_presses);
        }
    }
    // A combo box is not a QAbstractButton, so the loop above missed it. StrongFocus accepts Tab
    // and clicks, but scrolling the wheel over it does not give it the focus.
    channel_combo->setFocusPolicy(Qt::StrongFocus);
    channel_combo->setProperty("focusRing", true);

    // Last, because it needs the sign-in widgets and may use those of the bottom bar as well.
    update_auth_ui();
}

// Builds the bar as spacer, stretch, brand, stretch, controls, and sets minimize_btn and close_btn
// for the tab order in init_ui.
DragTitleBar* MainWindow::setup_title_bar() {
    auto* bar = named(new DragTitleBar, "titleBar");
    bar->setFixedHeight(76);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(24, 8, 24, 8);
    layout->setSpacing(12);

    // As wide as the controls group, so that the brand sits in the middle.
    auto* balance = new QWidget;
    balance->setFixedWidth(118);
    layout->addWidget(balance);
    layout->addStretch(1);

    auto* brand = new QHBoxLayout;
    brand->setContentsMargins(0, 0, 0, 0);
    brand->setSpacing(12);
    auto* logo = label({}, "brandLogo");
    logo->setFixedSize(48, 48);
    logo->setAlignment(Qt::AlignCenter);
    QPixmap picture;
    // A missing file and one that cannot be decoded both leave the pixmap null, so the one check
    // below covers both.
    if (const auto path = logo_image_path()) picture.load(qtext(path->string()));
    if (!picture.isNull()) {
        // Sets the ratio to 1 so that the scaling below counts in real pixels, whatever ratio the
        // pixmap was loaded with.
        picture.setDevicePixelRatio(1.0);
        const qreal ratio = devicePixelRatioF();
        // Scaled to screen pixels and then marked with the ratio, so the logo stays sharp on
        // scaled displays. At a ratio of 1.5 the picture is made 60 pixels wide and drawn 40 units
        // wide, inside the 48-unit label.
        QPixmap scaled =
            picture.scaled(QSize(40, 40) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        scaled.setDevicePixelRatio(ratio);
        logo->setPixmap(scaled);
    } else {
        logo->setText("K");
    }
    brand->addWidget(logo);
    auto* names = new QVBoxLayout;
    names->setContentsMargins(0, 0, 0, 0);
    names->setSpacing(0);
    auto* title = label("KESTRANE", "brandTitle");
    title->setAlignment(Qt::AlignCenter);
    auto* subtitle = label("LAUNCHER", "brandSubtitle");
    subtitle->setAlignment(Qt::AlignCenter);
    names->addWidget(title);
    names->addWidget(subtitle);
    brand->addLayout(names);
    layout->addLayout(brand);
    // Has to match the stretch before the brand; with unequal stretches the brand would leave the
    // middle.
    layout->addStretch(1);

    auto* controls_box = new QWidget;
    // Has to equal the width of the balance widget. Two buttons of 42 with a gap of 8 need 92, so
    // 118 leaves 26 to spare.
    controls_box->setFixedWidth(118);
    auto* controls = new QHBoxLayout(controls_box);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(8);
    minimize_btn = button("-", "windowControl");
    minimize_btn->setFixedSize(42, 34);
    // A screen reader would otherwise read out just the "-" or "X" on the button.
    minimize_btn->setAccessibleName("Minimize");
    close_btn = button("X", "windowControl");
    close_btn->setFixedSize(42, 34);
    close_btn->setAccessibleName("Close");
    connect(minimize_btn, &QPushButton::clicked, this, &QWidget::showMinimized);
    connect(close_btn, &QPushButton::clicked, this, &QWidget::close);
    controls->addWidget(minimize_btn);
    controls->addWidget(close_btn);
    layout->addWidget(controls_box);
    return bar;
}

ImageBackgroundWidget* MainWindow::setup_combined_page() {
    auto* page = named(new ImageBackgroundWidget(background_image_path()), "contentViewport");
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(28, 24, 28, 24);
    grid->setHorizontalSpacing(34);
    grid->setVerticalSpacing(18);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(1, 1);
    grid->addWidget(setup_news_panel(), 0, 0, Qt::AlignTop | Qt::AlignLeft);
    grid->addWidget(setup_auth_panels(), 0, 1, Qt::AlignTop | Qt::AlignRight);
    // Takes all spare height, so the panels stay at the top and the picture's lower part shows.
    grid->addWidget(named(new QWidget, "skylineSpace"), 1, 0, 1, 2);
    return page;
}

QFrame* MainWindow::setup_news_panel() {
    news_frame = named(new QFrame, "newsPanel");
    news_frame->setMinimumWidth(500);
    news_frame->setMaximumWidth(560);
    auto* news_layout = new QVBoxLayout(news_frame);
    news_layout->setContentsMargins(24, 22, 24, 22);
    news_layout->setSpacing(0);
    news_layout->addWidget(label("LATEST UPDATES", "newsHeader"));
    news_items = new QVBoxLayout;
    news_items->setSpacing(0);
    for (std::size_t i = 0; i < kMaxNewsItems; ++i) {
        news_rows.push_back(news_row());
        NewsRow& row = news_rows.back();
        news_items->addWidget(row.frame);
        connect(row.read_more, &QPushButton::clicked, this,
                guarded("open_news_link", [this, i] { open_news_link(i); }));
    }
    news_layout->addLayout(news_items);
    // Only now are the rows inside the panel: shown before, each would open as a window of its
    // own for a moment (under Wine, for a quarter of a second each).
    show_news(std::nullopt);
    return news_frame;
}

QWidget* MainWindow::setup_auth_panels() {
    auto* auth_stack = named(new QWidget, "authStack");
    auto* auth_layout = new QVBoxLayout(auth_stack);
    auth_layout->setContentsMargins(0, 0, 0, 0);
    auth_layout->setSpacing(10);

    login_panel = named(new QFrame, "loginPanel");
    auto* login = new QGridLayout(login_panel);
    login->setContentsMargins(22, 14, 22, 14);
    login->setHorizontalSpacing(16);
    login->setVerticalSpacing(8);
    login->addWidget(label("USERNAME", "fieldLabel"), 0, 0);
    login->addWidget(label("PASSWORD", "fieldLabel"), 0, 1);
    email_input = named(new QLineEdit, "loginField");
    email_input->setPlaceholderText("Enter username...");
    email_input->setAccessibleName("Email");
    password_input = named(new QLineEdit, "loginField");
    password_input->setPlaceholderText("Password");
    password_input->setEchoMode(QLineEdit::Password);
    password_input->setAccessibleName("Password");
    login->addWidget(email_input, 1, 0);
    login->addWidget(password_input, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    login_btn = button("Log In", "authButton");
    signup_btn = button("Create Account", "authButton");
    dev_token_btn = button("Use Dev Token", "devTokenButton");
    buttons->addWidget(login_btn);
    buttons->addWidget(signup_btn);
    buttons->addWidget(dev_token_btn);
    login->addLayout(buttons, 2, 0, 1, 2);
    auth_status = label({}, "authStatus");
    auth_status->setWordWrap(true);
    login->addWidget(auth_status, 3, 0, 1, 2);
    connect(email_input, &QLineEdit::returnPressed, this, KESTRANE_GUARDED(on_login_clicked));
    connect(password_input, &QLineEdit::returnPressed, this, KESTRANE_GUARDED(on_login_clicked));
    connect(login_btn, &QPushButton::clicked, this, KESTRANE_GUARDED(on_login_clicked));
    connect(signup_btn, &QPushButton::clicked, this, KESTRANE_GUARDED(on_signup_clicked));
    connect(dev_token_btn, &QPushButton::clicked, this, KESTRANE_GUARDED(on_dev_token_clicked));

    account_widget = named(new QFrame, "accountPanel");
    auto* account = new QHBoxLayout(account_widget);
    account->setContentsMargins(22, 14, 22, 14);
    account->setSpacing(12);
    account_email = label({}, "accountEmail");
    signout_btn = button("Sign out", "authButton");
    account->addWidget(account_email, 1);
    account->addWidget(signout_btn);
    connect(signout_btn, &QPushButton::clicked, this, KESTRANE_GUARDED(on_sign_out));
    account_widget->hide();

    auth_layout->addWidget(login_panel);
    auth_layout->addWidget(account_widget);
    return auth_stack;
}

QFrame* MainWindow::setup_bottom_bar() {
    auto* bar = named(new QFrame, "bottomBar");
    bar->setFixedHeight(196);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(22, 0, 22, 0);
    layout->setSpacing(18);
    layout->addWidget(setup_status_tile());
    layout->addWidget(setup_log_panel(), 1);
    layout->addLayout(setup_actions());
    return bar;
}

// The install folder, the channel, and the small buttons.
QFrame* MainWindow::setup_status_tile() {
    auto* tile = named(new QFrame, "statusTile");
    tile->setFixedWidth(278);
    auto* tile_layout = new QVBoxLayout(tile);
    tile_layout->setContentsMargins(16, 14, 16, 14);
    tile_layout->setSpacing(8);
    install_dir_label = named(new PathLabel, "installDirLabel");
    tile_layout->addWidget(install_dir_label, 1);
    auto* channel_row = new QHBoxLayout;
    channel_row->setSpacing(8);
    channel_row->addWidget(label("Channel", "channelLabel"));
    channel_combo = named(new QComboBox, "channelSelect");
    channel_combo->setAccessibleName("Update channel");
    for (const UpdateChannel& channel : update_channel_choices()) {
        channel_combo->addItem(qtext(channel.label), qtext(channel.key));
    }
    const int selected = channel_combo->findData(qtext(config_.update_channel));
    if (selected >= 0) channel_combo->setCurrentIndex(selected);
    // Connected only now, so that filling the selector is not taken for a change.
    connect(channel_combo, &QComboBox::currentIndexChanged, this,
            KESTRANE_GUARDED(on_update_channel_changed));
    channel_row->addWidget(channel_combo, 1);
    tile_layout->addLayout(channel_row);
    update_channel_ui();
    auto* button_row = new QHBoxLayout;
    button_row->setSpacing(8);
    change_install_dir_btn = button("Game Folder", "smallButton");
    launcher_update_btn = button("Launcher Update", "smallButton");
    connect(change_install_dir_btn, &QPushButton::clicked, this,
            KESTRANE_GUARDED(on_change_install_dir));
    connect(launcher_update_btn, &QPushButton::clicked, this,
            guarded("on_launcher_update_clicked",
                    [this] { jobs_->start_launcher_update_check(false); }));
    button_row->addWidget(change_install_dir_btn);
    button_row->addWidget(launcher_update_btn);
    tile_layout->addLayout(button_row);
    settings_btn = button("Settings", "smallButton");
    connect(settings_btn, &QPushButton::clicked, this, KESTRANE_GUARDED(on_settings));
    tile_layout->addWidget(settings_btn);
    return tile;
}

// The status line, the update log, the speed line and the bars.
QFrame* MainWindow::setup_log_panel() {
    auto* log_panel = named(new QFrame, "logPanel");
    log_panel->setMinimumWidth(300);
    auto* log_layout = new QVBoxLayout(log_panel);
    log_layout->setContentsMargins(10, 8, 10, 8);
    log_layout->setSpacing(4);
    LOGGER.info("Launcher %s initialized... [OK]", LAUNCHER_VERSION);
    LOGGER.info("Executable: %s", QCoreApplication::applicationFilePath().toStdString());
    patch_status = label({}, "patchStatus");
    patch_status->setWordWrap(true);
    log_layout->addWidget(patch_status);
    update_log = named(new UpdateLogView, "updateLog");
    update_log->setReadOnly(true);
    update_log->setMaximumBlockCount(80);
    update_log->setAccessibleName("Update log");
    // The log gives up its height to the progress bars during an update, down to nothing,
    // rather than pushing them together or under itself.
    update_log->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    log_layout->addWidget(update_log, 1);
    LOGGER.info("Manifest source ready... [OK]");
    download_status = label({}, "downloadStatus");
    download_status->hide();
    log_layout->addWidget(download_status);
    // Dark text reads on the light cyan chunk as on the empty groove; the overall bar's dark
    // blue chunk takes white text.
    const QColor dark_text("#0f1b26");
    progress_bar = named(new ContrastProgressBar(dark_text, dark_text), "updateProgress");
    progress_bar->setTextVisible(true);
    progress_bar->hide();
    log_layout->addWidget(progress_bar);
    auto* file_bars = new QVBoxLayout;
    file_bars->setSpacing(2);
    for (int i = 0; i < 4; ++i) {
        auto* bar_widget = named(new ContrastProgressBar(dark_text, dark_text), "updateProgress");
        bar_widget->setFixedHeight(20);
        bar_widget->setTextVisible(true);
        bar_widget->hide();
        file_bars->addWidget(bar_widget);
        file_progress_bars.push_back(bar_widget);
    }
    log_layout->addLayout(file_bars);
    overall_progress_bar =
        named(new ContrastProgressBar(dark_text, QColor("#ffffff")), "overallUpdateProgress");
    overall_progress_bar->setTextVisible(true);
    overall_progress_bar->hide();
    log_layout->addWidget(overall_progress_bar);
    LOGGER.info("System files ready... [OK]");
    return log_panel;
}

// The play button and the automatic updates.
QVBoxLayout* MainWindow::setup_actions() {
    auto* actions = new QVBoxLayout;
    play_btn = button("START\nGAME", "playButton");
    play_btn->setFixedSize(190, 150);
    play_btn->setFlat(false);
    play_btn->setCursor(Qt::PointingHandCursor);
    play_btn->setToolTip("Start Kestrane");
    play_btn->setEnabled(false);
    connect(play_btn, &QPushButton::clicked, this, KESTRANE_GUARDED(on_play));
    auto_update_checkbox = new QCheckBox("Auto update");
    auto_update_checkbox->setStyleSheet("QCheckBox { color: #172631; }");
    auto_update_checkbox->setChecked(config_.auto_update_game);
    auto_update_checkbox->setToolTip("Automatically install game patches while the game is closed");
    connect(auto_update_checkbox, &QCheckBox::toggled, this,
            KESTRANE_GUARDED(on_auto_update_toggled));
    actions->addWidget(play_btn);
    actions->addWidget(auto_update_checkbox);
    return actions;
}

// Refills the existing rows, so it can be called again whenever the feed changes. A feed that is
// absent and one that is empty are treated alike.
void MainWindow::show_news(const NewsFeed& feed) {
    // Without a feed the panel shows its two fixed rows, with nothing to read more of.
    const std::vector<NewsItem> fixed = {{"Welcome to Kestrane", "", ""},
                                         {"Patch 1.0.1 Notes (Coming Soon)", "", ""}};
    const std::vector<NewsItem>& items = feed && !feed->empty() ? *feed : fixed;
    // Runs over the rows, not the items: with the two fixed entries, rows 0 and 1 show and any
    // others hide, while items beyond the last row are ignored.
    for (std::size_t i = 0; i < news_rows.size(); ++i) {
        NewsRow& row = news_rows[i];
        row.frame->setVisible(i < items.size());
        // A hidden row keeps its old text and link, but its button is hidden along with the frame.
        if (i >= items.size()) continue;
        const NewsItem& item = items[i];
        row.icon->setText(i == 0 ? ">" : "*");
        // An item titled A with date B reads "A · B"; without a date the separator is left out
        // too.
        row.title->setText(item.date.empty() ? qtext(item.title)
                                             : qtext(item.title + " \u00b7 " + item.date));
        row.link = qtext(item.link);
        // The link is stored in the row, where open_news_link reads it. An empty link disables the
        // button and, through the empty tool tip, shows no hint either.
        row.read_more->setEnabled(!item.link.empty());
        row.read_more->setToolTip(row.link);
    }
}

void MainWindow::open_news_link(std::size_t index) {
    if (index >= news_rows.size() || news_rows[index].link.isEmpty()) return;
    if (services_.open_link(QUrl(news_rows[index].link))) return;
    // Without a browser the desktop reports the failure only on the terminal: say it here,
    // with the link, so that the player can open it by hand.
    LOGGER.warning("Could not open the news link %s", news_rows[index].link.toStdString());
    services_.dialogs->message(this, WindowDialogs::Kind::warning, "Read more",
                               "The link could not be opened: no web browser answered.",
                               "Open it in a browser yourself: " + news_rows[index].link);
}

// Needs play_btn to exist, so init_ui calls it after setup_bottom_bar. The button owns the effect.
// The shadow falls 7 units straight down, in black at 150 of 255, about 59 percent opaque.
void MainWindow::configure_play_button_effect() {
    auto* shadow = new QGraphicsDropShadowEffect(play_btn);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 7);
    shadow->setColor(QColor(0, 0, 0, 150));
    play_btn->setGraphicsEffect(shadow);
}

void MainWindow::append_update_log(const QString& message) {
    // The message is passed as an argument, not as the format, so a percent sign in it is printed
    // as it is.
    LOGGER.info("%s", message.toStdString());
    // With no log view yet the line goes to the logger alone. An empty message is still logged but
    // adds no blank line to the view.
    if (update_log != nullptr && !message.isEmpty()) update_log->append_line(message);
}

}  // namespace kestrane
