#include "gui/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

namespace kestrane {
namespace {

TEST(MainWindow, ShowsAndEndsTheEventLoopWhenClosed) {
    int argc = 1;
    char name[] = "main_window_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    MainWindow window;
    EXPECT_EQ(window.windowTitle(), "Kestrane");
    window.show();
    QTimer::singleShot(0, &window, [&] { window.close(); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace kestrane
