#pragma once

// The paths of a site folder, from the distribution's one layout (net/site_layout.h).

#include <filesystem>
#include <optional>
#include <string>

namespace kestrane {

// "host[:port]" of an origin such as "https://127.0.0.1:8443".
std::string origin_host(const std::string& origin);

// "https://host/a/b" to "a/b": the place in the site an address of its origin names; nothing
// for an address without a path.
std::optional<std::string> relative_of_url(const std::string& url);

// "{site}/api/patcher/{channel}/latest/manifest.json"
std::filesystem::path root_manifest_path(const std::filesystem::path& site,
                                         const std::string& channel);
// "{site}/api/patcher/{channel}/news.json"
std::filesystem::path news_feed_path(const std::filesystem::path& site, const std::string& channel);
// "{site}/launcher/latest/launcher-manifest.json"
std::filesystem::path launcher_manifest_path(const std::filesystem::path& site);
// "{site}/tracker/whitelist": every info-hash the site has published, one per line, for
// opentracker's whitelist.
std::filesystem::path tracker_whitelist_path(const std::filesystem::path& site);

}  // namespace kestrane
