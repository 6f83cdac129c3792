/*
 * Prepares what a window test needs around a MainWindow and tells when that window has gone quiet.
 * The application object comes first, since Qt widgets cannot exist without one; then a
 * configuration, and services built on that same configuration. wait_until() keeps Qt events
 * flowing while a test waits, often on window_settled().
 */
#include "support/gui/window_harness.h"

#include <QApplication>
#include <QTest>

#include "base/diagnostics.h"
#include "gui/main_window.h"
#include "support/https_fixture.h"
#include "support/memory_store.h"
#include "support/torrents.h"

namespace kestrane::testing {

void ensure_application() {
    if (QApplication::instance() != nullptr) return;
    // QApplication keeps references to argc and argv, so they are static and live as long as it
    // does.
    static int argc = 1;
    static char name[] = "kestrane-test";
    static char* argv[] = {name, nullptr};
    // Kept for the whole process: destroying it during static destruction would outlive Qt's
    // own thread storage.
    static QApplication* application = new QApplication(argc, argv);
    (void)application;
}

Config window_test_config(const std::filesystem::path& dir, const HttpsServer& server) {
    Config config = Config::load(dir / "settings.json");
    config.install_dir = dir / "game";
    config.p2p_enabled = false;
    config.launcher_manifest_url = server.url("/launcher.json");
    config.manifest_url = server.url("/root.json");
    configure_logging(config.settings_path);
    return config;
}

MainWindowServices window_test_services(Config& config, std::shared_ptr<WindowDialogs> dialogs,
                                        const std::string& distribution_host) {
    MainWindowServices services;
    // Only the address is kept here, so `config` must outlive the services and a window still
    // using them.
    services.config = &config;
    services.credential_store = std::make_shared<MemoryCredentialStore>();
    services.dialogs = std::move(dialogs);
    services.transport.session_settings = loopback_session_settings();
    services.transport.distribution_host = distribution_host;
    return services;
}

bool window_settled(const MainWindow& window) {
    // The freshness test guards the start: before the launcher check answers, the job flags alone
    // could all read idle and end a wait too early.
    return window.jobs().launcher_freshness() != LauncherFreshness::unknown &&
           !window.jobs().is_update_running() && !window.jobs().is_launcher_update_running() &&
           !window.jobs().game_check_pending();
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    return QTest::qWaitFor(condition, timeout_ms);
}

}  // namespace kestrane::testing
