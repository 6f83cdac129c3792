#include "publish/site_layout.h"

namespace kestrane {

namespace fs = std::filesystem;

std::string origin_host(const std::string& origin) {
    const auto scheme = origin.find("://");
    std::string host = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
    return host.substr(0, host.find('/'));
}

fs::path root_manifest_path(const fs::path& site, const std::string& channel) {
    return site / "api" / "patcher" / channel / "latest" / "manifest.json";
}

fs::path tracker_whitelist_path(const fs::path& site) {
    return site / "tracker" / "whitelist";
}

fs::path launcher_manifest_path(const fs::path& site) {
    return site / "launcher" / "latest" / "launcher-manifest.json";
}

fs::path news_feed_path(const fs::path& site, const std::string& channel) {
    return site / "api" / "patcher" / channel / "news.json";
}

}  // namespace kestrane
