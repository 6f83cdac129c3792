#pragma once

// Torrents made at test time with libtorrent, and a small HTTPS tracker that answers announces
// with compact peer lists, on the loopback fixture server.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "p2p/torrent_transport.h"
#include "support/https_fixture.h"

namespace libtorrent {
struct entry;
}

namespace kestrane::testing {

// Session settings that keep every packet on loopback.
SessionSettings loopback_session_settings();

// A bencoded torrent for the file at `path`: private, v1, announcing to `tracker`.
// `edit` may change the torrent dictionary before it is encoded.
std::string make_torrent(const std::filesystem::path& path, const std::string& tracker,
                         const std::function<void(libtorrent::entry&)>& edit = {});
// Options of libtorrent's own torrent maker.
std::string make_torrent_v2_only(const std::filesystem::path& path, const std::string& tracker);
std::string make_torrent_in_folder(const std::filesystem::path& folder, const std::string& tracker);

class Tracker {
  public:
    // Serves announces at "/api/patcher/{channel}/announce".
    Tracker(HttpsServer& server, const std::string& channel = "dev");
    std::string url() const { return url_; }
    std::size_t announces() const;
    // Also lists each announcing peer back to itself, as some trackers do.
    std::atomic<bool> lists_announcer{false};

  private:
    std::string url_;
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::pair<std::string, int>>> swarms_;
    std::size_t announces_ = 0;
};

}  // namespace kestrane::testing
