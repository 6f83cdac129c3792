#pragma once

// The fixture of the window's suites: a folder of its own, the distribution server offering
// this launcher build as current, a configuration inside the folder, boxes the test answers,
// and the window, which goes before everything it uses.

#include <gtest/gtest.h>

#include <QTimer>
#include <functional>

#include <memory>
#include <optional>
#include <string>

#include "base/version.h"
#include "game/game_launch.h"
#include "gui/main_window.h"
#include "gui/p2p_settings.h"
#include "support/gui/window_harness.h"
#include "support/https_fixture.h"
#include "support/release.h"
#include "support/temp_dir.h"

namespace kestrane::testing {

// Stands for a game that runs until the test takes it away.
class RunningGame final : public PollableProcess {
  public:
    std::optional<int> poll() override { return std::nullopt; }
};

class WindowTest : public ::testing::Test {
  protected:
    WindowTest() {
        ensure_application();
        config = window_test_config(dir.path(), dist);
        dist.serve_body(
            "/launcher.json",
            launcher_manifest(std::string(LAUNCHER_VERSION), dist.url("/build"), "build").dump());
    }
    ~WindowTest() override { window.reset(); }

    // The services of window_test_services(); a test changes what it needs before it opens.
    MainWindowServices services() { return window_test_services(config, dialogs, dist.host()); }
    MainWindow& open_window(MainWindowServices with) {
        window = std::make_unique<MainWindow>(std::move(with));
        window->show();
        return *window;
    }
    MainWindow& open_window() { return open_window(services()); }
    bool settled() const { return window_settled(*window); }
    // Opens the settings dialog and runs `act` inside its event loop; closes it if `act` did not.
    void with_settings(const std::function<void(SettingsDialog&)>& act) {
        QTimer timer;  // dies with this call, so it never fires into a later one
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, window.get(), [&] {
            SettingsDialog* dialog = window->widgets().settings_dialog;
            ASSERT_NE(dialog, nullptr);
            act(*dialog);
            if (window->widgets().settings_dialog != nullptr && dialog->isVisible()) {
                dialog->reject();
            }
        });
        timer.start(0);
        window->on_settings();
    }
    void wait_settled() {
        ASSERT_TRUE(wait_until([&] { return settled(); }));
    }

    TempDir dir;
    HttpsServer dist;
    Config config;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<MainWindow> window;
};

}  // namespace kestrane::testing
