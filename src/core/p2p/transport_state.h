#pragma once

// The transport's inside, shared by its source files. Only p2p includes libtorrent.

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <libtorrent/peer_info.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "p2p/torrent_transport.h"

namespace kestrane {

struct HttpSourceRecord {
    std::string endpoint;
    std::int64_t received = 0;
    std::int64_t rate = 0;
    double started = 0;
};

double monotonic_seconds();

// Reads torrent metadata and checks it against every admission rule for a game file of `size`
// bytes on the channel whose tracker is `tracker_url`; throws with the rule's message.
std::shared_ptr<libtorrent::torrent_info> check_torrent_metadata(std::string_view bytes,
                                                                 std::int64_t size,
                                                                 const std::string& tracker_url,
                                                                 const std::string& channel);

// Peer lists are asked of the library on a thread of their own: each such question waits for
// the library's network thread, which the window's thread must never do. The report reads the
// lists of the last round and asks for the next.
class PeerListReporter {
  public:
    using Lists = std::map<libtorrent::torrent_handle, std::vector<libtorrent::peer_info>>;

    PeerListReporter() = default;
    ~PeerListReporter();
    PeerListReporter(const PeerListReporter&) = delete;
    PeerListReporter& operator=(const PeerListReporter&) = delete;

    // Asks for the peers of these torrents; a request not yet taken up is replaced. Never
    // waits for the library.
    void request(std::shared_ptr<libtorrent::session> session,
                 std::vector<libtorrent::torrent_handle> handles);
    // The lists of the last finished round, connections to ourselves left out.
    Lists latest();
    // Forgets the lists, and drops a round under way when it ends (the transport was reset).
    void clear();

  private:
    void run(std::stop_token stop);

    std::mutex lock_;
    std::condition_variable_any wake_;
    std::shared_ptr<libtorrent::session> pending_session_;
    std::vector<libtorrent::torrent_handle> pending_handles_;
    bool pending_ = false;
    Lists lists_;
    std::uint64_t generation_ = 0;
    // The listening port of the session last asked (one question per session).
    std::weak_ptr<libtorrent::session> port_session_;
    int port_ = 0;
    std::jthread thread_;
};

struct TorrentTransport::State {
    explicit State(Options options);

    Options options;
    std::string channel;
    std::string host;
    std::string tracker_url;
    HttpClient& http;

    // Guards everything below but `cancelled`, `downloads_available` and the session pointer.
    std::recursive_mutex control_lock;
    // Guards only the session pointer, so that cancel() never waits for `control_lock`.
    std::mutex session_pointer_lock;
    std::shared_ptr<libtorrent::session> session;

    std::map<std::pair<std::string, std::string>, libtorrent::torrent_handle> seeds;
    std::map<std::string, libtorrent::torrent_handle> downloads;
    std::vector<std::pair<std::string, HttpSourceRecord>> http_sources;
    std::int64_t http_downloaded = 0;
    std::deque<std::pair<double, std::int64_t>> http_samples;
    std::int64_t payload_downloaded = 0;
    // What the host's web seeds delivered to peer downloads (part of payload_downloaded).
    std::int64_t web_seed_downloaded = 0;
    std::int64_t peer_uploaded = 0;
    std::int64_t tracker_replies = 0;
    std::string last_tracker_error;
    // Guards only `metadata`: a download's metadata fetch must not wait while another thread
    // holds the control lock to start the session.
    std::mutex metadata_lock;
    std::map<std::pair<std::string, std::string>, std::string> metadata;
    std::optional<std::pair<std::string, std::string>> context;
    std::atomic<bool> downloads_available{true};
    std::atomic<bool> cancelled{false};
    // The player's game runs and sharing waits for its end (the session is paused meanwhile).
    std::atomic<bool> sharing_paused{false};
    // The download limit and the rate last given to the session (guarded by `limit_lock`).
    mutable std::mutex limit_lock;
    std::shared_ptr<RateLimiter> download_limiter;
    mutable std::int64_t applied_download_rate = 0;
    // Gives the session the limiter's rate when it changed; cheap enough for every poll.
    void follow_download_limit();

    // The library's last posted status of each torrent (state_update_alert), so that a report
    // never asks the library and never waits for its network thread.
    std::map<libtorrent::torrent_handle, libtorrent::torrent_status> statuses;
    // Removals asked for whose alert has not come yet, and those whose alert came while no
    // removal waited for it.
    std::map<libtorrent::torrent_handle, libtorrent::info_hash_t> removing;
    std::set<libtorrent::torrent_handle> removed;
    PeerListReporter peer_lists;

    void check_cancelled() const;
    std::shared_ptr<libtorrent::session> current_session();
    // Creates the session on first use (holding the control lock), or takes over the one
    // started early.
    std::shared_ptr<libtorrent::session> ensure_session();
    // Starts creating the session on a thread of its own, unless there is one (or one coming).
    void start_session_early();
    // Waits for a session started early and never taken over, and closes it.
    void drop_early_session();
    // The session being started early (guarded by the control lock).
    std::future<std::shared_ptr<libtorrent::session>> early_session;
    libtorrent::settings_pack session_pack() const;

    // Admission: fetches (once) and checks the file's torrent metadata. Needs no lock.
    std::shared_ptr<libtorrent::torrent_info> admit(const ManifestFile& file);
    // The verified metadata, from the cache or fetched. The fetch itself runs without the
    // control lock, so that parallel downloads and the transfer report do not wait on it.
    std::string fetch_metadata(const std::string& url, const std::string& digest);

    libtorrent::torrent_handle add(std::shared_ptr<libtorrent::torrent_info> info,
                                   const std::filesystem::path& directory, bool seed);
    void remove(const libtorrent::torrent_handle& handle);
    // Asks for every removal, then waits once until all have closed (10 s in all).
    void remove_all(const std::vector<libtorrent::torrent_handle>& handles);
    void observe_alert(libtorrent::alert* alert);
    void drain_alerts();

    std::int64_t http_rate(double now);
};

}  // namespace kestrane
