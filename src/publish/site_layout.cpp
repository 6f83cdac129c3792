/*
 * Cuts web addresses down to a host or a site-relative path by plain string search, and joins a
 * site folder with the relative paths that net/site_layout.h defines, so no function here spells a
 * path itself.
 */
#include "publish/site_layout.h"

#include "net/site_layout.h"

namespace kestrane {

namespace fs = std::filesystem;

std::string origin_host(const std::string& origin) {
    const auto scheme = origin.find("://");
    std::string host = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
    return host.substr(0, host.find('/'));
}

std::optional<std::string> relative_of_url(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    const auto path = url.find('/', scheme + 3);
    if (path == std::string::npos) return std::nullopt;
    return url.substr(path + 1);
}

fs::path root_manifest_path(const fs::path& site, const std::string& channel) {
    return site::file(site, site::root_manifest(channel));
}

fs::path tracker_whitelist_path(const fs::path& site) {
    return site::file(site, site::tracker_whitelist());
}

fs::path launcher_manifest_path(const fs::path& site) {
    return site::file(site, site::launcher_manifest());
}

fs::path news_feed_path(const fs::path& site, const std::string& channel) {
    return site::file(site, site::news_feed(channel));
}

}  // namespace kestrane
