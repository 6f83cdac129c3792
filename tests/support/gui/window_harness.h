#pragma once

// What window and worker tests share: one QApplication per test process, message boxes and
// folder pickers answered by the test, and waiting on conditions.

#include <QString>
#include <deque>
#include <functional>
#include <vector>

#include "gui/window_services.h"

namespace kestrane {
class MainWindow;
}

namespace kestrane::testing {

// The process's application object (offscreen platform), created on first use.
void ensure_application();

// Records every box the window opens and answers questions and folder pickers from queues
// (No and an empty folder when a queue is empty).
class ScriptedDialogs final : public WindowDialogs {
  public:
    struct Shown {
        Kind kind;
        QString title;
        QString text;
        QString details;
    };
    std::vector<Shown> shown;
    std::vector<Shown> asked;
    std::deque<bool> answers;
    std::deque<QString> folders;

    void message(QWidget*, Kind kind, const QString& title, const QString& text,
                 const QString& details = {}) override {
        shown.push_back({kind, title, text, details});
    }
    bool ask(QWidget*, const QString& title, const QString& text, bool) override {
        asked.push_back({Kind::information, title, text, {}});
        if (answers.empty()) return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    QString choose_folder(QWidget*, const QString&, const QString&) override {
        if (folders.empty()) return {};
        QString folder = folders.front();
        folders.pop_front();
        return folder;
    }
};

class HttpsServer;

// A configuration for a window under test: settings, log and game folder inside `dir`, sharing
// off, both manifests on `server` ("/launcher.json", "/root.json"); the log is opened.
Config window_test_config(const std::filesystem::path& dir, const HttpsServer& server);

// A window's services under test: `config`, a credential store in memory, the test's boxes,
// and sharing on 127.0.0.1 alone, against `distribution_host` when one is given. Each test adds
// what it needs besides.
MainWindowServices window_test_services(Config& config, std::shared_ptr<WindowDialogs> dialogs,
                                        const std::string& distribution_host = {});

// The window's start-up tasks have run (a launcher check has answered) and no job runs or waits.
bool window_settled(const MainWindow& window);

// Runs the event loop until `condition` holds or `timeout_ms` has passed; its final answer.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 20000);

}  // namespace kestrane::testing
