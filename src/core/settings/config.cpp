#include "settings/config.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/diagnostics.h"
#include "base/file_util.h"
#include "base/json_util.h"
#include "base/text_util.h"
#include "build_settings.h"
#include "build_trust_root.h"
#include "net/site_layout.h"
#include "platform/file.h"
#include "platform/system.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> to_strings(const auto& views) {
    return std::vector<std::string>(std::begin(views), std::end(views));
}

std::string channel_manifest_url(std::string_view channel) {
    return site::url(distribution_origin(), site::root_manifest(channel));
}

const UpdateChannel& channel_for_key(const std::string& key) {
    for (const UpdateChannel& channel : UPDATE_CHANNELS) {
        if (channel.key == key) return channel;
    }
    return UPDATE_CHANNELS.front();
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string distribution_origin() {
    return "https://" + std::string(build::kDistributionHost);
}

const std::string PUBLIC_FIREBASE_API_KEY = trim(build::kFirebaseApiKey);

namespace {
// The build embeds the pinned trust root's file as hexadecimal text (CMake reads files so).
std::string trust_root_from_build() {
    const std::string_view hex = build::kTrustRootHex;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    }
    return bytes;
}
}  // namespace
const std::string PUBLIC_FIREBASE_PROJECT_ID(build::kFirebaseProjectId);
const std::string PUBLIC_FIREBASE_AUTH_DOMAIN(build::kFirebaseAuthDomain);
const std::string DEV_BEARER_TOKEN(build::kDevBearerToken);
const std::string DEFAULT_LAUNCHER_MANIFEST_URL =
    site::url(rstrip_slashes(build::kStorageBucketUrl), site::launcher_manifest());
const std::string LEGACY_LAUNCHER_MANIFEST_URL =
    site::url("https://" + std::string(build::kLegacyDownloadHost), site::launcher_manifest());
const std::string DEFAULT_UPDATE_CHANNEL = "dev";
const std::string DEV_MANIFEST_URL = channel_manifest_url("dev");
const std::string PROD_MANIFEST_URL = channel_manifest_url("prod");
const std::string DEFAULT_MANIFEST_URL = DEV_MANIFEST_URL;
const std::vector<std::string> RETIRED_DEV_MANIFEST_URLS =
    to_strings(build::kRetiredDevManifestUrls);
const std::vector<std::string> RETIRED_PROD_MANIFEST_URLS =
    to_strings(build::kRetiredProdManifestUrls);
const std::string LEGACY_DEV_MANIFEST_URL = RETIRED_DEV_MANIFEST_URLS.front();
const std::string LEGACY_PROD_MANIFEST_URL = RETIRED_PROD_MANIFEST_URLS.front();

const std::vector<UpdateChannel> UPDATE_CHANNELS = {
    {"dev", "Dev", "DEVSERVER", DEV_MANIFEST_URL},
    {"prod", "Prod", "PROD", PROD_MANIFEST_URL},
};

fs::path DEFAULT_INSTALL_DIR() {
    return home_dir() / "Games" / "Vantrel";
}
fs::path DEFAULT_SETTINGS_PATH() {
    return home_dir() / ".kestrane-launcher" / "settings.json";
}

std::string platform_key() {
    switch (platform::current_system()) {
        case platform::System::windows:
            return "windows";
        case platform::System::macos:
            return "mac";
        case platform::System::linux_or_other:
            break;
    }
    return "linux";
}

std::string platform_game_executable_name() {
    switch (platform::current_system()) {
        case platform::System::windows:
            return "Vantrel.exe";
        case platform::System::macos:
            return "Vantrel.app";
        case platform::System::linux_or_other:
            break;
    }
    return "Vantrel.sh";
}

const std::vector<UpdateChannel>& update_channel_choices() {
    return UPDATE_CHANNELS;
}

std::string normalize_update_channel(const std::optional<std::string>& value) {
    if (value && !value->empty()) {
        const std::string key = ascii_lower(trim_view(*value));
        for (const UpdateChannel& channel : UPDATE_CHANNELS) {
            if (channel.key == key) return key;
        }
    }
    return DEFAULT_UPDATE_CHANNEL;
}

std::string manifest_url_for_channel(const std::optional<std::string>& update_channel) {
    return channel_for_key(normalize_update_channel(update_channel)).manifest_url;
}

std::string update_channel_label(const std::optional<std::string>& update_channel) {
    return channel_for_key(normalize_update_channel(update_channel)).label;
}

std::string update_channel_button_label(const std::optional<std::string>& update_channel) {
    return channel_for_key(normalize_update_channel(update_channel)).button_label;
}

std::optional<std::string> update_channel_for_manifest_url(
    const std::optional<std::string>& manifest_url) {
    if (!manifest_url || manifest_url->empty()) return std::nullopt;
    const std::string_view url = rstrip_slashes(trim_view(*manifest_url));
    if (contains(RETIRED_DEV_MANIFEST_URLS, url)) return "dev";
    if (contains(RETIRED_PROD_MANIFEST_URLS, url)) return "prod";
    for (const UpdateChannel& channel : UPDATE_CHANNELS) {
        if (url == rstrip_slashes(channel.manifest_url)) return channel.key;
    }
    return std::nullopt;
}

namespace {

struct SettingsFile {
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    bool unreadable = false;  // there is a file, but not one whose settings can be read
};

SettingsFile read_settings_file(const fs::path& path) {
    SettingsFile out;
    const SmallFileRead file = read_small_file(path, kSmallFileMaxBytes);
    out.unreadable = file.status == SmallFileRead::Status::unreadable;
    if (file.status != SmallFileRead::Status::ok) return out;
    nlohmann::ordered_json parsed =
        parse_outside_json_or_discarded<nlohmann::ordered_json>(file.text);
    if (parsed.is_object()) {
        out.settings = std::move(parsed);
    } else {
        out.unreadable = true;
    }
    return out;
}

// What a setter starts from. A file that cannot be read is moved aside first: the write that
// follows holds only the setter's own keys, and the player's other settings may still be in
// there for someone to recover.
nlohmann::ordered_json settings_for_update(const fs::path& path) {
    SettingsFile file = read_settings_file(path);
    if (!file.unreadable) return std::move(file.settings);
    const std::string stamp = format_local_time(std::time(nullptr), "%Y%m%d-%H%M%S");
    fs::path aside = path;
    aside += ".unreadable-" + stamp;
    std::error_code exists_error;
    for (int n = 2; fs::exists(fs::symlink_status(aside, exists_error)); ++n) {
        aside = path;
        aside += ".unreadable-" + stamp + "-" + std::to_string(n);
    }
    std::error_code moved;
    fs::rename(path, aside, moved);
    if (!moved) {
        LOGGER.warning("Settings file %s could not be read; it was moved to %s", path.string(),
                       aside.string());
    } else {
        LOGGER.warning("Settings file %s could not be read nor moved aside: %s", path.string(),
                       moved.message());
    }
    return std::move(file.settings);
}

// An integer setting within [low, high]; anything else (a boolean, a fraction, text, out of
// range) counts as absent.
std::optional<int> integer_setting(const nlohmann::ordered_json& settings, std::string_view key,
                                   long long low, long long high) {
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(high) || static_cast<long long>(value) < low) {
            return std::nullopt;
        }
        return static_cast<int>(value);
    }
    const auto value = it->get<std::int64_t>();
    if (value < low || value > high) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

nlohmann::ordered_json _load_user_settings(const fs::path& path) {
    return read_settings_file(path).settings;
}

void _save_user_settings(const fs::path& path, const nlohmann::ordered_json& settings) {
    try {
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
    } catch (const fs::filesystem_error& error) {
        throw FileSystemError(error);
    }
    write_file_atomically(path, dump_launcher_json(settings));
}

std::optional<std::string> _string_setting(const nlohmann::ordered_json& settings,
                                           std::string_view key) {
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return std::nullopt;
    std::string value = trim(it->get_ref<const std::string&>());
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<fs::path> _path_setting(const nlohmann::ordered_json& settings,
                                      std::string_view key) {
    const std::optional<std::string> text = _string_setting(settings, key);
    if (!text) return std::nullopt;
    return expand_user(*text);
}

Config Config::load(const fs::path& settings_path) {
    const nlohmann::ordered_json settings = _load_user_settings(settings_path);
    Config config;
    config.firebase_api_key = PUBLIC_FIREBASE_API_KEY;
    auto optional_of = [](const std::string& value) {
        return value.empty() ? std::nullopt : std::optional<std::string>(value);
    };
    config.firebase_project_id = optional_of(PUBLIC_FIREBASE_PROJECT_ID);
    config.firebase_auth_domain = optional_of(PUBLIC_FIREBASE_AUTH_DOMAIN);
    config.dev_bearer_token = optional_of(DEV_BEARER_TOKEN);
    config.settings_path = settings_path;

    config.install_dir = _path_setting(settings, "install_dir").value_or(DEFAULT_INSTALL_DIR());
    config.game_executable_path = _path_setting(settings, "game_executable_path");

    const std::optional<std::string> stored_url = _string_setting(settings, "manifest_url");
    const std::optional<std::string> stored_channel = _string_setting(settings, "update_channel");
    const std::optional<std::string> derived =
        stored_url ? update_channel_for_manifest_url(stored_url) : std::nullopt;
    config.update_channel = normalize_update_channel(stored_channel ? stored_channel : derived);
    config.manifest_url =
        (!stored_url || derived) ? manifest_url_for_channel(config.update_channel) : *stored_url;

    const std::optional<std::string> launcher_url =
        _string_setting(settings, "launcher_manifest_url");
    config.launcher_manifest_url =
        (!launcher_url || rstrip_slashes(*launcher_url) == LEGACY_LAUNCHER_MANIFEST_URL)
            ? DEFAULT_LAUNCHER_MANIFEST_URL
            : *launcher_url;

    config.trust_root = trust_root_from_build();
    config.trust_root_origin = distribution_origin();

    config.p2p_upload_limit_kib =
        integer_setting(settings, "p2p_upload_limit_kib", 16, 102400).value_or(1024);
    config.download_limit_kib =
        integer_setting(settings, "download_limit_kib", 0, MAX_DOWNLOAD_LIMIT_KIB).value_or(0);
    const auto pause = settings.find("pause_sharing_while_playing");
    config.pause_sharing_while_playing =
        pause != settings.end() && pause->is_boolean() && pause->get<bool>();
    const auto p2p = settings.find("p2p_enabled");
    config.p2p_enabled = p2p == settings.end() || (p2p->is_boolean() && p2p->get<bool>());
    const auto preload = settings.find("preload_upcoming");
    config.preload_upcoming =
        preload == settings.end() || !preload->is_boolean() || preload->get<bool>();
    const auto auto_update = settings.find("auto_update_game");
    config.auto_update_game =
        auto_update != settings.end() && auto_update->is_boolean() && auto_update->get<bool>();
    return config;
}

fs::path Config::resolved_game_executable_path() const {
    if (game_executable_path) return *game_executable_path;
    return install_dir / platform_game_executable_name();
}

void Config::set_install_dir(const std::string& install_dir_text) {
    const fs::path expanded = expand_user(install_dir_text);
    if (!expanded.is_absolute()) {
        throw InvalidSettingError(
            "Choose an absolute folder path, such as a folder on your game drive.");
    }
    fs::path resolved;
    try {
        resolved = fs::weakly_canonical(expanded);
        fs::create_directories(resolved);
    } catch (const fs::filesystem_error& error) {
        throw FileSystemError(error);
    }
    // Prove the folder is writable with an anonymous file that is gone again at once.
    platform::TempFile::create(resolved, ".kestrane-write-test-");

    nlohmann::ordered_json settings = settings_for_update(settings_path);
    settings["install_dir"] = resolved.string();
    settings.erase("game_executable_path");
    _save_user_settings(settings_path, settings);
    install_dir = resolved;
    game_executable_path.reset();
}

void Config::set_update_channel(const std::string& update_channel_text) {
    const std::string key = ascii_lower(trim_view(update_channel_text));
    if (normalize_update_channel(key) != key) {
        throw InvalidSettingError("Unknown update channel: " + update_channel_text);
    }
    const std::string url = manifest_url_for_channel(key);
    nlohmann::ordered_json settings = settings_for_update(settings_path);
    settings["update_channel"] = key;
    settings["manifest_url"] = url;
    _save_user_settings(settings_path, settings);
    update_channel = key;
    manifest_url = url;
}

void Config::set_p2p(bool enabled, long long upload_limit_kib) {
    if (upload_limit_kib < 16 || upload_limit_kib > 102400) {
        throw InvalidSettingError("Upload limit must be between 16 and 102400 KiB/s");
    }
    nlohmann::ordered_json settings = settings_for_update(settings_path);
    settings["p2p_enabled"] = enabled;
    settings["p2p_upload_limit_kib"] = upload_limit_kib;
    _save_user_settings(settings_path, settings);
    p2p_enabled = enabled;
    p2p_upload_limit_kib = static_cast<int>(upload_limit_kib);
}

void Config::set_transfer_preferences(long long limit_kib, bool pause_while_playing) {
    if (limit_kib < 0 || limit_kib > MAX_DOWNLOAD_LIMIT_KIB) {
        throw InvalidSettingError("Download limit must be between 0 (unlimited) and " +
                                  std::to_string(MAX_DOWNLOAD_LIMIT_KIB) + " KiB/s");
    }
    nlohmann::ordered_json settings = settings_for_update(settings_path);
    settings["download_limit_kib"] = limit_kib;
    settings["pause_sharing_while_playing"] = pause_while_playing;
    _save_user_settings(settings_path, settings);
    download_limit_kib = static_cast<int>(limit_kib);
    pause_sharing_while_playing = pause_while_playing;
}

void Config::set_preload_upcoming(bool enabled) {
    nlohmann::ordered_json settings = settings_for_update(settings_path);
    settings["preload_upcoming"] = enabled;
    _save_user_settings(settings_path, settings);
    preload_upcoming = enabled;
}

void Config::set_auto_update_game(bool enabled) {
    nlohmann::ordered_json settings = settings_for_update(settings_path);
    settings["auto_update_game"] = enabled;
    _save_user_settings(settings_path, settings);
    auto_update_game = enabled;
}

Config& CONFIG() {
    static Config config = Config::load();
    return config;
}

}  // namespace kestrane
