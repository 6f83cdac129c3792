// The real window on the offscreen platform: construction, derivation applied to the widgets,
// the first check through both workers against loopback HTTPS, layout rules, the update log,
// the background picture, the title bar and the keyboard path.
#include "gui/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <cmath>

#include "base/diagnostics.h"
#include "base/sha256.h"
#include "base/version.h"
#include "gui/drag_title_bar.h"
#include "gui/image_background_widget.h"
#include "gui/p2p_settings.h"
#include "gui/window_shape.h"
#include "launcher_update/launcher_manifest.h"
#include "publish/publisher.h"
#include "publish/release_signing.h"
#include "publish/schedule.h"
#include "support/gui/window_harness.h"
#include "support/gui/window_test.h"
#include "support/https_fixture.h"
#include "support/memory_store.h"
#include "support/release.h"
#include "support/stand_in_game.h"
#include "support/studio_keys.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::HttpsServer;
using testing::Release;
using testing::Route;
using testing::TempDir;
using testing::wait_until;
namespace fs = std::filesystem;

class MainWindowTest : public testing::WindowTest {
  protected:
    // A window of the test's own, not yet shown (the fixture's own stays unopened).
    std::unique_ptr<MainWindow> make_window() {
        MainWindowServices with = services();
        if (resources) with.resource_root = *resources;
        return std::make_unique<MainWindow>(std::move(with));
    }

    Release release{dist};
    std::optional<fs::path> resources;
};

TEST_F(MainWindowTest, IsTheFramelessLauncherWindow) {
    auto window = make_window();
    EXPECT_TRUE(
        window->widgets().update_log->toPlainText().isEmpty());  // before any job has written
    EXPECT_EQ(window->windowTitle(), "Kestrane");
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    // Translucent wherever the desktop blends: the offscreen platform does, Wine's desktop not.
    EXPECT_EQ(window->testAttribute(Qt::WA_TranslucentBackground), desktop_composites());
    EXPECT_EQ(window->minimumSize(), QSize(1120, 660));
    EXPECT_EQ(window->size(), QSize(1280, 720));
    EXPECT_FALSE(window->windowIcon().isNull());
    EXPECT_TRUE(window->widgets().main_page->picture_pending());  // decoded once the window paints
    window->show();
    EXPECT_TRUE(wait_until([&] { return !window->widgets().main_page->picture().isNull(); }));
    EXPECT_TRUE(QFontDatabase::families().contains("Michroma"));
    EXPECT_TRUE(QFontDatabase::families().contains("Oxanium"));
    // Qt 6.4's style sheets cannot colour a placeholder; the palette does, and survives polish.
    window->show();
    EXPECT_EQ(window->widgets().email_input->palette().color(QPalette::PlaceholderText),
              QColor("#aab4bf"));
    EXPECT_TRUE(window->widgets().account_widget->isHidden());
    EXPECT_TRUE(window->widgets().download_status->isHidden());
    const QString log = QString::fromStdString(
        testing::read_text(config.settings_path.parent_path() / "logs" / "launcher.log"));
    for (const QString& line :
         {QString("Launcher %1 initialized... [OK]")
              .arg(QString::fromUtf8(LAUNCHER_VERSION.data(), LAUNCHER_VERSION.size())),
          QString("Executable: ") + QCoreApplication::applicationFilePath(),
          QString("Manifest source ready... [OK]"), QString("System files ready... [OK]")}) {
        EXPECT_TRUE(log.contains(line)) << line.toStdString();
    }
}

// Building the window shows no part of it as a window of its own, not even for a moment: each
// would flash on the desktop (and under Wine costs a quarter of a second of the start).
TEST_F(MainWindowTest, BuildingItOpensNoOtherWindow) {
    struct ShownWindows final : QObject {
        QStringList names;
        bool eventFilter(QObject* watched, QEvent* event) override {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (event->type() == QEvent::Show && widget != nullptr && widget->isWindow()) {
                names << QString(widget->metaObject()->className()) + "#" + widget->objectName();
            }
            return false;
        }
    } shown;
    qApp->installEventFilter(&shown);
    auto window = make_window();
    qApp->removeEventFilter(&shown);
    EXPECT_TRUE(shown.names.isEmpty()) << shown.names.join(", ").toStdString();
}

TEST_F(MainWindowTest, StartsWithoutPictureLogoOrFonts) {
    resources = dir / "empty";
    fs::create_directories(*resources);
    auto window = make_window();
    window->show();
    EXPECT_TRUE(window->windowIcon().isNull());
    EXPECT_TRUE(window->widgets().main_page->picture().isNull());
    EXPECT_FALSE(window->widgets().main_page->picture_pending());
    EXPECT_EQ(window->findChild<QLabel*>("brandLogo")->text(), "K");
    const QImage shot = window->widgets().main_page->grab().toImage();
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() / 2), QColor("#10151c"));
}

// Before the event loop runs, nothing is known; then a silent launcher check, then the game
// check (while it runs, only the folder button stays usable); a missing executable makes the
// button an update button even for a player who is not signed in.
TEST_F(MainWindowTest, FirstCheckRunsBehindALauncherCheckAndDerivesTheControls) {
    release.add(testing::game_file_name(), "#!/bin/sh\n").executable(testing::game_file_name());
    release.publish("/root-body.json");
    Route slow;
    slow.body = release.manifest_json().dump();
    slow.delay = std::chrono::milliseconds(400);
    dist.serve("/root.json", slow);

    auto window = make_window();
    EXPECT_EQ(window->widgets().play_btn->text(), "CHECKING");
    EXPECT_FALSE(window->widgets().play_btn->isEnabled());
    EXPECT_EQ(window->widgets().patch_status->text(), "Checking for game updates...");
    EXPECT_EQ(window->widgets().play_btn->toolTip(),
              "Update checks must succeed before the game can start.");
    EXPECT_EQ(window->widgets().install_dir_label->text(),
              "Install location\n" + QString::fromStdString(config.install_dir.string()));

    ASSERT_TRUE(wait_until([&] { return window->jobs().is_update_running(); }));
    EXPECT_EQ(window->jobs().launcher_freshness(), LauncherFreshness::current);
    EXPECT_TRUE(window->jobs().game_check_only());
    EXPECT_EQ(window->widgets().play_btn->text(), "CHECKING");
    EXPECT_FALSE(window->widgets().play_btn->isEnabled());
    EXPECT_TRUE(window->widgets().change_install_dir_btn->isEnabled());
    EXPECT_EQ(window->widgets().change_install_dir_btn->toolTip(),
              "Choose where game files are stored, or select an existing installation.");
    EXPECT_FALSE(window->widgets().launcher_update_btn->isEnabled());
    EXPECT_FALSE(window->widgets().channel_combo->isEnabled());

    ASSERT_TRUE(wait_until([&] { return !window->jobs().is_update_running(); }));
    EXPECT_EQ(window->jobs().game_freshness(), GameFreshness::required);
    EXPECT_EQ(window->widgets().play_btn->text(), "UPDATE\nGAME");
    EXPECT_EQ(window->widgets().play_btn->accessibleName(), "UPDATE GAME");
    EXPECT_TRUE(window->widgets().play_btn->isEnabled());
    // Nothing was installed before: the release on offer, without an installed one.
    EXPECT_EQ(window->widgets().patch_status->text(),
              "Update required for Kestrane.\nUpdate 1.0 available.");
    EXPECT_TRUE(window->widgets().channel_combo->isEnabled());
    EXPECT_TRUE(dialogs->shown.empty());
}

TEST_F(MainWindowTest, ExecutableDeletedAfterTheCheckBlocksPlay) {
    release.add(testing::game_file_name(), "#!/bin/sh\n").executable(testing::game_file_name());
    release.publish();
    fs::create_directories(config.install_dir);
    testing::write_text(config.install_dir / testing::game_file_name(), "#!/bin/sh\n");
    auto window = make_window();
    ASSERT_TRUE(wait_until([&] {
        return window->jobs().game_freshness() == GameFreshness::current &&
               !window->jobs().is_update_running();
    }));
    EXPECT_EQ(window->widgets().patch_status->text(), "Sign in to play Kestrane.");
    EXPECT_FALSE(window->widgets().play_btn->isEnabled());

    window->set_session(AuthSession{"id", "", INFINITY, std::nullopt, std::nullopt});
    window->update_auth_ui();
    EXPECT_EQ(window->widgets().play_btn->text(), "START\nGAME");
    EXPECT_TRUE(window->widgets().play_btn->isEnabled());
    EXPECT_EQ(window->widgets().patch_status->text(), "Ready to play Kestrane.");
    EXPECT_TRUE(window->widgets().login_panel->isHidden());
    EXPECT_EQ(window->widgets().account_email->text(), "Signed in");

    fs::remove(config.install_dir / testing::game_file_name());
    window->update_launcher_state();
    EXPECT_EQ(window->widgets().play_btn->text(), "START\nGAME");
    EXPECT_FALSE(window->widgets().play_btn->isEnabled());
    EXPECT_EQ(window->widgets().patch_status->text(), "Update required for Kestrane.");
}

TEST_F(MainWindowTest, FailedLauncherCheckOffersARetry) {
    dist.serve_body("/launcher.json", "down", 503);
    auto window = make_window();
    ASSERT_TRUE(wait_until([&] {
        return window->jobs().launcher_freshness() == LauncherFreshness::failed &&
               !window->jobs().is_launcher_update_running();
    }));
    EXPECT_FALSE(
        window->jobs().is_update_running());  // no game check behind a failed launcher check
    EXPECT_EQ(window->widgets().play_btn->text(), "RETRY\nCHECK");
    EXPECT_TRUE(window->widgets().play_btn->isEnabled());
    EXPECT_EQ(window->widgets().patch_status->text(),
              "Launcher check failed. Retry before updating the game.");
}

TEST_F(MainWindowTest, EnlargingGivesExtraSpaceToTheColumnsLogPanelAndSkyline) {
    auto window = make_window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* grid = qobject_cast<QGridLayout*>(window->widgets().main_page->layout());
    ASSERT_NE(grid, nullptr);
    auto* log_panel = window->findChild<QFrame*>("logPanel");
    auto* auth_stack = window->findChild<QWidget*>("authStack");
    struct Snapshot {
        QRect news, auth, page, log, title, bottom, column0, column1;
    };
    auto take = [&] {
        return Snapshot{window->widgets().news_frame->geometry(),
                        auth_stack->geometry(),
                        window->widgets().main_page->geometry(),
                        log_panel->geometry(),
                        window->widgets().title_bar->geometry(),
                        window->widgets().bottom_bar->geometry(),
                        grid->cellRect(0, 0),
                        grid->cellRect(0, 1)};
    };
    const Snapshot before = take();
    window->resize(1800, 1000);
    ASSERT_TRUE(
        wait_until([&] { return window->widgets().main_page->width() > before.page.width(); }));
    const Snapshot after = take();
    EXPECT_EQ(window->widgets().main_page->contentsRect().right() - after.auth.right(), 28);
    EXPECT_EQ(after.news.left() - window->widgets().main_page->contentsRect().left(), 28);

    EXPECT_EQ(after.title.height(), 76);
    EXPECT_EQ(after.bottom.height(), 196);
    EXPECT_EQ(before.title.height(), 76);
    EXPECT_EQ(before.bottom.height(), 196);
    EXPECT_EQ(after.page.height() - before.page.height(), 280);
    EXPECT_EQ(after.page.width() - before.page.width(), 520);
    EXPECT_EQ(after.log.width() - before.log.width(), 520);
    // Both columns grow; once each is wider than its panel needs, they share alike.
    EXPECT_GT(after.column0.width(), before.column0.width());
    EXPECT_GT(after.column1.width(), before.column1.width());
    EXPECT_LE(std::abs(after.column0.width() - after.column1.width()), 1);
    window->resize(2200, 1000);
    ASSERT_TRUE(
        wait_until([&] { return window->widgets().main_page->width() > after.page.width(); }));
    EXPECT_EQ(grid->cellRect(0, 0).width() - after.column0.width(), 200);
    EXPECT_EQ(grid->cellRect(0, 1).width() - after.column1.width(), 200);
    // The panels keep their sizes in the top corners.
    EXPECT_LE(after.news.width(), 560);
    EXPECT_EQ(after.news.size(), before.news.size());
    EXPECT_EQ(after.news.topLeft(), before.news.topLeft());
    EXPECT_EQ(after.auth.size(), before.auth.size());
    EXPECT_EQ(after.auth.top(), before.auth.top());
    EXPECT_EQ(window->widgets().play_btn->size(), QSize(190, 150));
}

TEST_F(MainWindowTest, UpdateLogKeepsEightyLinesAndEmptyMessagesOnlyReachTheDiagnosticsLog) {
    auto window = make_window();
    for (int i = 1; i <= 81; ++i) window->append_update_log(QString("line %1").arg(i));
    EXPECT_EQ(window->widgets().update_log->blockCount(), 80);
    EXPECT_TRUE(window->widgets().update_log->toPlainText().startsWith("line 2\n"));
    EXPECT_TRUE(window->widgets().update_log->toPlainText().endsWith("line 81"));
    window->append_update_log("");
    window->append_update_log("after the empty one");
    EXPECT_TRUE(
        window->widgets().update_log->toPlainText().endsWith("line 81\nafter the empty one"));
    std::string log =
        testing::read_text(config.settings_path.parent_path() / "logs" / "launcher.log");
    std::erase(log, '\r');  // Windows' line break
    EXPECT_NE(log.find("line 81\n"), std::string::npos);
    // The empty message is a line of its own between its neighbours.
    const auto at = log.find("line 81\n");
    const auto next = log.find("after the empty one", at);
    ASSERT_NE(next, std::string::npos);
    EXPECT_EQ(std::count(log.begin() + static_cast<long>(at), log.begin() + static_cast<long>(next),
                         '\n'),
              2);
}

TEST(ImageBackgroundWidget, CoverGeometryCropsEquallyAndOddLeftoversGoLeftOrUp) {
    struct Case {
        QSize picture;
        QRect inner;
        QRect expected;
    };
    const Case cases[] = {
        {{400, 100}, {6, 6, 200, 200}, {-294, 6, 800, 200}},  // wider: 300 off each side
        {{100, 400}, {6, 6, 200, 200}, {6, -294, 200, 800}},  // taller: 300 off top and bottom
        {{2, 1}, {0, 0, 101, 100}, {-50, 0, 200, 100}},       // 99 left over: 50 left, 49 right
        {{1, 2}, {0, 0, 100, 101}, {0, -50, 100, 200}},
        {{300, 150}, {6, 6, 300, 150}, {6, 6, 300, 150}},  // same shape: no crop
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ImageBackgroundWidget::cover_geometry(c.picture, c.inner), c.expected)
            << c.picture.width() << "x" << c.picture.height();
    }
}

TEST(ImageBackgroundWidget, PaintsThePictureInsideASixPixelMargin) {
    testing::ensure_application();
    TempDir dir;
    // Red, green and blue thirds: cover-scaled into a square, only green shows, from edge to edge.
    QImage picture(300, 100, QImage::Format_RGB32);
    QPainter painter(&picture);
    painter.fillRect(0, 0, 100, 100, Qt::red);
    painter.fillRect(100, 0, 100, 100, Qt::green);
    painter.fillRect(200, 0, 100, 100, Qt::blue);
    painter.end();
    const fs::path path = dir / "picture.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(path.string())));
    ImageBackgroundWidget widget(path);
    widget.load_picture();
    ASSERT_TRUE(wait_until([&] { return !widget.picture_pending(); }));
    widget.setStyleSheet("QFrame { background: #ffffff; border: none; }");
    widget.resize(212, 212);
    const QImage shot = widget.grab().toImage();
    auto greenish = [&](int x, int y) {
        const QColor c = shot.pixelColor(x, y);
        return c.green() > 2 * c.red() && c.green() > 2 * c.blue();
    };
    for (int y : {6, 105, 205}) {
        EXPECT_TRUE(greenish(6, y)) << y;
        EXPECT_TRUE(greenish(205, y)) << y;
        EXPECT_EQ(shot.pixelColor(5, y), QColor("#ffffff")) << y;
        EXPECT_EQ(shot.pixelColor(206, y), QColor("#ffffff")) << y;
    }
    // The veil darkens the picture a little.
    EXPECT_LT(shot.pixelColor(105, 105).green(), 255);
    EXPECT_GT(shot.pixelColor(105, 105).green(), 200);
}

// The brightest text pixel of a widget as it is drawn now.
int brightest(QWidget* widget) {
    const QImage shot = widget->grab().toImage();
    int best = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) best = std::max(best, qGray(shot.pixel(x, y)));
    }
    return best;
}

TEST_F(MainWindowTest, DisabledControlsLookDisabled) {
    auto window = make_window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->widgets().launcher_update_btn->setEnabled(true);
    const int enabled = brightest(window->widgets().launcher_update_btn);
    window->widgets().launcher_update_btn->setEnabled(false);
    EXPECT_LT(brightest(window->widgets().launcher_update_btn), enabled - 40);

    // The play button: cyan face when enabled, dark grey when disabled.
    const QPoint face(95, 30);
    window->widgets().play_btn->setEnabled(true);
    const QColor cyan = window->widgets().play_btn->grab().toImage().pixelColor(face);
    EXPECT_GT(cyan.blue(), 200);
    window->widgets().play_btn->setEnabled(false);
    const QColor grey = window->widgets().play_btn->grab().toImage().pixelColor(face);
    EXPECT_LT(grey.blue(), 120);
    EXPECT_LT(std::abs(grey.red() - grey.blue()), 40);
}

TEST_F(MainWindowTest, TitleBarDragsMinimisesAndCloses) {
    auto window = make_window();
    window->move(100, 100);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* title = window->findChild<QLabel*>("brandTitle");
    const QPoint local(10, 10);
    const QPoint global = title->mapToGlobal(local);
    const QPoint start = window->frameGeometry().topLeft();
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(title, &press);
    QMouseEvent move(QEvent::MouseMove, local + QPoint(40, 30), global + QPoint(40, 30),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(title, &move);
    QMouseEvent release_event(QEvent::MouseButtonRelease, local + QPoint(40, 30),
                              global + QPoint(40, 30), Qt::LeftButton, Qt::NoButton,
                              Qt::NoModifier);
    QApplication::sendEvent(title, &release_event);
    EXPECT_EQ(window->frameGeometry().topLeft(), start + QPoint(40, 30));

    // A move after the release drags nothing.
    QMouseEvent stray(QEvent::MouseMove, local, global + QPoint(90, 90), Qt::NoButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(title, &stray);
    EXPECT_EQ(window->frameGeometry().topLeft(), start + QPoint(40, 30));

    QTest::mouseClick(window->widgets().minimize_btn, Qt::LeftButton);
    EXPECT_TRUE(window->windowState() & Qt::WindowMinimized);
    window->showNormal();
    QTest::mouseClick(window->widgets().close_btn, Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->jobs().closing());
}

TEST_F(MainWindowTest, TabReachesSignInThenBottomBarThenPlay) {
    config.firebase_api_key = "test-key";
    config.dev_bearer_token = "dev-token";
    release.add(testing::game_file_name(), "#!/bin/sh\n").executable(testing::game_file_name());
    release.publish();
    auto window = make_window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(
        wait_until([&] { return window->widgets().play_btn->isEnabled(); }));  // "UPDATE\nGAME"
    QApplication::setActiveWindow(window.get());
    window->widgets().email_input->setFocus();
    ASSERT_TRUE(wait_until([&] { return window->widgets().email_input->hasFocus(); }));
    std::vector<QString> order;
    for (int i = 0; i < 11; ++i) {
        QWidget* focus = QApplication::focusWidget();
        order.push_back(focus->accessibleName().isEmpty()
                            ? (qobject_cast<QAbstractButton*>(focus)
                                   ? qobject_cast<QAbstractButton*>(focus)->text()
                                   : focus->objectName())
                            : focus->accessibleName());
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    EXPECT_EQ(order,
              (std::vector<QString>{"Email", "Password", "Log In", "Create Account",
                                    "Use Dev Token", "Update channel", "Game Folder",
                                    "Launcher Update", "Settings", "Auto update", "UPDATE GAME"}));
}

TEST_F(MainWindowTest, ClosingWindsDownARunningCheck) {
    Route stuck;
    stuck.handler = [](const auto&, auto&) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return false;
    };
    stuck.body = "{}";
    dist.serve("/root.json", stuck);
    auto window = make_window();
    window->show();
    ASSERT_TRUE(wait_until([&] { return window->jobs().is_update_running(); }));
    window->close();
    EXPECT_TRUE(window->jobs().closing());
    EXPECT_FALSE(window->isVisible());
    window.reset();  // must not end the process with a running thread
    SUCCEED();
}

// ---- What the player sees of an update
// -----------------------------------------------------------

// During an update the four file bars are 20 pixels high with 2 between them, the log gives up
// its room to them rather than squashing them or lying under them, and it shows its newest
// line whole.
TEST_F(MainWindowTest, FileBarsKeepTheirSizeAndTheLogItsNewestLine) {
    auto window = make_window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    for (int i = 1; i <= 30; ++i) window->append_update_log(QString("line %1").arg(i));
    window->widgets().patch_status->setText("Downloading game files...");
    window->widgets().download_status->setText("Download speed: 1.0 MB/s");
    window->widgets().download_status->show();
    window->widgets().overall_progress_bar->show();
    for (int i = 0; i < 4; ++i) {
        window->show_file_progress(QString("Content/file-%1.pak").arg(i), 10 * i, 100);
    }
    window->append_update_log("the newest line");
    auto laid_out = [&] {
        const auto& bars = window->widgets().file_progress_bars;
        return bars[3]->isVisible() && bars[3]->geometry().top() > bars[0]->geometry().top();
    };
    ASSERT_TRUE(wait_until(laid_out));
    QApplication::processEvents();
    const auto& bars = window->widgets().file_progress_bars;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(bars[i]->height(), 20) << i;
        if (i > 0) {
            EXPECT_EQ(bars[i]->geometry().top() - bars[i - 1]->geometry().bottom() - 1, 2) << i;
        }
    }
    EXPECT_LT(window->widgets().update_log->geometry().bottom(), bars[0]->geometry().top());
    EXPECT_LT(bars[3]->geometry().bottom(),
              window->widgets().overall_progress_bar->geometry().top());
    EXPECT_TRUE(window->widgets().update_log->last_line_visible());
}

// The log keeps to its end as lines come and its height changes, until the player scrolls up;
// scrolled back down, it follows again.
TEST_F(MainWindowTest, TheLogFollowsItsEndUntilThePlayerScrollsUp) {
    auto window = make_window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    for (int i = 1; i <= 40; ++i) window->append_update_log(QString("line %1").arg(i));
    UpdateLogView* log = window->widgets().update_log;
    EXPECT_TRUE(log->last_line_visible());
    // The bars of an update take the log's room: the newest line stays in view.
    window->widgets().overall_progress_bar->show();
    window->show_file_progress("a.pak", 1, 2);
    window->show_file_progress("b.pak", 1, 2);
    ASSERT_TRUE(wait_until([&] { return window->widgets().file_progress_bars[1]->isVisible(); }));
    QApplication::processEvents();
    EXPECT_TRUE(log->last_line_visible());

    QScrollBar* bar = log->verticalScrollBar();
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);  // the player scrolls up
    EXPECT_FALSE(log->following());
    const int kept = bar->value();
    window->append_update_log("while reading");
    EXPECT_EQ(bar->value(), kept);
    EXPECT_FALSE(log->last_line_visible());
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_TRUE(log->following());
    window->append_update_log("following again");
    EXPECT_TRUE(log->last_line_visible());
}

// The text of a bar starts a few pixels from its left edge and reads on both parts: white on
// the overall bar's dark blue chunk, dark on its empty part.
TEST_F(MainWindowTest, ProgressTextIsPaddedAndReadsOnBothParts) {
    auto window = make_window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QProgressBar* overall = window->widgets().overall_progress_bar;
    overall->setRange(0, 100);
    overall->setValue(50);
    overall->setFormat(QString(60, QChar(0x2588)));  // full blocks: text from edge to edge
    if (!QFontMetrics(overall->font()).inFontUcs4(0x2588)) {
        GTEST_SKIP() << "no face here draws a full block (Wine's fonts do not)";
    }
    overall->show();
    ASSERT_TRUE(wait_until([&] { return overall->isVisible() && overall->width() > 200; }));
    const QImage shot = overall->grab().toImage();
    const int middle = shot.height() / 2;
    const int half = overall->width() / 2;
    auto text_starts_at = [&] {
        // The first column, from the left, that differs from the chunk beside the frame.
        const QColor chunk = shot.pixelColor(3, middle);
        for (int x = 3; x < half; ++x) {
            const QColor c = shot.pixelColor(x, middle);
            if (std::abs(c.lightness() - chunk.lightness()) > 60) return x;
        }
        return -1;
    };
    EXPECT_GE(text_starts_at(), ContrastProgressBar::kTextPadding);
    // Inside the filled half the text is light; inside the empty half it is dark.
    EXPECT_GT(shot.pixelColor(half / 2, middle).lightness(), 200);
    EXPECT_LT(shot.pixelColor(half + half / 2, middle).lightness(), 60);
}

// Return and Enter press a focused button as Space does, Tab reaches the channel selector, and
// a focused button shows a ring of its own.
TEST_F(MainWindowTest, TheKeyboardReachesAndPressesEveryControlWithAVisibleRing) {
    release.add(testing::game_file_name(), "#!/bin/sh\n").executable(testing::game_file_name());
    release.publish();
    auto window = make_window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(wait_until([&] { return testing::window_settled(*window); }));
    QApplication::setActiveWindow(window.get());

    const QImage unfocused = window->widgets().play_btn->grab().toImage();
    window->widgets().auto_update_checkbox->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(window->widgets().auto_update_checkbox, Qt::Key_Tab);  // on to play
    ASSERT_TRUE(wait_until([&] { return window->widgets().play_btn->hasFocus(); }));
    const QImage focused = window->widgets().play_btn->grab().toImage();
    // The ring: the button's top edge turns amber.
    const QColor edge = focused.pixelColor(focused.width() / 2, 0);
    EXPECT_NE(edge, unfocused.pixelColor(unfocused.width() / 2, 0));
    EXPECT_GT(edge.red(), 200);
    EXPECT_LT(edge.blue(), 170);
    // Focus that came with the window's activation, not from the keyboard, shows no ring.
    window->widgets().play_btn->clearFocus();
    window->widgets().play_btn->setFocus(Qt::ActiveWindowFocusReason);
    ASSERT_TRUE(wait_until([&] { return window->widgets().play_btn->hasFocus(); }));
    EXPECT_EQ(window->widgets().play_btn->grab().toImage().pixelColor(focused.width() / 2, 0),
              unfocused.pixelColor(unfocused.width() / 2, 0));

    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(key);
        QSignalSpy pressed(window->widgets().settings_btn, &QPushButton::clicked);
        window->widgets().settings_btn->setFocus(Qt::OtherFocusReason);
        // A press opens the settings dialog, which the timer closes again.
        QTimer::singleShot(0, window.get(), [&] {
            if (window->widgets().settings_dialog) window->widgets().settings_dialog->reject();
        });
        QTimer::singleShot(300, window.get(), [&] {
            if (window->widgets().settings_dialog) window->widgets().settings_dialog->reject();
        });
        QTest::keyClick(window->widgets().settings_btn, key);
        EXPECT_TRUE(wait_until([&] { return pressed.count() == 1; }));
    }

    // From the password field (the sign-in buttons are disabled in this build), Tab goes on to
    // the channel selector.
    QApplication::setActiveWindow(window.get());
    window->widgets().password_input->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(wait_until([&] { return window->widgets().password_input->hasFocus(); }));
    QTest::keyClick(window->widgets().password_input, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), window->widgets().channel_combo);
    // A click does not leave a ring behind on a button.
    EXPECT_EQ(window->widgets().play_btn->focusPolicy(), Qt::TabFocus);
    // Nor does a focused field that is hidden (a sign-in hides the password field): Qt passes
    // the focus on as if by Tab, but the player pressed Return.
    window->widgets().password_input->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(window->widgets().password_input, Qt::Key_Return);
    const QImage before_sign_in = window->widgets().settings_btn->grab().toImage();
    window->set_session(AuthSession{"id", "", INFINITY, "pilot@kestrane.test", std::nullopt});
    window->update_auth_ui();
    ASSERT_TRUE(window->widgets().login_panel->isHidden());
    QWidget* next = QApplication::focusWidget();
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(next->property("keyboardFocus").toBool()) << next->objectName().toStdString();
    EXPECT_EQ(window->widgets().settings_btn->grab().toImage(), before_sign_in);
}

// Without a compositor translucent pixels come out black: the window is opaque and a shape
// mask cuts its corners instead. With one, it stays translucent and unmasked.
TEST_F(MainWindowTest, WithoutACompositorTheCornersAreCutNotBlack) {
    {
        MainWindowServices services = this->services();
        services.compositing = false;
        MainWindow window(std::move(services));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_FALSE(window.translucent());
        EXPECT_FALSE(window.testAttribute(Qt::WA_TranslucentBackground));
        const QRegion mask = window.mask();
        EXPECT_FALSE(mask.contains(QPoint(0, 0)));
        EXPECT_FALSE(mask.contains(QPoint(window.width() - 1, window.height() - 1)));
        EXPECT_TRUE(mask.contains(QPoint(kShellRadius, 0)));
        EXPECT_TRUE(mask.contains(QPoint(window.width() / 2, window.height() / 2)));
        window.resize(1400, 800);
        EXPECT_TRUE(window.mask().contains(QPoint(1400 - kShellRadius - 1, 400)));
        EXPECT_FALSE(window.mask().contains(QPoint(1399, 799)));
    }
    // Left to the desktop: the offscreen platform blends; Windows' own answer (under Wine, no)
    // is taken as it is.
    auto window = make_window();
#ifndef _WIN32
    EXPECT_TRUE(desktop_composites());
#endif
    EXPECT_EQ(window->translucent(), desktop_composites());
    EXPECT_EQ(window->testAttribute(Qt::WA_TranslucentBackground), desktop_composites());
    if (desktop_composites()) {
        EXPECT_TRUE(window->mask().isEmpty());
    }
    EXPECT_EQ(compositing_selection_name(":0"), "_NET_WM_CM_S0");
    EXPECT_EQ(compositing_selection_name("host:1.2"), "_NET_WM_CM_S2");
    EXPECT_EQ(compositing_selection_name(""), "_NET_WM_CM_S0");
}

// A long install folder is shortened in its middle, keeping its start and its end; the label's
// text and tooltip keep the whole path.
TEST_F(MainWindowTest, ALongInstallFolderIsShortenedInItsMiddle) {
    config.install_dir = dir / "a-rather-long-library-folder" / "with-several-levels" /
                         "of-nesting-below-it" / "Games" / "Vantrel";
    auto window = make_window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const QString full = QString::fromStdString(config.install_dir.string());
    EXPECT_EQ(window->widgets().install_dir_label->text(), "Install location\n" + full);
    EXPECT_EQ(window->widgets().install_dir_label->toolTip(), "Install location\n" + full);
    const QString shown = window->widgets().install_dir_label->shown_path();
    EXPECT_NE(shown, full);
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_TRUE(shown.startsWith(full.left(4)));
    EXPECT_TRUE(shown.endsWith("Vantrel"));
}

// The news panel shows the channel's feed, whose READ MORE opens the item's link; without a
// feed (or with a broken one) it shows its two fixed rows with READ MORE disabled.
TEST_F(MainWindowTest, TheNewsPanelShowsTheChannelsFeed) {
    release.add(testing::game_file_name(), "#!/bin/sh\n").executable(testing::game_file_name());
    release.publish();
    dist.serve_body("/news.json",
                    R"({"items": [{"title": "Patch 1.1.0 is out", "date": "2026-12-14",
                                     "link": "https://kestrane.example/news/1.1.0"},
                                    {"title": "No link here", "link": "http://kestrane.example/x"}]})");
    std::vector<QUrl> opened;
    MainWindowServices services = this->services();
    bool browser = true;
    services.open_link = [&](const QUrl& url) {
        opened.push_back(url);
        return browser;
    };
    auto window = std::make_unique<MainWindow>(std::move(services));
    window->show();
    auto rows = [&] { return window->widgets().news_rows; };
    EXPECT_EQ(rows()[0].title->text(), "Welcome to Kestrane");
    EXPECT_FALSE(rows()[0].read_more->isEnabled());
    ASSERT_TRUE(wait_until([&] { return rows()[0].title->text().startsWith("Patch"); }));
    EXPECT_EQ(rows()[0].title->text(), QString::fromUtf8("Patch 1.1.0 is out \u00b7 2026-12-14"));
    EXPECT_TRUE(rows()[0].read_more->isEnabled());
    EXPECT_EQ(rows()[1].title->text(), "No link here");
    EXPECT_FALSE(rows()[1].read_more->isEnabled());
    EXPECT_TRUE(rows()[2].frame->isHidden());
    QTest::mouseClick(rows()[0].read_more, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl("https://kestrane.example/news/1.1.0"));
    EXPECT_TRUE(dialogs->shown.empty());
    // No browser: the window says so and shows the link.
    browser = false;
    QTest::mouseClick(rows()[0].read_more, Qt::LeftButton);
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].text, "The link could not be opened: no web browser answered.");
    EXPECT_EQ(dialogs->shown[0].details,
              "Open it in a browser yourself: https://kestrane.example/news/1.1.0");

    // A feed that breaks later brings the fixed rows back, with nothing to read more of.
    dist.serve_body("/news.json", "{ broken");
    const auto checks = dist.request_count("/news.json");
    window->jobs().on_periodic_update_check();
    ASSERT_TRUE(wait_until([&] {
        return dist.request_count("/news.json") > checks && testing::window_settled(*window);
    }));
    EXPECT_EQ(rows()[0].title->text(), "Welcome to Kestrane");
    EXPECT_EQ(rows()[1].title->text(), "Patch 1.0.1 Notes (Coming Soon)");
    EXPECT_FALSE(rows()[0].read_more->isEnabled());
    EXPECT_FALSE(rows()[1].read_more->isEnabled());
    // Drawn disabled: its text is dimmer than an enabled button's.
    const QImage dim = rows()[0].read_more->grab().toImage();
    rows()[0].read_more->setEnabled(true);
    const QImage bright = rows()[0].read_more->grab().toImage();
    auto brightest_of = [](const QImage& image) {
        int best = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) best = std::max(best, qGray(image.pixel(x, y)));
        }
        return best;
    };
    EXPECT_LT(brightest_of(dim), brightest_of(bright) - 40);
}

// A signed site on the test server: a trust root, a signed launcher manifest naming this
// build, and the window's configuration pinned to it. Releases come from publish_signed().
class SignedWindowTest : public MainWindowTest {
  protected:
    SignedWindowTest() {
        testing::make_studio_keys_and_trust_root(site, keys);
        dist.mount("/", site);
        testing::write_text(dir / "Kestrane.AppImage", "#!/bin/sh\n");
        LauncherOptions launcher;
        launcher.site = site;
        launcher.origin = origin;
        launcher.version = std::string(LAUNCHER_VERSION);
        launcher.builds = {{current_os_name(), current_arch(), dir / "Kestrane.AppImage"}};
        launcher.signing.keys = {keys / "launcher.key"};
        publish_launcher(launcher);
        config.trust_root = testing::read_text(trust_root_path(site, 1));
        config.trust_root_origin = origin;
        config.manifest_url = origin + "/api/patcher/dev/latest/manifest.json";
        config.launcher_manifest_url = origin + "/launcher/latest/launcher-manifest.json";
    }

    void publish_signed(const std::string& version,
                        std::optional<std::string> live_at = std::nullopt) {
        const fs::path source = dir / ("game-" + version);
        testing::write_text(source / testing::game_file_name(), "#!/bin/sh\n# " + version + "\n");
        testing::write_text(source / "Content" / "level.pak",
                            testing::random_bytes(1 << 20, 3) + version);
        ReleaseOptions game;
        game.source = source;
        game.site = site;
        game.origin = origin;
        game.version = version;
        game.platform = platform_key();
        game.signing.keys = {keys / "game.key"};
        game.live_at = std::move(live_at);
        publish_release(game);
    }

    // The first check offers the release; UPDATE GAME installs it.
    static void update_to_current(MainWindow& window) {
        ASSERT_TRUE(wait_until([&] { return testing::window_settled(window); }));
        window.widgets().play_btn->click();
        ASSERT_TRUE(wait_until([&] {
            return testing::window_settled(window) &&
                   window.jobs().game_freshness() == GameFreshness::current;
        }));
    }

    const fs::path site = dir / "site";
    const fs::path keys = dir / "keys";
    const std::string origin = "https://" + dist.host();
};

// A launcher built with a trust root: the update log says which key signed the release and
// until when; a release that is not signed fails the check with the reason, and nothing runs.
TEST_F(SignedWindowTest, SignedReleasesAreSaidAndUnsignedOnesRefused) {
    publish_signed("1.0.0");
    auto window = make_window();
    ASSERT_TRUE(wait_until([&] { return testing::window_settled(*window); }));
    EXPECT_EQ(window->jobs().game_freshness(), GameFreshness::required);
    const QString log = window->widgets().update_log->toPlainText();
    EXPECT_TRUE(
        log.contains(QRegularExpression("Signed release 1\\.0\\.0: key [0-9a-f]{16}, sequence 1, "
                                        "valid until \\d{4}-\\d\\d-\\d\\d\\.")))
        << log.toStdString();

    fs::remove(signature_path(root_manifest_path(site, "dev")));
    window->jobs().on_periodic_update_check();
    ASSERT_TRUE(wait_until([&] {
        return testing::window_settled(*window) &&
               window->jobs().game_freshness() == GameFreshness::failed;
    }));
    EXPECT_TRUE(window->widgets().update_log->toPlainText().endsWith(
        QString::fromStdString("Game update failed. Please try again.\nThe release manifest from " +
                               dist.host() + " is not signed.")))
        << window->widgets().update_log->toPlainText().toStdString();
    EXPECT_EQ(window->widgets().play_btn->text(), "RETRY\nCHECK");
}

// A cache node that lags and offers the release before the one installed: the game stays
// current and START GAME stays, the update log says why, and the next check tries again.
TEST_F(SignedWindowTest, ALaggingCacheNeverTurnsACurrentGameIntoAFailedCheck) {
    publish_signed("1.0.0");
    const fs::path root = root_manifest_path(site, "dev");
    const std::string old_root = testing::read_text(root);
    const std::string old_signature = testing::read_text(signature_path(root));
    publish_signed("1.1.0");
    const std::string new_root = testing::read_text(root);
    const std::string new_signature = testing::read_text(signature_path(root));
    auto window = make_window();
    ASSERT_TRUE(wait_until([&] { return testing::window_settled(*window); }));
    ASSERT_EQ(window->widgets().play_btn->text(), "UPDATE\nGAME");
    window->widgets().play_btn->click();
    ASSERT_TRUE(wait_until([&] {
        return testing::window_settled(*window) &&
               window->jobs().game_freshness() == GameFreshness::current;
    }));

    testing::write_text(root, old_root);
    testing::write_text(signature_path(root), old_signature);
    const QString notice =
        "The update server offered an older release than 1.1.0; your game is up to date.";
    window->jobs().on_periodic_update_check();
    ASSERT_TRUE(wait_until([&] {
        return testing::window_settled(*window) &&
               window->widgets().update_log->toPlainText().endsWith(notice);
    })) << window->widgets().update_log->toPlainText().toStdString();
    EXPECT_EQ(window->jobs().game_freshness(), GameFreshness::current);
    EXPECT_EQ(window->widgets().play_btn->text(), "START\nGAME");
    // Said once while the cache lags, not at every check.
    window->jobs().on_periodic_update_check();
    ASSERT_TRUE(wait_until([&] { return testing::window_settled(*window); }));
    EXPECT_EQ(window->widgets().update_log->toPlainText().count(notice), 1);

    testing::write_text(root, new_root);
    testing::write_text(signature_path(root), new_signature);
    window->jobs().on_periodic_update_check();
    ASSERT_TRUE(wait_until([&] { return testing::window_settled(*window); }));
    EXPECT_EQ(window->jobs().game_freshness(), GameFreshness::current);
}

// A release published ahead of its hour: the window pre-loads it in the background after a check
// that found the game current, says so in the log and the status tile, keeps START GAME; once
// the channel names it, the update installs what the pre-load holds.
TEST_F(SignedWindowTest, AnUpcomingReleaseIsPreloadedAndInstalledByRenameOnceLive) {
    publish_signed("1.0.0");
    auto window = make_window();
    ASSERT_NO_FATAL_FAILURE(update_to_current(*window));

    publish_signed("1.1.0", "2027-01-20T18:00:00Z");
    window->jobs().on_periodic_update_check();
    const QString preloaded = "Release 1.1.0 pre-loaded (1.0 MB); it goes live on 20 January at ";
    ASSERT_TRUE(wait_until([&] {
        return testing::window_settled(*window) && !window->jobs().preloading() &&
               window->widgets().update_log->toPlainText().contains(preloaded);
    })) << window->widgets().update_log->toPlainText().toStdString();
    EXPECT_TRUE(window->widgets().patch_status->text().startsWith("Ready to play Kestrane.\n" +
                                                                  preloaded) ||
                window->widgets().patch_status->text().startsWith("Sign in to play Kestrane.\n" +
                                                                  preloaded))
        << window->widgets().patch_status->text().toStdString();
    EXPECT_EQ(window->widgets().play_btn->text(), "START\nGAME");
    EXPECT_TRUE(fs::exists(config.install_dir / kPreloadFolderName));
    // Said once, not again at the next check.
    window->jobs().on_periodic_update_check();
    ASSERT_TRUE(wait_until(
        [&] { return testing::window_settled(*window) && !window->jobs().preloading(); }));
    EXPECT_EQ(window->widgets().update_log->toPlainText().count(preloaded), 1);

    ScheduleOptions live;
    live.site = site;
    live.signing.keys = {keys / "game.key"};
    go_live(live);
    window->jobs().on_periodic_update_check();
    ASSERT_TRUE(wait_until([&] {
        return testing::window_settled(*window) &&
               window->jobs().game_freshness() == GameFreshness::required;
    }));
    window->widgets().play_btn->click();
    ASSERT_TRUE(wait_until([&] {
        return testing::window_settled(*window) &&
               window->jobs().game_freshness() == GameFreshness::current;
    }));
    EXPECT_TRUE(window->widgets().update_log->toPlainText().contains(
        "Pre-loaded: 2 files (1.0 MB) go in by rename."))
        << window->widgets().update_log->toPlainText().toStdString();
    EXPECT_TRUE(
        testing::read_text(config.install_dir / "Content" / "level.pak").ends_with("1.1.0"));
}

// A player who turned pre-loading off gets nothing of the upcoming release.
TEST_F(SignedWindowTest, WithPreloadingOffTheUpcomingReleaseIsLeftAlone) {
    publish_signed("1.0.0");
    config.set_preload_upcoming(false);
    auto window = make_window();
    ASSERT_NO_FATAL_FAILURE(update_to_current(*window));
    publish_signed("1.1.0", "2027-01-20T18:00:00Z");
    window->jobs().on_periodic_update_check();
    ASSERT_TRUE(wait_until([&] { return testing::window_settled(*window); }));
    EXPECT_FALSE(window->jobs().preloading());
    EXPECT_FALSE(fs::exists(config.install_dir / kPreloadFolderName));
    EXPECT_FALSE(window->widgets().update_log->toPlainText().contains("pre-loaded"));
}

// The game runs: no pre-load begins until it has ended.
TEST_F(SignedWindowTest, APreloadWaitsWhileTheGameRuns) {
    publish_signed("1.0.0");
    auto window = make_window();
    ASSERT_NO_FATAL_FAILURE(update_to_current(*window));
    // A game that ends when the test says so.
    struct Game final : PollableProcess {
        explicit Game(bool& ended) : ended_(ended) {}
        std::optional<int> poll() override { return ended_ ? std::optional(0) : std::nullopt; }
        bool& ended_;
    };
    // (The check after the update looked for an upcoming release: none yet.)
    ASSERT_TRUE(wait_until([&] { return !window->jobs().preloading(); }));
    bool ended = false;
    window->jobs().adopt_game(std::make_unique<Game>(ended));
    publish_signed("1.1.0", "2027-01-20T18:00:00Z");
    window->jobs().start_preload();
    EXPECT_FALSE(window->jobs().preloading());
    EXPECT_FALSE(fs::exists(config.install_dir / kPreloadFolderName));

    ended = true;
    window->jobs().watch_game_process();  // the game timer's handler
    ASSERT_TRUE(wait_until([&] {
        return !window->jobs().preloading() &&
               window->widgets().update_log->toPlainText().contains("Release 1.1.0 pre-loaded");
    })) << window->widgets().update_log->toPlainText().toStdString();
}

}  // namespace
}  // namespace kestrane
