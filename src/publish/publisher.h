#pragma once

// Publishing for maintainers: a game release of one platform into a static site folder that an
// HTTPS server serves as the distribution server, and the launcher manifest for given builds.
// Everything new is in place before the manifest that names it is renamed over the old one, and
// earlier releases stay, so a launcher half-way through the previous release still finds its
// files. Failures throw PublishError with a message for the maintainer and leave the published
// site as it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "publish/publish_error.h"
#include "publish/release_signing.h"
#include "publish/site_layout.h"
#include "publish/site_verification.h"

namespace kestrane {

struct ReleaseOptions {
    std::filesystem::path source;  // one platform's game files
    std::filesystem::path site;    // the folder the HTTPS server serves
    std::string origin;            // "https://host[:port]" of that server
    std::string channel = "dev";
    std::string platform = "linux";
    std::string version;
    std::optional<std::string> executable;  // relative path that gets the execute bit
    // Files of at least this many bytes also travel as private torrents; absent: none do.
    std::optional<std::int64_t> torrent_threshold;
    // Changed files of at least this many bytes (and below 2 GiB) get binary patches from the
    // same path in each of the last `patch_history` releases of the channel still in the site;
    // a patch is kept when it is smaller than half the file. Absent: no patches.
    std::optional<std::int64_t> patch_threshold = std::int64_t{1} << 20;
    int patch_history = 2;
    int patch_level = 3;  // zstd's compression level
    // Runs after a file was copied and hashed, before it is checked for changes (tests).
    std::function<void(const std::filesystem::path&)> after_hash;
    // A site not all in its folder (a bucket's working copy) brings the file at this path
    // inside it into the folder when it holds one: earlier releases' files that patches start
    // from, and patches already made. False when the site has none.
    std::function<bool(const std::string& relative)> fetch;
    // Signed releases: the game-release keys that sign it; none, and it goes unsigned.
    SigningOptions signing;
    // Set ("YYYY-MM-DDTHH:MM:SSZ"): the release is published ahead as the channel's upcoming
    // release, named beside the current one until it goes live (see schedule.h).
    std::optional<std::string> live_at;
};

struct PublishedRelease {
    std::string root_manifest_url;
    std::size_t files = 0;
    std::size_t torrents = 0;
    std::size_t patches = 0;         // made for this release
    std::size_t reused_patches = 0;  // listed, made for an earlier one
    std::vector<std::string> info_hashes;
    std::optional<std::string> warning;  // for the maintainer (an expiry close at hand)
};

PublishedRelease publish_release(const ReleaseOptions& options);

struct LauncherBuild {
    std::string os;
    std::string arch;
    std::filesystem::path file;
    bool installer = false;  // an installer (Windows' setup program), not the launcher itself
};

struct LauncherOptions {
    std::filesystem::path site;
    std::string origin;
    std::string version;
    std::vector<LauncherBuild> builds;
    SigningOptions signing;  // the launcher-release keys; none: unsigned
};

struct NewsOptions {
    std::filesystem::path site;
    std::string channel = "dev";
    std::string title;
    std::string date;  // YYYY-MM-DD
    std::string link;  // an HTTPS address
    std::size_t keep = 10;
    // Set: remove the items with this link instead of adding one.
    std::optional<std::string> remove_link;
};

// Puts an item at the top of the channel's news feed (keeping the newest `keep`), by an atomic
// replace. Refuses a title with control characters or over 160 bytes, a date that is not
// YYYY-MM-DD, and a link that is not a plain HTTPS address. With `remove_link`, removes the
// items with that link instead, and refuses when there is none.
void publish_news(const NewsOptions& options);

// Copies the builds to "{site}/launcher/{version}/" and writes the launcher manifest.
std::string publish_launcher(const LauncherOptions& options);

}  // namespace kestrane
