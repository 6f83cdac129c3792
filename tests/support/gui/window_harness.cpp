#include "support/gui/window_harness.h"

#include <QApplication>
#include <QTest>

namespace kestrane::testing {

void ensure_application() {
    if (QApplication::instance() != nullptr) return;
    static int argc = 1;
    static char name[] = "kestrane-test";
    static char* argv[] = {name, nullptr};
    // Kept for the whole process: destroying it during static destruction would outlive Qt's
    // own thread storage.
    static QApplication* application = new QApplication(argc, argv);
    (void)application;
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    return QTest::qWaitFor(condition, timeout_ms);
}

}  // namespace kestrane::testing
