// HTTP bookkeeping, the one-second HTTP rate, the list of sources and the snapshot.
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>

#include <set>

#include "p2p/transport_state.h"
#include "text_util.h"
#include "url_util.h"

namespace kestrane {

namespace lt = libtorrent;

namespace {

std::string url_host(const std::string& url) {
    const std::optional<UrlParts> parts = parse_url(url);
    return parts ? ascii_lower(parts->host) : std::string();
}

}  // namespace

std::int64_t TorrentTransport::State::http_rate(double now) {
    while (!http_samples.empty() && http_samples.front().first < now - 1.0)
        http_samples.pop_front();
    std::int64_t sum = 0;
    for (const auto& [when, size] : http_samples) sum += size;
    return sum;
}

void TorrentTransport::start_http(const std::string& path, const std::string& url) {
    State& s = *state_;
    std::lock_guard lock(s.control_lock);
    HttpSourceRecord record{url_host(url), 0, 0, monotonic_seconds()};
    for (auto& [key, existing] : s.http_sources) {
        if (key == path) {
            existing = record;
            return;
        }
    }
    s.http_sources.emplace_back(path, record);
}

void TorrentTransport::record_http(const std::string& path, std::int64_t size) {
    State& s = *state_;
    std::lock_guard lock(s.control_lock);
    const double now = monotonic_seconds();
    s.http_downloaded += size;
    for (auto& [key, record] : s.http_sources) {
        if (key != path) continue;
        record.received += size;
        record.rate = static_cast<std::int64_t>(static_cast<double>(record.received) /
                                                std::max(now - record.started, 0.1));
    }
    s.http_samples.emplace_back(now, size);
    s.http_rate(now);
}

void TorrentTransport::finish_http(const std::string& path) {
    State& s = *state_;
    std::lock_guard lock(s.control_lock);
    std::erase_if(s.http_sources, [&](const auto& entry) { return entry.first == path; });
}

std::optional<TransferSnapshot> TorrentTransport::snapshot() {
    State& s = *state_;
    // What the transport itself knows is copied under its lock; the library is asked only
    // afterwards, so that a download adding its torrent never waits behind a report (each
    // question to the library waits for its network thread).
    TransferSnapshot snap;
    std::vector<lt::torrent_handle> handles;
    std::size_t seed_count = 0;
    std::shared_ptr<lt::session> session;
    {
        std::unique_lock lock(s.control_lock, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        s.drain_alerts();
        snap.channel = s.channel;
        for (const auto& [path, record] : s.http_sources) {
            snap.sources.push_back(
                {"CDN", record.endpoint, "HTTP download", record.received, record.rate});
        }
        for (const auto& [key, handle] : s.seeds) handles.push_back(handle);
        seed_count = handles.size();
        for (const auto& [path, handle] : s.downloads) handles.push_back(handle);
        snap.downloads = static_cast<int>(s.downloads.size());
        snap.downloaded = s.payload_downloaded + s.http_downloaded;
        snap.uploaded = s.peer_uploaded;
        snap.download_rate = s.http_rate(monotonic_seconds());
        snap.cdn_rate = snap.download_rate;
        snap.tracker_replies = s.tracker_replies;
        snap.last_tracker_error = s.last_tracker_error;
        session = s.current_session();
    }

    std::int64_t torrent_downloaded = 0;
    std::int64_t torrent_uploaded = 0;
    std::int64_t torrent_download_rate = 0;
    std::int64_t torrent_upload_rate = 0;
    std::int64_t web_seed_rate = 0;
    // A tracker may list us back to ourselves: both ends of such a connection are ours, so a
    // peer whose address is the local end of one of our connections, or our listening port on
    // one of our addresses, is no peer at all.
    std::vector<std::pair<lt::torrent_handle, std::vector<lt::peer_info>>> connections;
    std::set<lt::tcp::endpoint> own_ends;
    std::set<lt::address> own_addresses;
    const int listen_port = session ? s.listen_port(session) : 0;
    for (const lt::torrent_handle& handle : handles) {
        std::vector<lt::peer_info> peers;
        if (handle.is_valid()) {
            try {
                handle.get_peer_info(peers);
            } catch (const std::exception&) {
                peers.clear();  // removed meanwhile: no connections to count
            }
        }
        for (const lt::peer_info& peer : peers) {
            own_ends.insert(peer.local_endpoint);
            own_addresses.insert(peer.local_endpoint.address());
        }
        connections.emplace_back(handle, std::move(peers));
    }
    auto is_ourselves = [&](const lt::peer_info& peer) {
        if (own_ends.contains(peer.ip)) return true;
        return listen_port != 0 && peer.ip.port() == listen_port &&
               (peer.ip.address().is_loopback() || own_addresses.contains(peer.ip.address()));
    };
    auto visit = [&](const lt::torrent_handle& handle, const std::vector<lt::peer_info>& peers,
                     bool seeding) {
        lt::torrent_status status;
        try {
            status = handle.status();
        } catch (const std::exception&) {
            return;  // a torrent the library no longer knows has nothing to report
        }
        if (status.errc) {
            ++snap.errors;
        } else if (seeding) {
            ++(status.is_seeding ? snap.seeds : snap.checking);
        }
        torrent_downloaded += status.total_payload_download;
        torrent_uploaded += status.total_payload_upload;
        torrent_download_rate += status.download_payload_rate;
        torrent_upload_rate += status.upload_payload_rate;
        for (const lt::peer_info& peer : peers) {
            if (is_ourselves(peer)) continue;
            const bool cdn =
                (peer.connection_type & (lt::peer_info::web_seed | lt::peer_info::http_seed)) !=
                lt::connection_type_t{};
            TransferSource source{
                cdn ? "CDN" : "Peer", peer_endpoint(peer.ip.address().to_string(), peer.ip.port()),
                clean_client_name(peer.client), peer.total_download, peer.payload_down_speed};
            if (cdn) web_seed_rate += source.rate;
            snap.sources.push_back(std::move(source));
        }
    };
    for (std::size_t i = 0; i < connections.size(); ++i) {
        visit(connections[i].first, connections[i].second, i < seed_count);
    }
    for (const TransferSource& source : snap.sources) {
        if (source.source == "Peer") {
            ++snap.peer_connections;
            snap.peer_rate += source.rate;
        } else {
            ++snap.cdn_connections;
        }
    }
    snap.downloaded += torrent_downloaded;
    snap.uploaded += torrent_uploaded;
    snap.download_rate += torrent_download_rate;
    snap.cdn_rate += web_seed_rate;
    snap.upload_rate = torrent_upload_rate;
    return snap;
}

}  // namespace kestrane
