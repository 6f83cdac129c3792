#pragma once

// Build settings, the player's settings file and the update channels. Loading never fails and
// never writes; the setters write the file first (atomically) and change the record after.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

// Build settings derived from the generated build header.
extern const std::string PUBLIC_FIREBASE_API_KEY;
extern const std::string PUBLIC_FIREBASE_PROJECT_ID;
extern const std::string PUBLIC_FIREBASE_AUTH_DOMAIN;
extern const std::string DEV_BEARER_TOKEN;
extern const std::string DEFAULT_LAUNCHER_MANIFEST_URL;
extern const std::string LEGACY_LAUNCHER_MANIFEST_URL;
extern const std::string DEFAULT_UPDATE_CHANNEL;
extern const std::string DEV_MANIFEST_URL;
extern const std::string PROD_MANIFEST_URL;
extern const std::string DEFAULT_MANIFEST_URL;
extern const std::string LEGACY_DEV_MANIFEST_URL;
extern const std::string LEGACY_PROD_MANIFEST_URL;
extern const std::vector<std::string> RETIRED_DEV_MANIFEST_URLS;
extern const std::vector<std::string> RETIRED_PROD_MANIFEST_URLS;

// "https://{host}": the distribution server's origin.
std::string distribution_origin();
std::filesystem::path DEFAULT_INSTALL_DIR();
std::filesystem::path DEFAULT_SETTINGS_PATH();

struct UpdateChannel {
    std::string key;
    std::string label;
    std::string button_label;
    std::string manifest_url;
};

// The channel table, in the order of the channel selector.
extern const std::vector<UpdateChannel> UPDATE_CHANNELS;

std::string platform_key();
std::string platform_game_executable_name();
const std::vector<UpdateChannel>& update_channel_choices();
std::string normalize_update_channel(const std::optional<std::string>& value);
std::string manifest_url_for_channel(const std::optional<std::string>& update_channel);
std::string update_channel_label(const std::optional<std::string>& update_channel);
std::string update_channel_button_label(const std::optional<std::string>& update_channel);
std::optional<std::string> update_channel_for_manifest_url(
    const std::optional<std::string>& manifest_url);

// The settings object (keys in file order), or an empty object.
nlohmann::ordered_json _load_user_settings(const std::filesystem::path& path);
void _save_user_settings(const std::filesystem::path& path, const nlohmann::ordered_json& settings);
std::optional<std::string> _string_setting(const nlohmann::ordered_json& settings,
                                           std::string_view key);
std::optional<std::filesystem::path> _path_setting(const nlohmann::ordered_json& settings,
                                                   std::string_view key);

// A setter's argument was refused; file and record are unchanged.
class InvalidSettingError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr long long MAX_DOWNLOAD_LIMIT_KIB = 1048576;  // 1 GiB/s

struct Config {
    std::string firebase_api_key;
    std::optional<std::string> firebase_project_id;
    std::optional<std::string> firebase_auth_domain;
    std::optional<std::string> dev_bearer_token;
    std::filesystem::path settings_path;
    std::filesystem::path install_dir;
    std::optional<std::filesystem::path> game_executable_path;
    std::string update_channel;
    std::string manifest_url;
    std::string launcher_manifest_url;
    bool p2p_enabled = true;
    int p2p_upload_limit_kib = 1024;
    bool auto_update_game = false;
    // One budget for everything an update receives, HTTPS and peers together; 0: unlimited.
    int download_limit_kib = 0;
    bool pause_sharing_while_playing = false;
    // Fetch the channel's upcoming release ahead of its hour, beside the installed one.
    bool preload_upcoming = true;
    // Signed releases: the pinned trust root (a trust-root signature file), empty when the
    // build has none; and the origin that publishes newer trust roots.
    std::string trust_root;
    std::string trust_root_origin;

    // Reads the settings file at `settings_path` (the default path normally). Never fails.
    static Config load(const std::filesystem::path& settings_path = DEFAULT_SETTINGS_PATH());

    std::filesystem::path resolved_game_executable_path() const;

    void set_install_dir(const std::string& install_dir);
    void set_update_channel(const std::string& update_channel);
    void set_p2p(bool enabled, long long upload_limit_kib);
    void set_auto_update_game(bool enabled);
    void set_transfer_preferences(long long download_limit_kib, bool pause_sharing_while_playing);
    void set_preload_upcoming(bool enabled);
};

// The process-wide record, loaded at first use. Read and changed on the GUI thread only.
Config& CONFIG();

}  // namespace kestrane
