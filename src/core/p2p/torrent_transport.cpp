// The transport's life: session, prepare/reset/cancel/close, adding and removing torrents,
// downloads and seeds.
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/settings_pack.hpp>

#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "base/diagnostics.h"
#include "base/file_util.h"
#include "base/sha256.h"
#include "build_settings.h"
#include "p2p/transport_state.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace kestrane {

namespace fs = std::filesystem;
namespace lt = libtorrent;

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TorrentTransport::State::State(Options opts)
    : options(std::move(opts)),
      channel(options.channel),
      host(options.distribution_host.value_or(std::string(build::kDistributionHost))),
      http(options.http_client != nullptr ? *options.http_client : default_http_client()) {
    const auto trackers = TRACKER_URLS(host);
    const auto it = trackers.find(channel);
    if (it == trackers.end()) throw std::invalid_argument("Unknown P2P channel: " + channel);
    tracker_url = it->second;
}

void TorrentTransport::State::check_cancelled() const {
    if (cancelled.load()) throw P2PCancelled("Peer sharing stopped");
}

std::shared_ptr<lt::session> TorrentTransport::State::current_session() {
    std::lock_guard lock(session_pointer_lock);
    return session;
}

SessionSettings transport_default_settings(bool loopback_only) {
    return {{"listen_interfaces", std::string(loopback_only ? "127.0.0.1:0" : "0.0.0.0:0,[::]:0")},
            {"validate_https_trackers", true},
            {"enable_dht", false},
            {"enable_lsd", false},
            {"enable_upnp", !loopback_only},
            {"enable_natpmp", !loopback_only},
            // libtorrent admits a tracker on a local address only at a path that starts with
            // "/announce"; the local distribution's channel path on 127.0.0.1 never does.
            {"ssrf_mitigation", !loopback_only},
            // On one machine every peer is 127.0.0.1; one connection per address would leave a
            // local swarm with a single peer.
            {"allow_multiple_connections_per_ip", loopback_only},
            // Incoming uTP stays on, but our own connections start over TCP: a first attempt
            // over uTP to a peer that does not speak it (aria2, or a client with uTP off)
            // waits out libtorrent's uTP connect time-out, about four seconds before the first
            // payload byte of a download.
            {"enable_outgoing_utp", false},
            {"connections_limit", 60}};
}

lt::settings_pack TorrentTransport::State::session_pack() const {
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::upload_rate_limit,
                 std::max(1, options.upload_limit_kib) * 1024);
    {
        std::lock_guard guard(limit_lock);
        const std::int64_t rate = download_limiter ? download_limiter->rate() : 0;
        pack.set_int(lt::settings_pack::download_rate_limit,
                     static_cast<int>(std::min<std::int64_t>(rate, INT32_MAX)));
        applied_download_rate = rate;
    }
    pack.set_int(
        lt::settings_pack::alert_mask,
        static_cast<int>(static_cast<std::uint32_t>(
            lt::alert_category::status | lt::alert_category::error | lt::alert_category::tracker)));
    SessionSettings settings = transport_default_settings(build::kLoopbackPeers);
    for (const auto& [name, value] : options.session_settings) settings[name] = value;
    for (const auto& [name, value] : settings) {
        const int index = lt::setting_by_name(name);
        if (index < 0) throw std::invalid_argument("Unknown libtorrent setting: " + name);
        switch (index & lt::settings_pack::type_mask) {
            case lt::settings_pack::string_type_base:
                pack.set_str(index, std::get<std::string>(value));
                break;
            case lt::settings_pack::int_type_base:
                pack.set_int(index, std::holds_alternative<bool>(value) ? int(std::get<bool>(value))
                                                                        : std::get<int>(value));
                break;
            case lt::settings_pack::bool_type_base:
                pack.set_bool(index, std::holds_alternative<int>(value) ? std::get<int>(value) != 0
                                                                        : std::get<bool>(value));
                break;
        }
    }
    return pack;
}

namespace {

// A session with the transport's settings in which every peer counts against the upload limit.
std::shared_ptr<lt::session> new_session(lt::settings_pack pack) {
    // libtorrent checks HTTPS trackers and web seeds against OpenSSL's default paths, which
    // follow SSL_CERT_FILE: the programs point it at the HTTP client's bundle at start-up
    // (export_ca_bundle_path), never here, where other threads may be reading the environment.
    auto created = std::make_shared<lt::session>(lt::session_params(std::move(pack)));
    // libtorrent exempts peers on local networks and loopback from the rate limits; a player's
    // upload limit must hold for every peer, so all addresses go to the global class.
    lt::ip_filter classes;
    classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                     1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    classes.add_rule(lt::make_address("::"),
                     lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
                     1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    created->set_peer_class_filter(classes);
    return created;
}

}  // namespace

void TorrentTransport::State::start_session_early() {
    std::lock_guard lock(control_lock);
    if (cancelled.load() || current_session() || early_session.valid()) return;
    // Takes no lock: whoever needs the session waits for this task under the control lock.
    early_session = std::async(std::launch::async, [this] { return new_session(session_pack()); });
}

void TorrentTransport::State::drop_early_session() {
    std::lock_guard lock(control_lock);
    if (!early_session.valid()) return;
    try {
        early_session.get();  // the session, unused, closes here
    } catch (const std::exception&) {
        // it never started: nothing to close
    }
}

std::shared_ptr<lt::session> TorrentTransport::State::ensure_session() {
    std::lock_guard lock(control_lock);
    check_cancelled();
    if (auto existing = current_session()) return existing;
    // A session started ahead (by an update's preparation) is taken over; its failure to start
    // is this call's failure.
    std::shared_ptr<lt::session> created =
        early_session.valid() ? early_session.get() : new_session(session_pack());
    {
        std::lock_guard pointer(session_pointer_lock);
        session = created;
    }
    if (cancelled.load() || sharing_paused.load()) created->pause();
    return created;
}

lt::torrent_handle TorrentTransport::State::add(std::shared_ptr<lt::torrent_info> info,
                                                const fs::path& directory, bool seed) {
    std::lock_guard lock(control_lock);
    lt::add_torrent_params params;
    params.ti = std::move(info);
    params.save_path = directory.string();
    params.flags &= ~lt::torrent_flags::paused;
    params.flags &= ~lt::torrent_flags::auto_managed;
    params.flags |= lt::torrent_flags::disable_dht | lt::torrent_flags::disable_lsd |
                    lt::torrent_flags::disable_pex | lt::torrent_flags::duplicate_is_error;
    if (seed) {
        params.flags |= lt::torrent_flags::upload_mode;
    } else {
        // In order while the swarm is small (see the download loop): the payload's digest then
        // grows with the download instead of being taken by reading the file again at its end.
        params.flags |= lt::torrent_flags::sequential_download;
    }
    return ensure_session()->add_torrent(std::move(params));
}

void TorrentTransport::State::observe_alert(lt::alert* alert) {
    if (auto* error = lt::alert_cast<lt::tracker_error_alert>(alert)) {
        last_tracker_error = error->message();
        LOGGER.warning("P2P tracker error: %s", last_tracker_error);
    } else if (lt::alert_cast<lt::tracker_reply_alert>(alert) != nullptr) {
        ++tracker_replies;
    } else if (auto* update = lt::alert_cast<lt::state_update_alert>(alert)) {
        for (const lt::torrent_status& status : update->status) {
            statuses[status.handle] = status;
        }
    } else if (auto* gone = lt::alert_cast<lt::torrent_removed_alert>(alert)) {
        statuses.erase(gone->handle);
        // Seen here, possibly by a report rather than by the removal that waits for it.
        if (removing.erase(gone->handle) > 0) removed.insert(gone->handle);
    }
}

void TorrentTransport::State::drain_alerts() {
    if (auto current = current_session()) {
        std::vector<lt::alert*> alerts;
        current->pop_alerts(&alerts);
        for (lt::alert* alert : alerts) observe_alert(alert);
    }
}

void TorrentTransport::State::remove(const lt::torrent_handle& handle) {
    remove_all({handle});
}

void TorrentTransport::State::remove_all(const std::vector<lt::torrent_handle>& handles) {
    std::lock_guard lock(control_lock);
    std::set<lt::info_hash_t> pending;
    const auto current = current_session();
    for (const lt::torrent_handle& handle : handles) {
        for (auto it = downloads.begin(); it != downloads.end();) {
            it = it->second == handle ? downloads.erase(it) : std::next(it);
        }
        // A removal asked for before (one that outlasted an earlier wait) is not asked for
        // again: it is done once its alert has come, else it is awaited once more.
        if (removed.erase(handle) > 0) continue;
        if (const auto asked = removing.find(handle); asked != removing.end()) {
            pending.insert(asked->second);
            continue;
        }
        // A torrent the library no longer knows is removed already.
        lt::torrent_status status;
        try {
            if (!handle.is_valid()) continue;
            status = handle.status();
        } catch (const std::exception&) {
            continue;
        }
        payload_downloaded += status.total_payload_download;
        peer_uploaded += status.total_payload_upload;
        statuses.erase(handle);
        if (!current) continue;
        try {
            current->remove_torrent(handle);
        } catch (const std::exception&) {
            continue;  // the library let go of it between the two questions: removed already
        }
        removing.emplace(handle, status.info_hashes);
        pending.insert(status.info_hashes);
    }
    // Every removal is asked for first and then awaited together: libtorrent closes their
    // storage in parallel, so replacing a transport that seeds many files costs one wait.
    const auto deadline = std::chrono::steady_clock::now() + options.close_timeout;
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
        std::vector<lt::alert*> alerts;
        current->pop_alerts(&alerts);
        for (lt::alert* alert : alerts) {
            observe_alert(alert);
            if (auto* done = lt::alert_cast<lt::torrent_removed_alert>(alert)) {
                if (pending.erase(done->info_hashes) > 0) removed.erase(done->handle);
            }
        }
        if (!pending.empty()) current->wait_for_alert(lt::milliseconds(100));
    }
    if (!pending.empty()) throw std::runtime_error("Torrent storage did not close in time");
}

TorrentTransport::TorrentTransport(Options options)
    : state_(std::make_unique<State>(std::move(options))) {}

TorrentTransport::~TorrentTransport() {
    try {
        close();
    } catch (...) {
        // Shutting down: a seed that would not close in time is dropped with the session.
    }
}

const std::string& TorrentTransport::channel() const {
    return state_->channel;
}
const std::string& TorrentTransport::tracker_url() const {
    return state_->tracker_url;
}
void TorrentTransport::set_download_limiter(std::shared_ptr<RateLimiter> limiter) {
    {
        std::lock_guard guard(state_->limit_lock);
        state_->download_limiter = std::move(limiter);
    }
    state_->follow_download_limit();
}

void TorrentTransport::set_sharing_paused(bool paused) {
    // No lock: a session published after this store reads the flag when it is created.
    state_->sharing_paused.store(paused);
    auto current = state_->current_session();
    if (!current) return;
    if (paused) {
        current->pause();
    } else if (!state_->cancelled.load()) {
        current->resume();
    }
}

bool TorrentTransport::sharing_paused() const {
    return state_->sharing_paused.load();
}

void TorrentTransport::State::follow_download_limit() {
    std::int64_t rate = 0;
    {
        std::lock_guard guard(limit_lock);
        rate = download_limiter ? download_limiter->rate() : 0;
        if (rate == applied_download_rate) return;
        applied_download_rate = rate;
    }
    if (auto current = current_session()) {
        lt::settings_pack pack;
        pack.set_int(lt::settings_pack::download_rate_limit,
                     static_cast<int>(std::min<std::int64_t>(rate, INT32_MAX)));
        current->apply_settings(std::move(pack));
    }
}

int TorrentTransport::upload_limit_kib() const {
    return state_->options.upload_limit_kib;
}
bool TorrentTransport::cancelled() const {
    return state_->cancelled.load();
}
bool TorrentTransport::downloads_available() const {
    return state_->downloads_available.load();
}

std::size_t TorrentTransport::seed_count() {
    std::lock_guard lock(state_->control_lock);
    return state_->seeds.size();
}

void TorrentTransport::prepare(const std::pair<std::string, std::string>& context, bool updating) {
    std::lock_guard lock(state_->control_lock);
    state_->check_cancelled();
    if (updating || state_->context != context) {
        reset();
        state_->context = context;
    }
    // An update will fetch or seed files: its session starts now, while the installation is
    // compared with the manifest, rather than on the first file's way to its first byte (with a
    // system's full certificate bundle, starting a session takes tens of milliseconds).
    if (updating) state_->start_session_early();
}

void TorrentTransport::reset() {
    State& s = *state_;
    std::lock_guard lock(s.control_lock);
    s.drop_early_session();
    if (auto current = s.current_session()) {
        current->pause();
        std::vector<lt::torrent_handle> handles;
        for (const auto& [key, handle] : s.seeds) handles.push_back(handle);
        s.remove_all(handles);
        s.seeds.clear();
        std::lock_guard pointer(s.session_pointer_lock);
        s.session.reset();
    }
    s.seeds.clear();
    s.downloads.clear();
    s.statuses.clear();
    s.removing.clear();
    s.removed.clear();
    s.peer_lists.clear();
    s.http_sources.clear();
    s.http_samples.clear();
    {
        std::lock_guard metadata(s.metadata_lock);
        s.metadata.clear();
    }
    s.http_downloaded = 0;
    s.payload_downloaded = 0;
    s.web_seed_downloaded = 0;
    s.peer_uploaded = 0;
    s.tracker_replies = 0;
    s.last_tracker_error.clear();
    s.downloads_available.store(true);
}

void TorrentTransport::cancel() {
    state_->cancelled.store(true);
    if (auto current = state_->current_session()) current->pause();
}

void TorrentTransport::close() {
    cancel();
    reset();
}

namespace {

// The ".p2p-…" folder beside the target in which peers deliver the file. Its name comes from the
// target and the digest, so that a download stopped by the player or a crash finds its pieces
// there next time (the library checks what is on the disk when the torrent is added). It is
// held locked while it lives, so that no other run's sweep takes it for a leftover, and removed
// when the attempt ends, unless kept for the next run.
class StagingFolder {
  public:
    StagingFolder(const fs::path& folder, const ManifestFile& file)
        : path_(folder /
                peer_staging_folder_name(fs::path(file.path).filename().string(), file.sha256)) {
        std::error_code error;
        const auto st = platform::status_of(path_, false, error);
        if (st && st->directory && st->owned_by_current_user) {
            try {
                held_ = platform::FolderLock::try_acquire(path_);
            } catch (const FileSystemError&) {
            }
            if (held_) return;  // ours, and no other run is using it
            // Another run fills it: this one takes a folder of its own, made afresh.
            do {
                path_ = folder / (".p2p-" + random_hex(12));
            } while (!platform::create_private_folder(path_));
            held_ = platform::FolderLock::try_acquire(path_);
            return;
        }
        // Nothing there, or something that is not a folder of ours: it goes.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        make_and_lock();
    }
    ~StagingFolder() {
        held_.reset();
        if (!keep_) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const fs::path& path() const { return path_; }
    void keep() { keep_ = true; }

  private:
    // The user's alone, and refused when someone else made it meanwhile.
    void make_and_lock() {
        platform::ensure_private_folder(path_);
        held_ = platform::FolderLock::try_acquire(path_);
    }
    fs::path path_;
    std::unique_ptr<platform::FolderLock> held_;
    bool keep_ = false;
};

std::int64_t limit_rate(TorrentTransport::State& s) {
    std::lock_guard guard(s.limit_lock);
    return s.download_limiter ? s.download_limiter->rate() : 0;
}

// Peers first, the host as the safety net. A file starts with peers alone; the host's web seed
// joins when no peer is connected, when some piece is on no connected peer, or when the peers
// stay below half of what this player could receive, and leaves again once peers alone give
// that much for a while. The constants are in the README ("Release day").
class WebSeedPolicy {
  public:
    static constexpr double kPeersAloneSeconds = 2.0;
    static constexpr double kSteadySeconds = 2.0;
    static constexpr double kLookSeconds = 0.5;
    // What a player is assumed to be able to receive when it sets no download limit.
    static constexpr std::int64_t kAssumedLinkRate = 4 << 20;

    WebSeedPolicy(std::string url, double now) : url_(std::move(url)), started_(now) {}

    void look(const lt::torrent_handle& handle, const lt::torrent_status& status,
              std::int64_t link_rate, double now) {
        if (url_.empty() || now - last_look_ < kLookSeconds) return;
        last_look_ = now;
        const std::int64_t target = link_rate > 0 ? link_rate : kAssumedLinkRate;
        std::int64_t peer_rate = 0;
        int peers = 0;
        count(handle, status.total_payload_download, peer_rate, peers);
        const bool missing = status.distributed_copies >= 0 && status.distributed_copies < 1.0f;
        if (!on_) {
            if (now - started_ < kPeersAloneSeconds) return;
            const bool slow = peers == 0 || missing || peer_rate < target / 2;
            slow_since_ = slow ? (slow_since_ < 0 ? now : slow_since_) : -1;
            if (slow && (peers == 0 || missing || now - slow_since_ >= kSteadySeconds)) {
                handle.add_url_seed(url_);
                on_ = true;
                fast_since_ = -1;
            }
            return;
        }
        const bool fast = peers > 0 && !missing && peer_rate >= target;
        fast_since_ = fast ? (fast_since_ < 0 ? now : fast_since_) : -1;
        if (fast && now - fast_since_ >= kSteadySeconds) {
            handle.remove_url_seed(url_);
            on_ = false;
            slow_since_ = -1;
        }
    }
    // What the host's web seed delivered to this download, counted once more at its end.
    std::int64_t host_bytes(const lt::torrent_handle& handle, std::int64_t payload_total) {
        if (!url_.empty()) {
            std::int64_t ignored_rate = 0;
            int ignored_peers = 0;
            count(handle, payload_total, ignored_rate, ignored_peers);
        }
        return std::min(host_bytes_, payload_total);
    }

  private:
    // The payload that arrived since the last count is shared out between host and peers by
    // their current rates (a web seed's connection may close before anybody could read its
    // counter); while the host is the only source, it is all the host's.
    void count(const lt::torrent_handle& handle, std::int64_t payload_total,
               std::int64_t& peer_rate, int& peers) {
        std::vector<lt::peer_info> connections;
        handle.get_peer_info(connections);
        std::int64_t web_rate = 0;
        for (const lt::peer_info& peer : connections) {
            if ((peer.connection_type & (lt::peer_info::web_seed | lt::peer_info::http_seed)) !=
                lt::connection_type_t{}) {
                web_rate += peer.payload_down_speed;
            } else {
                peer_rate += peer.payload_down_speed;
                ++peers;
            }
        }
        double share = host_share_;
        if (web_rate + peer_rate > 0) {
            share = static_cast<double>(web_rate) / static_cast<double>(web_rate + peer_rate);
        } else if (on_ && peers == 0) {
            share = 1.0;
        } else if (!on_) {
            share = 0.0;
        }
        const std::int64_t arrived = std::max<std::int64_t>(0, payload_total - counted_);
        host_bytes_ += static_cast<std::int64_t>(static_cast<double>(arrived) * share);
        counted_ = std::max(counted_, payload_total);
        host_share_ = share;
    }

    std::string url_;
    double started_;
    double last_look_ = 0;
    double slow_since_ = -1;
    double fast_since_ = -1;
    bool on_ = false;
    double host_share_ = 0;
    std::int64_t counted_ = 0;
    std::int64_t host_bytes_ = 0;
};

// Hashes a peer download's payload as its finished prefix grows: each piece once the library
// has checked it (and never rewrites it), read back while it is still in the page cache. The
// check at the end then reads only what is left, instead of the whole file a second time, and
// covers exactly the file that is renamed into place (the same inode, held open throughout).
//
// The library checks a piece from its write buffer and may report it before the write reaches
// the file, so a piece is read only once it has been reported for a while; and a prefix that
// was read too early anyway is caught at the end, where the whole file is read once more before
// it is called wrong.
class PrefixHasher {
  public:
    static constexpr double kSettleSeconds = 0.1;

    PrefixHasher(fs::path payload, std::int64_t piece_length, int pieces, std::int64_t size)
        : payload_(std::move(payload)),
          piece_length_(piece_length),
          pieces_(pieces),
          size_(size),
          buffer_(static_cast<std::size_t>(std::min<std::int64_t>(piece_length, 4 << 20))) {}
    PrefixHasher(const PrefixHasher&) = delete;
    PrefixHasher& operator=(const PrefixHasher&) = delete;

    // `have`: the pieces the library reported with the status it was asked for anyway, so that
    // following the download costs no extra question to its busy network thread.
    void advance(const lt::typed_bitfield<lt::piece_index_t>& have, double now) {
        int reported = std::max(next_, reported_.empty() ? 0 : reported_.back().second);
        while (reported < pieces_ && reported < have.size() &&
               have.get_bit(lt::piece_index_t{reported})) {
            ++reported;
        }
        if (reported_.empty() || reported > reported_.back().second) {
            reported_.emplace_back(now, reported);
        }
        int settled = next_;
        while (!reported_.empty() && now - reported_.front().first >= kSettleSeconds) {
            settled = std::max(settled, reported_.front().second);
            reported_.pop_front();
        }
        if (settled <= next_ || broken_ || (!file_.is_open() && !open())) return;
        const std::int64_t end =
            std::min<std::int64_t>(size_, static_cast<std::int64_t>(settled) * piece_length_);
        if (hash_to(end)) next_ = settled;
    }

    bool matches(std::int64_t size, const std::string& digest) {
        if (broken_ || (!file_.is_open() && !open())) return file_matches(payload_, size, digest);
        std::error_code error;
        const auto named = platform::status_of(payload_, false, error);
        std::optional<platform::FileStatus> held;
        try {
            held = file_.status();
        } catch (const FileSystemError&) {
        }
        if (!held || !named || !named->regular || held->device != named->device ||
            held->identity != named->identity || held->size != size || size != size_) {
            return false;
        }
        if (!hash_to(size_)) return file_matches(payload_, size, digest);
        return sha_.hex_digest() == digest || file_matches(payload_, size, digest);
    }

  private:
    bool open() {
        std::error_code error;
        // Not there yet: the library creates it with its first piece.
        if (auto opened = platform::File::try_open(payload_, {}, error)) file_ = std::move(*opened);
        return file_.is_open();
    }
    bool hash_to(std::int64_t end) {
        while (hashed_ < end) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(end - hashed_, static_cast<std::int64_t>(buffer_.size())));
            std::size_t got = 0;
            try {
                got = file_.read_at(buffer_.data(), want, hashed_);
            } catch (const FileSystemError&) {
            }
            if (got == 0) {
                broken_ = true;
                return false;
            }
            sha_.update(buffer_.data(), got);
            hashed_ += static_cast<std::int64_t>(got);
        }
        return true;
    }

    fs::path payload_;
    std::int64_t piece_length_;
    int pieces_;
    std::int64_t size_;
    std::vector<char> buffer_;
    platform::File file_;
    int next_ = 0;                                 // pieces hashed
    std::deque<std::pair<double, int>> reported_;  // when the reported prefix reached a length
    std::int64_t hashed_ = 0;
    bool broken_ = false;
    Sha256 sha_;
};

// Pieces are asked for in order until this many connected peers are downloading too. Taking
// from seeds (the studio's seeder, the host, players that have the release), the order costs
// nothing, and the payload is then hashed as it arrives. Among players that download together,
// each player's pieces are useful to the others only if they differ, so the library's
// rarest-first order takes over for good and the rest is hashed at the end.
constexpr int kInOrderDownloaders = 2;

// The library may still be releasing the payload just after removal: where that holds a move
// up (Windows), it is tried again for a while.
void move_payload(const fs::path& payload, const fs::path& target) {
    platform::replace_file(payload, target, std::chrono::milliseconds(2000));
}

}  // namespace

bool TorrentTransport::download(const ManifestFile& file, const fs::path& target,
                                const ProgressCallback& progress, const std::string& cdn_url,
                                const KeptCallback& kept) {
    State& s = *state_;
    s.check_cancelled();
    if (!s.downloads_available.load()) return false;
    try {
        // A session not running yet starts while the metadata is fetched: each takes a few
        // milliseconds of the time to the first payload byte. A running one costs no thread.
        // (A future from std::async waits for its task when dropped, so a refused admission
        // still leaves no task behind.)
        std::future<void> session_started;
        if (!s.current_session()) {
            session_started = std::async(std::launch::async, [&s] { s.ensure_session(); });
        }
        const std::shared_ptr<lt::torrent_info> info = s.admit(file);
        if (session_started.valid()) session_started.get();
        StagingFolder staging(target.parent_path(), file);
        const lt::torrent_handle handle = s.add(info, staging.path(), false);
        {
            std::lock_guard lock(s.control_lock);
            s.downloads[file.path] = handle;
        }
        const fs::path payload = staging.path() / info->files().file_path(lt::file_index_t{0});
        PrefixHasher hasher(payload, info->piece_length(), info->num_pieces(), info->total_size());
        WebSeedPolicy host(cdn_url.empty() ? std::string() : https_url(cdn_url),
                           monotonic_seconds());
        std::int64_t payload_total = 0;
        try {
            double last_progress = monotonic_seconds();
            std::int64_t last_done = 0;
            std::int64_t counted = 0;  // payload already counted against the download limit
            bool in_order = true;
            for (;;) {
                s.check_cancelled();
                s.follow_download_limit();
                const lt::torrent_status status = handle.status(lt::torrent_handle::query_pieces);
                {
                    std::lock_guard guard(s.limit_lock);
                    if (s.download_limiter && status.total_payload_download > counted) {
                        s.download_limiter->record(status.total_payload_download - counted);
                    }
                }
                counted = std::max(counted, status.total_payload_download);
                payload_total = status.total_payload_download;
                if (status.errc) throw std::runtime_error(status.errc.message());
                // Pieces found on disk (an earlier run's, checked again) are progress that did
                // not arrive: said first, so that nobody takes them for speed.
                if (kept) {
                    kept(std::max<std::int64_t>(0,
                                                status.total_done - status.total_payload_download));
                }
                if (progress) progress(file.path, status.total_done, file.size);
                hasher.advance(status.pieces, monotonic_seconds());
                if (in_order && status.num_peers - status.num_seeds >= kInOrderDownloaders) {
                    handle.unset_flags(lt::torrent_flags::sequential_download);
                    in_order = false;
                }
                if (status.is_seeding) break;
                const double now = monotonic_seconds();
                host.look(handle, status, limit_rate(s), now);
                if (status.total_done > last_done) {
                    last_done = status.total_done;
                    last_progress = now;
                }
                if (now - last_progress > s.options.stall_timeout) {
                    throw std::runtime_error("No torrent progress; using HTTP");
                }
                // Often enough that a finished payload waits at most a few milliseconds for its
                // verification; each look is one short question to the library.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } catch (const P2PCancelled&) {
            // Stopped, not failed: the pieces received wait for the next run.
            staging.keep();
            s.remove(handle);
            throw;
        } catch (...) {
            s.remove(handle);
            throw;
        }
        {
            const std::int64_t from_host = host.host_bytes(handle, payload_total);
            std::lock_guard lock(s.control_lock);
            s.web_seed_downloaded += from_host;
        }
        s.remove(handle);
        if (!hasher.matches(file.size, file.sha256)) {
            throw std::runtime_error("Torrent payload SHA256 mismatch");
        }
        move_payload(payload, target);
        return true;
    } catch (const P2PCancelled&) {
        throw;
    } catch (const std::exception& error) {
        // Closing the transport under a running download invalidates its torrent: that is the
        // cancellation, not a failure of peers.
        s.check_cancelled();
        s.downloads_available.store(false);
        // The underlying failure stays attached as the nested cause.
        std::throw_with_nested(std::runtime_error(std::string("P2P unavailable: ") + error.what()));
    }
}

void TorrentTransport::seed(const ManifestFile& file, const fs::path& target) {
    State& s = *state_;
    std::lock_guard lock(s.control_lock);
    const auto key = std::make_pair(target.string(), file.sha256);
    if (s.seeds.contains(key)) return;
    std::shared_ptr<lt::torrent_info> info = s.admit(file);
    // The torrent's payload is the installed file, whatever name the torrent gives it.
    info->rename_file(lt::file_index_t{0}, target.filename().string());
    s.seeds[key] = s.add(info, target.parent_path(), true);
}

void TorrentTransport::unseed(const ManifestFile& file, const fs::path& target) {
    State& s = *state_;
    std::lock_guard lock(s.control_lock);
    const auto found = s.seeds.find(std::make_pair(target.string(), file.sha256));
    if (found == s.seeds.end()) return;
    const lt::torrent_handle handle = found->second;
    s.seeds.erase(found);
    s.remove(handle);
}

}  // namespace kestrane
