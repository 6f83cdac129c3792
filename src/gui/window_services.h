#pragma once

// What the window is given rather than reaching for: the configuration, the credential store,
// the identity settings, modal boxes and folder pickers, the game starter and the clock. The
// defaults are the product's; tests hand in their own to answer boxes and read what they said.

#include <QString>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/credential_store.h"
#include "auth/identity_client.h"
#include "game/game_launch.h"
#include "p2p/torrent_transport.h"
#include "settings/config.h"

class QWidget;

namespace kestrane {

// Every modal box and folder picker the window opens goes through here.
class WindowDialogs {
  public:
    enum class Kind { information, warning, critical };
    virtual ~WindowDialogs() = default;
    // `details`, when not empty, is a second paragraph under the text (the cause of a failure).
    virtual void message(QWidget* parent, Kind kind, const QString& title, const QString& text,
                         const QString& details = {}) = 0;
    // A question with the buttons Yes and No; true for Yes.
    virtual bool ask(QWidget* parent, const QString& title, const QString& text,
                     bool yes_is_default) = 0;
    // An existing folder, or an empty text when the player cancelled.
    virtual QString choose_folder(QWidget* parent, const QString& caption,
                                  const QString& start) = 0;
};

// QMessageBox and the system folder picker, parented to the window so that its style applies.
class QtWindowDialogs final : public WindowDialogs {
  public:
    void message(QWidget* parent, Kind kind, const QString& title, const QString& text,
                 const QString& details = {}) override;
    bool ask(QWidget* parent, const QString& title, const QString& text,
             bool yes_is_default) override;
    QString choose_folder(QWidget* parent, const QString& caption, const QString& start) override;
};

// Starts the game executable with the player's identity token.
using GameStarter = std::function<std::unique_ptr<PollableProcess>(
    const std::string& id_token, const std::filesystem::path& executable)>;

struct MainWindowServices {
    Config* config = nullptr;                           // absent: CONFIG()
    std::shared_ptr<CredentialStore> credential_store;  // absent: the system's credential store
    std::optional<IdentitySettings> identity;           // absent: the build's
    std::shared_ptr<WindowDialogs> dialogs;             // absent: QtWindowDialogs
    GameStarter start_game;                             // absent: launch_game
    std::function<double()> clock;                      // seconds since the epoch; absent: unix_now
    // Template for every transport the window creates; channel and upload limit come from the
    // configuration at creation time.
    TorrentTransport::Options transport;
    // Where "resources/" lies; absent: the launcher's own resource root.
    std::optional<std::filesystem::path> resource_root;
    // Whether the desktop blends translucent windows; absent: ask it (desktop_composites).
    std::optional<bool> compositing;
    // Opens a news link in the player's browser and says whether it could; absent:
    // QDesktopServices.
    std::function<bool(const QUrl&)> open_link;
};

}  // namespace kestrane
