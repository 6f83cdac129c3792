/*
 * Fetches the launcher's news and reduces it to a bounded list of one-line entries. The feed's
 * address is resolved from the root manifest's URL; the answer goes through parse_news_feed(),
 * which cleans each title, date and link. News is optional, so a failed request or an unusable
 * document yields nullopt instead of an exception.
 */
#include "net/news_feed.h"

#include <nlohmann/json.hpp>

#include "base/json_util.h"
#include "base/text_util.h"
#include "net/site_layout.h"
#include "net/url_util.h"

namespace kestrane {

namespace {

constexpr std::size_t kMaxTitle = 160;
constexpr std::size_t kMaxDate = 40;
constexpr std::size_t kMaxLink = 2048;

// Printable text on one line: control characters become blanks, runs of blanks one.
std::string one_line(const std::string& text, std::size_t limit) {
    // A blank is only noted here and written before the next printable character, so blanks at
    // either end vanish: " a \t b " becomes "a b".
    std::string out;
    bool blank = false;
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == ' ') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += static_cast<char>(c);
    }
    if (out.size() > limit) {
        // Cut at a character boundary, not inside a UTF-8 sequence.
        std::size_t end = limit;
        while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xc0) == 0x80) --end;
        out.resize(end);
        out += "\u2026";
    }
    return out;
}

// A missing key and a value that is not a string both give an empty text, so a wrongly typed field
// cannot throw.
std::string text_field(const nlohmann::json& item, const char* key) {
    const auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_https_link(const std::string& link) {
    if (link.empty() || link.size() > kMaxLink) return false;
    const std::optional<UrlParts> parts = parse_url(link);
    // User information is refused because a text before "@" can pose as the host.
    return parts && parts->scheme == "https" && !parts->host.empty() && !parts->has_user_info;
}

}  // namespace

std::string news_feed_url(const std::string& root_manifest_url) {
    return resolve_reference(root_manifest_url, std::string(site::kNewsFromRootManifest));
}

// Returns nullopt only when the document has no "items" array; an array without usable entries
// gives an empty list. Entries without a title are skipped and do not count towards the maximum,
// while a refused link costs an entry only its link.
std::optional<std::vector<NewsItem>> parse_news_feed(std::string_view text) {
    const nlohmann::json feed = parse_outside_json_or_discarded(text);
    if (!feed.is_object()) return std::nullopt;
    const auto items = feed.find("items");
    if (items == feed.end() || !items->is_array()) return std::nullopt;
    std::vector<NewsItem> news;
    for (const auto& item : *items) {
        if (news.size() >= kMaxNewsItems) break;
        if (!item.is_object()) continue;
        NewsItem entry;
        entry.title = one_line(text_field(item, "title"), kMaxTitle);
        if (entry.title.empty()) continue;
        entry.date = one_line(text_field(item, "date"), kMaxDate);
        const std::string link = trim(text_field(item, "link"));
        if (is_https_link(link)) entry.link = link;
        news.push_back(std::move(entry));
    }
    return news;
}

NewsFeed fetch_news_feed(HttpClient& http, const std::string& root_manifest_url,
                         const std::function<void()>& poll) {
    HttpOptions options;
    options.connect_timeout = std::chrono::seconds(15);
    options.read_timeout = std::chrono::seconds(15);
    options.deadline = kDocumentDeadline;
    options.max_body_bytes = kMaxNewsBytes;
    options.poll = poll;
    try {
        const HttpResponse response = http.get(news_feed_url(root_manifest_url), options);
        // get() returns error pages like any other answer, so they are turned away here.
        if (response.status != 200) return std::nullopt;
        return parse_news_feed(response.body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace kestrane
