/*
 * Resolves, takes apart and encodes URLs. The first two use a fresh libcurl URL handle for each
 * call, while encoding is done by hand, byte by byte. Failures differ by function:
 * resolve_reference throws with libcurl's reason, parse_url returns nothing. No state is kept
 * between calls.
 */
#include "net/url_util.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace kestrane {

namespace {
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Text from curl_url_get belongs to the caller and has to be released with curl_free, not with
// delete.
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};
}  // namespace

std::string resolve_reference(const std::string& base, const std::string& reference) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) throw std::runtime_error("Could not allocate a URL");
    // Accepts schemes that libcurl itself cannot transfer, so a caller that needs a certain scheme
    // has to test for it, as https_url does.
    const unsigned int flags = CURLU_NON_SUPPORT_SCHEME;
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), flags);
        rc != CURLUE_OK) {
        throw std::runtime_error(std::string("Invalid URL: ") + curl_url_strerror(rc));
    }
    // With a URL already in the handle, libcurl reads the new one as a reference relative to it.
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), flags);
        rc != CURLUE_OK) {
        throw std::runtime_error(std::string("Invalid URL: ") + curl_url_strerror(rc));
    }
    char* raw = nullptr;
    if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK) {
        throw std::runtime_error(std::string("Invalid URL: ") + curl_url_strerror(rc));
    }
    std::unique_ptr<char, CurlStringDeleter> text(raw);
    return std::string(text.get());
}

namespace {
// libcurl reports an absent part as an error code, so absence and failure both come back as
// nothing.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, CurlStringDeleter> text(raw);
    return std::string(text.get());
}
}  // namespace

// A failed allocation looks the same to the caller as a URL that does not parse.
std::optional<UrlParts> parse_url(const std::string& text) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                    CURLUE_OK) {
        return std::nullopt;
    }
    UrlParts parts;
    parts.scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
    // The cast to unsigned char matters: std::tolower is undefined for negative values.
    for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    parts.host = url_part(url.get(), CURLUPART_HOST).value_or("");
    // "[::1]" becomes "::1". The size is tested first because front() and back() need a non-empty
    // string.
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    if (const auto port = url_part(url.get(), CURLUPART_PORT)) {
        try {
            parts.port = std::stoi(*port);
        } catch (const std::exception&) {
            // libcurl accepted it, so it is a number; a port is only shown, never used here
        }
    }
    parts.has_user_info = url_part(url.get(), CURLUPART_USER).has_value() ||
                          url_part(url.get(), CURLUPART_PASSWORD).has_value();
    return parts;
}

// Takes raw text, once: "a b" becomes "a%20b", but a second pass would turn that into "a%2520b".
std::string percent_encode_path(std::string_view path) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        // The range test comes first, since some locales count bytes above 0x7F as letters.
        if (c < 0x80 &&
            (std::isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first, then low: the byte 0xC3 becomes "%C3".
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0f];
        }
    }
    return out;
}

}  // namespace kestrane
