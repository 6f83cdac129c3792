#include "presentation/sharing_report.h"

#include "base/text_util.h"
#include "patcher/patcher.h"

namespace kestrane {

namespace {

std::string bytes(std::int64_t count) {
    return format_bytes(static_cast<double>(count));
}

std::string rate(std::int64_t per_second) {
    return bytes(per_second) + "/s";
}

std::string channel_name(const std::string& key) {
    std::string name = ascii_lower(key);
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z')
        name[0] = static_cast<char>(name[0] - 32);
    return name;
}

}  // namespace

SharingReport sharing_report(const TransferSnapshot& s, std::optional<int> manifest_torrents) {
    if (!s.available) {
        return {"Peer sharing unavailable in this build; downloads use CDN.\nCDN: " +
                    bytes(s.downloaded) + " (" + rate(s.download_rate) + ")",
                ""};
    }
    if (manifest_torrents == 0 && s.seeds == 0 && s.checking == 0 && s.downloads == 0 &&
        s.cdn_connections == 0 && s.downloaded == 0) {
        return {"No files available for peer sharing; downloads use CDN.", ""};
    }
    SharingReport report;
    report.status = "P2P " + channel_name(s.channel) + ": " + std::to_string(s.seeds) +
                    " seeding, " + std::to_string(s.checking) + " checking, " +
                    std::to_string(s.downloads) + " downloading, " +
                    std::to_string(s.peer_connections) + " peer connections, " +
                    std::to_string(s.errors) + " file errors\n" +
                    "Downloaded (CDN + peers): " + bytes(s.downloaded) + " (" +
                    rate(s.download_rate) + ") | Shared: " + bytes(s.uploaded) + " (" +
                    rate(s.upload_rate) + ")\n" + "CDN: " + std::to_string(s.cdn_connections) +
                    " active (" + rate(s.cdn_rate) + ") | Peers: " + rate(s.peer_rate);
    report.details = "Payload bytes downloaded (CDN + peers): " + std::to_string(s.downloaded) +
                     "\nPayload bytes shared: " + std::to_string(s.uploaded) +
                     "\nSuccessful tracker replies: " + std::to_string(s.tracker_replies) +
                     "\nCounters reset on a new update, channel, game folder or sharing settings. "
                     "Connections are counted per torrent."
                     "\nSource bytes below belong to the current connections; endpoints identify "
                     "connections, not people.";
    if (s.sources.empty()) report.details += "\nNo active source connections.";
    for (const TransferSource& source : s.sources) {
        report.details += "\n" + source.source + " " + source.endpoint + " (" + source.client +
                          "): " + bytes(source.received) + " received, " + rate(source.rate);
    }
    return report;
}

}  // namespace kestrane
