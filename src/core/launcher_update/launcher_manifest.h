#pragma once

// The launcher update manifest: the newest launcher version and its builds (artifacts) per
// operating system and architecture, and the choice of the build for the running system.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrane {

// A launcher update manifest that breaks the format; the message names the first fault found.
class LauncherManifestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct LauncherArtifact {
    std::string os;
    std::string arch;
    std::string url;
    std::string file;
    std::int64_t size = 0;  // 0: no size given, the size test is off
    std::string sha256;     // 64 lowercase hexadecimal digits
    std::string kind = "portable";
    bool primary = false;
};

struct LauncherUpdateManifest {
    std::string version;
    std::string tag;
    std::string generated_at;
    std::vector<LauncherArtifact> artifacts;
    std::optional<std::string> minimum_supported_version;
    std::optional<std::string> release_notes_url;

    static LauncherUpdateManifest from_dict(const nlohmann::json& data);
};

struct LauncherUpdate {
    LauncherUpdateManifest manifest;
    LauncherArtifact artifact;
    std::string current_version;
};

std::string current_os_name();  // "windows", "macos" or "linux"
std::string current_arch();     // "x64", "arm64", "unknown" or the machine name in lower case
// Maps a machine name as the system reports it ("AMD64", "aarch64", ...) to the names above.
std::string normalize_arch(const std::string& reported);

// A Debian package build (its file name ends in ".deb", any letter case). Such builds are listed
// as installers, so that launchers that know nothing of them still read the manifest.
bool is_debian_package(const LauncherArtifact& artifact);

// For exactly this system: primary first, then the first installer, then the first candidate.
// A launcher installed from the Debian package takes a .deb build first (a primary one before
// the others) and otherwise what any launcher takes; other launchers never take a .deb build.
LauncherArtifact select_artifact(const LauncherUpdateManifest& manifest, const std::string& os_name,
                                 const std::string& arch, bool debian_package = false);

}  // namespace kestrane
