// The launcher's entry point: configuration, application object, log, icon, window, event loop.
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/diagnostics.h"
#include "base/version.h"
#include "desktop/linux_integration.h"
#include "desktop/resources.h"
#include "gui/main_window.h"
#include "net/http_client.h"
#include "platform/system.h"
#include "settings/config.h"

int main(int argc, char** argv) {
    using namespace kestrane;
    export_ca_bundle_path();    // while this is the only thread
    Config& config = CONFIG();  // loaded before the application object exists

    // Without a display Qt aborts with advice to reinstall the application: say what is wrong.
    const std::string no_display = platform::missing_display_reason(
        platform::current_system(),
        [](const char* name) -> const char* { return std::getenv(name); });
    if (!no_display.empty()) {
        std::fprintf(stderr, "kestrane-launcher: %s\n", no_display.c_str());
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("Game Launcher");
    // The desktop entry's name: Wayland's app id, and what desktops match the window with.
    QGuiApplication::setDesktopFileName("kestrane-launcher");
    QApplication::setApplicationVersion(
        QString::fromUtf8(LAUNCHER_VERSION.data(), static_cast<int>(LAUNCHER_VERSION.size())));

    // A launcher without a log runs all the same.
    if (configure_logging(config.settings_path)) {
        LOGGER.info("Kestrane launcher %s starting (update channel %s)", LAUNCHER_VERSION,
                    config.update_channel);
    }

    const std::filesystem::path icon =
        application_icon_path(QApplication::applicationDirPath().toStdString());
    if (std::filesystem::exists(icon)) {
        QApplication::setWindowIcon(QIcon(QString::fromStdString(icon.string())));
    }

    MainWindow window;
    window.show();

    try {
        integrate_linux_appimage(icon);
    } catch (const std::exception& error) {
        LOGGER.warning("Application menu setup failed: %s", error.what());
        QMessageBox::warning(&window, "Application menu setup failed",
                             QString("The launcher could not install its application-menu "
                                     "shortcut. You can still use this window.\n\n") +
                                 QString::fromStdString(error.what()));
    }
    return QApplication::exec();
}
