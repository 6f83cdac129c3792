// HTTP bookkeeping, the one-second HTTP rate, the list of sources and the snapshot.
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>

#include <set>

#include "base/text_util.h"
#include "net/url_util.h"
#include "p2p/transport_state.h"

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

// ---- Peer lists, off the report's thread -------------------------------------------------------

PeerListReporter::~PeerListReporter() {
    if (thread_.joinable()) {
        thread_.request_stop();
        wake_.notify_all();
        thread_.join();
    }
}

void PeerListReporter::request(std::shared_ptr<lt::session> session,
                               std::vector<lt::torrent_handle> handles) {
    std::lock_guard lock(lock_);
    pending_session_ = std::move(session);
    pending_handles_ = std::move(handles);
    pending_ = true;
    if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    wake_.notify_all();
}

PeerListReporter::Lists PeerListReporter::latest() {
    std::lock_guard lock(lock_);
    return lists_;
}

void PeerListReporter::clear() {
    std::lock_guard lock(lock_);
    lists_.clear();
    pending_ = false;
    pending_session_.reset();
    pending_handles_.clear();
    ++generation_;
}

void PeerListReporter::run(std::stop_token stop) {
    for (;;) {
        std::shared_ptr<lt::session> session;
        std::vector<lt::torrent_handle> handles;
        std::uint64_t generation = 0;
        {
            std::unique_lock lock(lock_);
            if (!wake_.wait(lock, stop, [this] { return pending_; })) return;
            pending_ = false;
            session = std::move(pending_session_);
            handles = std::move(pending_handles_);
            generation = generation_;
        }
        // Each question below waits for the library's network thread; this thread holds the
        // session for their length, so it cannot end under them.
        int listen_port = 0;
        if (session) {
            if (port_session_.lock() == session && port_ != 0) {
                listen_port = port_;
            } else {
                listen_port = session->listen_port();
                port_session_ = session;
                port_ = listen_port;
            }
        }
        Lists lists;
        std::set<lt::tcp::endpoint> own_ends;
        std::set<lt::address> own_addresses;
        for (const lt::torrent_handle& handle : handles) {
            std::vector<lt::peer_info> peers;
            try {
                if (handle.is_valid()) handle.get_peer_info(peers);
            } catch (const std::exception&) {
                peers.clear();  // removed meanwhile: no connections to count
            }
            for (const lt::peer_info& peer : peers) {
                own_ends.insert(peer.local_endpoint);
                own_addresses.insert(peer.local_endpoint.address());
            }
            lists.emplace(handle, std::move(peers));
        }
        // A tracker may list us back to ourselves: both ends of such a connection are ours, so
        // a peer whose address is the local end of one of our connections, or our listening
        // port on one of our addresses, is no peer at all.
        for (auto& [handle, peers] : lists) {
            std::erase_if(peers, [&](const lt::peer_info& peer) {
                if (own_ends.contains(peer.ip)) return true;
                return listen_port != 0 && peer.ip.port() == listen_port &&
                       (peer.ip.address().is_loopback() ||
                        own_addresses.contains(peer.ip.address()));
            });
        }
        std::lock_guard lock(lock_);
        if (generation == generation_) lists_ = std::move(lists);
    }
}

// ---- The report --------------------------------------------------------------------------------

std::optional<TransferSnapshot> TorrentTransport::snapshot(bool with_sources) {
    State& s = *state_;
    // Everything comes from what the transport holds: its own HTTP figures, and the statuses
    // and peer lists the library reported since the last report. The library is only asked
    // for the next ones, which never waits for its network thread.
    TransferSnapshot snap;
    std::vector<lt::torrent_handle> handles;
    std::vector<std::pair<lt::torrent_status, bool>> statuses;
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
        auto take = [&](const lt::torrent_handle& handle, bool seeding) {
            // A torrent whose removal was asked for is neither seed nor download any more.
            if (s.removing.contains(handle) || s.removed.contains(handle)) return;
            handles.push_back(handle);
            if (const auto it = s.statuses.find(handle); it != s.statuses.end()) {
                statuses.emplace_back(it->second, seeding);
            } else if (seeding) {
                ++snap.checking;  // added, and not yet reported by the library
            }
        };
        for (const auto& [key, handle] : s.seeds) take(handle, true);
        for (const auto& [path, handle] : s.downloads) take(handle, false);
        snap.downloads = static_cast<int>(s.downloads.size());
        snap.downloaded = s.payload_downloaded + s.http_downloaded;
        snap.host_downloaded = s.web_seed_downloaded + s.http_downloaded;
        snap.uploaded = s.peer_uploaded;
        snap.download_rate = s.http_rate(monotonic_seconds());
        snap.cdn_rate = snap.download_rate;
        snap.tracker_replies = s.tracker_replies;
        snap.last_tracker_error = s.last_tracker_error;
        session = s.current_session();
    }
    if (session) session->post_torrent_updates();

    for (const auto& [status, seeding] : statuses) {
        if (status.errc) {
            ++snap.errors;
        } else if (seeding) {
            ++(status.is_seeding ? snap.seeds : snap.checking);
        }
        snap.downloaded += status.total_payload_download;
        snap.uploaded += status.total_payload_upload;
        snap.download_rate += status.download_payload_rate;
        snap.upload_rate += status.upload_payload_rate;
    }
    // Peer details only for whoever shows them, one round behind.
    if (with_sources && session && !handles.empty()) s.peer_lists.request(session, handles);
    const PeerListReporter::Lists lists =
        with_sources ? s.peer_lists.latest() : PeerListReporter::Lists{};
    for (const lt::torrent_handle& handle : handles) {
        const auto found = lists.find(handle);
        if (found == lists.end()) continue;
        for (const lt::peer_info& peer : found->second) {
            const bool cdn =
                (peer.connection_type & (lt::peer_info::web_seed | lt::peer_info::http_seed)) !=
                lt::connection_type_t{};
            TransferSource source{
                cdn ? "CDN" : "Peer", peer_endpoint(peer.ip.address().to_string(), peer.ip.port()),
                clean_client_name(peer.client), peer.total_download, peer.payload_down_speed};
            if (cdn) snap.cdn_rate += source.rate;
            snap.sources.push_back(std::move(source));
        }
    }
    for (const TransferSource& source : snap.sources) {
        if (source.source == "Peer") {
            ++snap.peer_connections;
            snap.peer_rate += source.rate;
        } else {
            ++snap.cdn_connections;
        }
    }
    return snap;
}

}  // namespace kestrane
