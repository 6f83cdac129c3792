#pragma once

// The records of a game release: one platform manifest and its files.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrane {

// A manifest that does not describe a release this launcher can install.
class ManifestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A binary patch that turns the file with digest `from` into the manifest's file.
struct FilePatch {
    std::string from;  // SHA-256 of the installed file it applies to
    std::string url;
    std::int64_t size = 0;
    std::string sha256;  // of the patch itself
};

struct ManifestFile {
    std::string path;  // relative to the install folder, exactly as the manifest writes it
    std::int64_t size = 0;
    std::string sha256;
    std::optional<std::string> url;
    nlohmann::json torrent;  // null when the manifest has no torrent entry for the file
    // From the manifest's "patches" map: patches from earlier releases of this file.
    std::vector<FilePatch> patches;
    // Set by planning: the patch that fits the installed file, when one does.
    std::optional<FilePatch> patch_to_use;

    // Only a present entry makes the engine try peers or seed the file.
    bool has_torrent() const;
};

struct Manifest {
    std::string version = "0";
    std::optional<std::string> base_url;
    std::vector<ManifestFile> files;
    std::optional<std::string> release_version;
    std::optional<std::string> git_hash;
    std::optional<std::string> channel;
    std::optional<std::string> platform;
    bool available = true;
    std::optional<std::string> executable;
    // Set when the server's signed answer was stale (an older release than this launcher
    // accepted, or a signature beside other manifests) and this is the newest release it
    // accepted instead: `stale_notice` for the player, `stale_refusal` the refusal that stands
    // unless the installation is exactly this release.
    std::optional<std::string> stale_notice;
    std::optional<std::string> stale_refusal;

    // Reads a platform manifest object. Throws ManifestError when "files" is not an array
    // of file objects with exactly the known keys.
    static Manifest from_dict(const nlohmann::json& data);
};

}  // namespace kestrane
