#include "net/site_layout.h"

namespace kestrane::site {

namespace {

std::string join(std::string_view a, std::string_view b) {
    return std::string(a) + "/" + std::string(b);
}

}  // namespace

std::string channel_folder(std::string_view channel) {
    return join("api/patcher", channel);
}
std::string root_manifest(std::string_view channel) {
    return join(channel_folder(channel), "latest/manifest.json");
}
std::string news_feed(std::string_view channel) {
    return join(channel_folder(channel), "news.json");
}
std::string torrents_folder(std::string_view channel) {
    return join(channel_folder(channel), "torrents");
}
std::string patches_folder(std::string_view channel) {
    return join(channel_folder(channel), "patches");
}
std::string announce(std::string_view channel) {
    return join(channel_folder(channel), "announce");
}
std::string release_folder(std::string_view channel, std::string_view version) {
    return join(join("releases", channel), version);
}
std::string launcher_manifest() {
    return "launcher/latest/launcher-manifest.json";
}
std::string launcher_release_folder(std::string_view version) {
    return join("launcher", version);
}
std::string trust_root(std::uint64_t version) {
    return "trust/root/" + std::to_string(version) + ".json";
}
std::string tracker_whitelist() {
    return "tracker/whitelist";
}
std::string signature_of(std::string_view document) {
    return std::string(document) + ".sig";
}

std::string url(std::string_view origin, std::string_view relative) {
    return join(origin, relative);
}

std::filesystem::path file(const std::filesystem::path& site, std::string_view relative) {
    return site / std::filesystem::path(std::string(relative)).lexically_normal();
}

}  // namespace kestrane::site
