// The channel's news feed as the distribution server serves it.
#include <string_view>

#include "fuzz_input.h"
#include "net/news_feed.h"
#include "net/url_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrane;
    const auto feed = parse_news_feed(std::string_view(reinterpret_cast<const char*>(data), size));
    if (feed) {
        // Whatever is kept fits the panel: few items, one-line titles, HTTPS links or none.
        if (feed->size() > kMaxNewsItems) __builtin_trap();
        for (const NewsItem& item : *feed) {
            if (item.title.empty() || item.title.find('\n') != std::string::npos) __builtin_trap();
            if (item.link.empty()) continue;
            const auto parts = parse_url(item.link);
            if (!parts || parts->scheme != "https" || parts->has_user_info) __builtin_trap();
        }
    }
    return 0;
}
