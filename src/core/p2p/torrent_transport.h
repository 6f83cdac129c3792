#pragma once

// Game files from other players over private single-file BitTorrent torrents, with the file's
// own HTTPS URL as a web seed, and seeding of every current file within the upload limit. The
// manifest's size and SHA-256 stay the only authority; any doubt sends the file over HTTP.
// libtorrent stays behind this header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "net/http_client.h"
#include "net/rate_limiter.h"
#include "patcher/peer_transport.h"

namespace kestrane {

inline constexpr std::size_t MAX_METADATA_BYTES = 4194304;

// The channel's announce URL on the distribution server ("dev" and "prod").
std::map<std::string, std::string> TRACKER_URLS(const std::string& distribution_host);
// "https://{host}/api/patcher/{channel}/torrents/"
std::string torrent_metadata_prefix(const std::string& distribution_host,
                                    const std::string& channel);

// The value when it is an HTTPS URL with a host and without user information.
std::string https_url(const std::string& value);
// The value when it is HTTPS and lies under the channel's metadata prefix.
std::string torrent_metadata_url(const std::string& value, const std::string& channel,
                                 const std::string& distribution_host);
// A regular file of exactly this size and SHA-256.
bool file_matches(const std::filesystem::path& path, std::int64_t size, const std::string& digest);

// One source of a transfer, as the window lists it.
struct TransferSource {
    std::string source;    // "CDN" or "Peer"
    std::string endpoint;  // host name, "host:port" or "[v6]:port"
    std::string client;
    std::int64_t received = 0;
    std::int64_t rate = 0;  // bytes per second
};

struct TransferSnapshot {
    bool available = true;
    std::string channel;
    int seeds = 0;
    int checking = 0;
    int errors = 0;
    int downloads = 0;
    int peer_connections = 0;
    int cdn_connections = 0;
    std::vector<TransferSource> sources;
    std::int64_t downloaded = 0;
    // Of `downloaded`, what came from the distribution host (HTTPS and web seeds); the rest
    // came from other players.
    std::int64_t host_downloaded = 0;
    std::int64_t uploaded = 0;
    std::int64_t download_rate = 0;
    std::int64_t cdn_rate = 0;
    std::int64_t peer_rate = 0;
    std::int64_t upload_rate = 0;
    std::int64_t tracker_replies = 0;
    std::string last_tracker_error;
};

// "[addr]:port" for IPv6 addresses, "addr:port" otherwise.
std::string peer_endpoint(const std::string& address, int port);
// UTF-8 with bad bytes replaced, white space runs folded, trimmed, at most 80 characters;
// "unknown client" when nothing is left.
std::string clean_client_name(const std::string& raw);

// libtorrent setting name to value, overriding the transport's defaults one by one.
using SessionSettingValue = std::variant<bool, int, std::string>;
using SessionSettings = std::map<std::string, SessionSettingValue>;

// The transport's own session settings before Options::session_settings override them: the
// player's settings, or, with `loopback_only` (development builds), a session that listens on
// 127.0.0.1, asks no router to open ports, and accepts the local distribution's tracker.
SessionSettings transport_default_settings(bool loopback_only);

class TorrentTransport final : public PeerTransport {
  public:
    struct Options {
        int upload_limit_kib = 1024;
        double stall_timeout = 15.0;  // seconds without progress
        std::string channel = "dev";
        SessionSettings session_settings;
        // "host[:port]" of the distribution server; absent: the build setting.
        std::optional<std::string> distribution_host;
        HttpClient* http_client = nullptr;  // absent: the process-wide client
        // Longest wait for removed torrents to close their storage.
        std::chrono::milliseconds close_timeout{10000};
    };

    // Fails with "Unknown P2P channel: {channel}". Starts nothing.
    explicit TorrentTransport(Options options);
    TorrentTransport() : TorrentTransport(Options{}) {}
    ~TorrentTransport() override;
    TorrentTransport(const TorrentTransport&) = delete;
    TorrentTransport& operator=(const TorrentTransport&) = delete;

    // The player's download limit: the session takes its rate (following changes while a
    // download runs), and what peers deliver is counted against it, so that the HTTPS transfers
    // beside them leave room for it. Absent: no limit.
    void set_download_limiter(std::shared_ptr<RateLimiter> limiter);

    // Stops every upload and download while the player's game runs, and takes them up again
    // afterwards; the seeds stay listed, so nothing is checked again.
    void set_sharing_paused(bool paused);
    bool sharing_paused() const;

    const std::string& channel() const;
    const std::string& tracker_url() const;
    int upload_limit_kib() const;

    // Before each check or update: resets when updating or when the context (install folder,
    // root manifest URL) changed.
    void prepare(const std::pair<std::string, std::string>& context, bool updating = false);

    bool download(const ManifestFile& file, const std::filesystem::path& target,
                  const ProgressCallback& progress, const std::string& cdn_url,
                  const KeptCallback& kept = {}) override;
    void seed(const ManifestFile& file, const std::filesystem::path& target) override;
    // Stops seeding that file (nothing when it is not seeded), waiting for its removal.
    void unseed(const ManifestFile& file, const std::filesystem::path& target);
    void start_http(const std::string& path, const std::string& url) override;
    void record_http(const std::string& path, std::int64_t size) override;
    void finish_http(const std::string& path) override;

    // The transfer figures as the library last reported them; never waits, neither for the
    // transport's lock (nothing when another thread holds it: the caller keeps its last
    // display) nor for the library's network thread. Figures are at most one report old:
    // each report asks for the next. `with_sources` also gathers the peer and web-seed
    // connections, which only a display of them needs.
    std::optional<TransferSnapshot> snapshot(bool with_sources = true);

    void reset();
    // Stops every transfer from any thread without waiting for the transport's lock.
    void cancel();
    void close();
    bool cancelled() const;
    bool downloads_available() const;

    // The number of seeding torrents (for tests and diagnostics).
    std::size_t seed_count();

    struct State;

  private:
    friend struct TorrentTransportTestAccess;
    std::unique_ptr<State> state_;
};

}  // namespace kestrane
