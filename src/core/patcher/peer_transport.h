#pragma once

// What the update engine needs from the peer-to-peer transport. The torrent transport
// implements it; the engine holds one only when sharing is on.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "patcher/callbacks.h"
#include "patcher/manifest.h"

namespace kestrane {

// The folder in which peers deliver one file of one release, beside the target: named after the
// target and its digest, so that a stopped download finds its pieces again.
std::string peer_staging_folder_name(const std::string& target_name, const std::string& sha256);

// The bytes of a file's progress that were already on this disk (pieces an earlier run
// received), said before the progress that includes them.
using KeptCallback = std::function<void(std::int64_t bytes)>;

class PeerTransport {
  public:
    virtual ~PeerTransport() = default;

    // Tries to deliver the file's payload to `staging_path` from peers and the web seed at
    // `cdn_url`. True: the payload is there (the engine verifies it again). False: peer attempts
    // are suspended. Throws P2PCancelled on cancellation, anything else when the attempt failed.
    virtual bool download(const ManifestFile& file, const std::filesystem::path& staging_path,
                          const ProgressCallback& progress, const std::string& cdn_url,
                          const KeptCallback& kept = {}) = 0;
    // Offers an installed, current file to other players.
    virtual void seed(const ManifestFile& file, const std::filesystem::path& target) = 0;

    // Statistics of HTTP transfers.
    virtual void start_http(const std::string& path, const std::string& url) = 0;
    virtual void record_http(const std::string& path, std::int64_t size) = 0;
    virtual void finish_http(const std::string& path) = 0;
};

}  // namespace kestrane
