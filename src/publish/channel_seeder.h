#pragma once

// The studio's seeder for one channel: it seeds every file of the channel's published release
// that travels as a torrent, notices a newly published release within one look (the root
// manifest changed) and seeds its files, and keeps seeding the files of the release it replaced
// for a while, since launchers that began before the new release may still be fetching them.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "p2p/torrent_transport.h"
#include "patcher/manifest.h"

namespace kestrane {

struct SeederOptions {
    // The site folder; empty: the channel is read over HTTPS from `origin` (a bucket behind a
    // cache) and each release's files are fetched into `files`, verified, and seeded there.
    std::filesystem::path site;
    std::filesystem::path files;
    std::string origin;
    std::string channel = "dev";
    int upload_limit_kib = 102400;
    // How long the files of a replaced release stay seeded.
    std::chrono::seconds keep_previous{15 * 60};
    // Template for the transport; channel, host and limit come from the fields above.
    TorrentTransport::Options transport;
};

class ChannelSeeder {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ChannelSeeder(SeederOptions options);

    // Looks at the channel's root manifest and brings the seeds in line with it; retires the
    // files of replaced releases whose time is up. Returns what changed, a line each, for the
    // maintainer.
    std::vector<std::string> refresh(Clock::time_point now = Clock::now());

    // Files seeded now, of the current release and of replaced ones still kept.
    std::size_t seeding() const { return seeded_.size(); }
    const std::string& release() const { return release_; }
    TorrentTransport& transport() { return transport_; }

  private:
    struct Seeded {
        ManifestFile file;
        std::filesystem::path path;
        std::string release;
        std::optional<Clock::time_point> retire_at;
    };
    // The files of the published release, found through its root manifest.
    std::vector<std::pair<ManifestFile, std::filesystem::path>> published_files(
        const std::string& root_text, std::string& release) const;
    // The same, over HTTPS: the release's files fetched into their own folder.
    std::vector<std::pair<ManifestFile, std::filesystem::path>> fetched_files(
        const std::string& root_text, std::string& release) const;
    std::optional<std::string> read_root() const;

    SeederOptions options_;
    TorrentTransport transport_;
    // By content and name: a torrent's info-hash depends on both.
    std::map<std::string, Seeded> seeded_;
    std::string root_digest_;
    std::string release_;
    bool said_nothing_published_ = false;
};

}  // namespace kestrane
