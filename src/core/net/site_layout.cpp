/*
 * Builds the paths of a distribution site as plain text and sorts a given path back into its kind.
 * The builders nest: channel paths start from channel_folder, and join puts a single slash between
 * two pieces. In the other direction place_of splits a path at its slashes and judges it by the
 * position and number of its segments, and never_changes refines that answer for platform
 * manifests. Nothing here touches the disk or keeps state, so a change to a builder needs the
 * matching change in place_of.
 */
#include "net/site_layout.h"

#include <algorithm>
#include <vector>

namespace kestrane::site {

namespace {

std::string join(std::string_view a, std::string_view b) {
    return std::string(a) + "/" + std::string(b);
}

// The views point into `path` and must not outlive its text. The result is never empty, which lets
// place_of read part[0] unchecked: "" gives one empty segment, and "a/" gives "a" and "".
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

Place place_of(std::string_view relative) {
    const auto part = segments(relative);
    const std::size_t n = part.size();
    // The count is tested before part[4] is read. "releases/prod/1.2/win/files/a.bin" has six
    // segments, and deeper files match too.
    if (part[0] == "releases" && n >= 6 && part[4] == "files") return Place::content;
    if (part[0] == "releases" && n == 4 && part[3].ends_with(".json")) {
        return Place::platform_manifest;
    }
    if (part[0] == "api" && n == 5 && part[1] == "patcher" &&
        (part[3] == "torrents" || part[3] == "patches")) {
        return Place::content;
    }
    // Paths under launcher/latest fall through to the rules for live documents and signatures
    // below.
    if (part[0] == "launcher" && n == 3 && part[1] != "latest") return Place::content;
    // The test n >= 2 also keeps the unsigned n - 2 from wrapping around.
    const bool latest = n >= 2 && part[n - 2] == "latest";
    // Signatures go before live documents, because a .sig file in a "latest" folder meets both
    // conditions.
    if (latest && relative.ends_with(".sig")) return Place::signature;
    if (latest || (part[0] == "api" && n == 4 && part[3] == "news.json")) return Place::live;
    return Place::document;
}

bool never_changes(std::string_view relative) {
    const Place place = place_of(relative);
    if (place == Place::content) return true;
    if (place != Place::platform_manifest) return false;
    // "{platform}-{64 hex digits}.json"
    const std::string_view name = relative.substr(relative.rfind('/') + 1);
    // The last dash counts, so a platform name may hold dashes of its own.
    const std::size_t dash = name.rfind('-');
    // Counted from the dash itself: 1 for the dash, 64 for the digits and 5 for ".json", 70 in
    // all. "windows-x64.json" leaves only 9, so it may change.
    return dash != std::string_view::npos && name.size() - dash == 1 + 64 + 5;
}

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

// Normalising works on the text alone and gives the platform's own separators, so
// "trust/root/1.json" gets backslashes on Windows.
std::filesystem::path file(const std::filesystem::path& site, std::string_view relative) {
    return site / std::filesystem::path(std::string(relative)).lexically_normal();
}

}  // namespace kestrane::site
