#pragma once

// The channel's news: a small JSON feed that the distribution server publishes beside the
// channel's manifests ("api/patcher/{channel}/news.json", written by `kestrane-publish news`):
//   {"items": [{"title": "...", "date": "2026-12-14", "link": "https://..."}, ...]}
// It comes from outside: it is size-capped, a malformed feed counts as none, and an item's link
// is kept only when it is an HTTPS address, since the window hands it to the system's browser.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

namespace kestrane {

struct NewsItem {
    std::string title;
    std::string date;  // as published, shown as it is
    std::string link;  // an HTTPS address, or empty when the item has none
    friend bool operator==(const NewsItem&, const NewsItem&) = default;
};

// A fetched feed, or nothing when the channel has none (or none that could be read).
using NewsFeed = std::optional<std::vector<NewsItem>>;

inline constexpr std::size_t kMaxNewsBytes = 64 * 1024;
inline constexpr std::size_t kMaxNewsItems = 3;

// The feed's address for a channel's root manifest ".../{channel}/latest/manifest.json":
// ".../{channel}/news.json".
std::string news_feed_url(const std::string& root_manifest_url);

// The items worth showing, newest first, at most kMaxNewsItems; nothing when the text is not a
// feed. Titles lose control characters and surrounding blanks; items without a title are left
// out.
std::optional<std::vector<NewsItem>> parse_news_feed(std::string_view text);

// Fetches and reads the feed of the channel whose root manifest is at `root_manifest_url`;
// nothing when it is missing, too large, malformed or unreachable.
NewsFeed fetch_news_feed(HttpClient& http, const std::string& root_manifest_url,
                         const std::function<void()>& poll = {});

}  // namespace kestrane
