// URLs from manifests: parsed, resolved against each other, checked as torrent metadata and
// tracker addresses, and shown in messages. One URL per line.
#include <cstdlib>

#include "fuzz_input.h"
#include "net/http_client.h"
#include "net/url_util.h"
#include "p2p/torrent_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrane;
    const auto parts = fuzz::split_lines(fuzz::as_text(data, size), 2);
    (void)parse_url(parts[0]);
    (void)percent_encode_path(parts[0]);
    const std::string shown = url_without_query(parts[0]);
    // What a message shows never carries the query or the credentials.
    if (shown.find('?') != std::string::npos) std::abort();
    try {
        (void)resolve_reference(parts[0], parts[1]);
    } catch (const std::exception&) {
    }
    for (const std::string& url : parts) {
        try {
            (void)https_url(url);
        } catch (const std::exception&) {
        }
        try {
            (void)torrent_metadata_url(url, "dev", "cdn.example.test");
        } catch (const std::exception&) {
        }
    }
    return 0;
}
