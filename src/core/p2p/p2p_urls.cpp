// URL rules, payload check and the small text forms of the transfer statistics.

#include <memory>

#include "base/sha256.h"
#include "base/text_util.h"
#include "net/site_layout.h"
#include "net/url_util.h"
#include "p2p/torrent_transport.h"
#include "platform/file.h"

namespace kestrane {

namespace fs = std::filesystem;

// The keys are also the list of known channels: the transport's constructor refuses a channel that
// is not among them.
std::map<std::string, std::string> TRACKER_URLS(const std::string& distribution_host) {
    const std::string origin = "https://" + distribution_host;
    return {{"dev", site::url(origin, site::announce("dev"))},
            {"prod", site::url(origin, site::announce("prod"))}};
}

// The closing slash is part of the prefix, so that a folder whose name merely starts with
// "torrents" does not match.
std::string torrent_metadata_prefix(const std::string& distribution_host,
                                    const std::string& channel) {
    return site::url("https://" + distribution_host, site::torrents_folder(channel)) + "/";
}

std::string https_url(const std::string& value) {
    const std::optional<UrlParts> parts = parse_url(value);
    if (!parts || parts->scheme != "https" || parts->host.empty() || parts->has_user_info) {
        throw std::runtime_error("Torrent metadata and tracker URLs must use HTTPS");
    }
    return value;
}

// The prefix is compared as text, so a host in other letter case or with an explicit ":443" is
// refused even where it means the same server.
std::string torrent_metadata_url(const std::string& value, const std::string& channel,
                                 const std::string& distribution_host) {
    https_url(value);
    if (!value.starts_with(torrent_metadata_prefix(distribution_host, channel))) {
        throw std::runtime_error("Torrent metadata URL does not match the " + channel +
                                 " channel on " + distribution_host);
    }
    return value;
}

// The cheap checks come first: a file of the wrong size is never hashed. The digest is compared as
// text, so its letter case must be the one sha256_file gives.
bool file_matches(const fs::path& path, std::int64_t size, const std::string& digest) {
    std::error_code error;
    const auto status = platform::status_of(path, true, error);
    if (!status || !status->regular || status->size != size) return false;
    try {
        return sha256_file(path) == digest;
    } catch (const std::exception&) {
        // A file that cannot be read through counts as not matching, so callers need no handling
        // of their own.
        return false;
    }
}

// The address is passed without brackets: "::1" and 6881 give "[::1]:6881", which keeps the port
// apart from the address's own colons.
std::string peer_endpoint(const std::string& address, int port) {
    if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

// Works on whole characters rather than bytes, so that the cut at the end cannot split a UTF-8
// sequence.
std::string clean_client_name(const std::string& raw) {
    // Decode UTF-8, replacing every byte that is not part of a valid sequence with U+FFFD.
    std::vector<std::string> characters;
    for (std::size_t i = 0; i < raw.size();) {
        const auto byte = static_cast<unsigned char>(raw[i]);
        // The lead byte tells the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte
        // such as 0x80 fits no case and gets 0.
        std::size_t length = byte < 0x80           ? 1
                             : (byte >> 5) == 0x6  ? 2
                             : (byte >> 4) == 0xe  ? 3
                             : (byte >> 3) == 0x1e ? 4
                                                   : 0;
        // The length is held against the end of the text before the loop below reads the following
        // bytes.
        bool valid = length > 0 && i + length <= raw.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(raw[i + k]) & 0xc0) == 0x80;
        }
        if (valid && length > 1) {
            // Refuse overlong forms and surrogates the way a strict decoder does.
            const auto second = static_cast<unsigned char>(raw[i + 1]);
            // In order: two-byte and three-byte overlong forms, surrogates (from ED A0), four-byte
            // overlong forms, and values above U+10FFFF (from F4 90).
            if ((length == 2 && byte < 0xc2) || (length == 3 && byte == 0xe0 && second < 0xa0) ||
                (length == 3 && byte == 0xed && second >= 0xa0) ||
                (length == 4 && byte == 0xf0 && second < 0x90) || (length == 4 && byte > 0xf4) ||
                (length == 4 && byte == 0xf4 && second >= 0x90)) {
                valid = false;
            }
        }
        if (!valid) {
            characters.emplace_back("\xef\xbf\xbd");
            // Only one byte is skipped, so a good character after a broken lead byte survives: C3
            // 41 gives U+FFFD and "A".
            ++i;
            continue;
        }
        characters.emplace_back(raw.substr(i, length));
        i += length;
    }
    // Fold every run of white space into one blank and trim the ends.
    std::vector<std::string> folded;
    bool in_space = false;
    for (const std::string& c : characters) {
        const bool space = c.size() == 1 && (c[0] == ' ' || (c[0] >= '\t' && c[0] <= '\r'));
        if (space) {
            in_space = true;
            continue;
        }
        // The blank is written only when another character follows, which trims the end; the test
        // for an empty list trims the start. " a \t b " becomes "a b".
        if (in_space && !folded.empty()) folded.emplace_back(" ");
        in_space = false;
        folded.push_back(c);
    }
    if (folded.empty()) return "unknown client";
    std::string out;
    // The limit counts characters, so the result may take up to 320 bytes.
    for (std::size_t i = 0; i < folded.size() && i < 80; ++i) out += folded[i];
    return out;
}

}  // namespace kestrane
