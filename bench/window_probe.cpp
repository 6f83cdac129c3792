// Start-up probe for the window_start figure: prints "exposed" the moment its window is first
// exposed, then exits. "launcher" starts the way the launcher does (configuration, application,
// log, icon, MainWindow); "bare" shows a plain Qt window of the same size.
#include <QApplication>
#include <QIcon>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/diagnostics.h"
#include "desktop/resources.h"
#include "gui/main_window.h"
#include "settings/config.h"

namespace {

class ExposeWatcher final : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            std::printf("exposed\n");
            std::fflush(stdout);
            std::_Exit(0);
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrane;
    const bool launcher = argc > 1 && std::strcmp(argv[1], "launcher") == 0;
    if (launcher) CONFIG();
    QApplication app(argc, argv);
    std::unique_ptr<QWidget> window;
    if (launcher) {
        configure_logging(CONFIG().settings_path);
        const auto icon = application_icon_path(QApplication::applicationDirPath().toStdString());
        QApplication::setWindowIcon(QIcon(QString::fromStdString(icon.string())));
        window = std::make_unique<MainWindow>();
    } else {
        window = std::make_unique<QWidget>();
        window->resize(1280, 720);
    }
    ExposeWatcher watcher;
    window->winId();  // creates the native window, so the watcher sees its first expose
    window->windowHandle()->installEventFilter(&watcher);
    window->show();
    return QApplication::exec();
}
