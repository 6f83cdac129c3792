#pragma once

// Finds, downloads and verifies a newer launcher build, and opens it in place of this one.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_settings.h"
#include "game/child_process.h"
#include "launcher_update/launcher_manifest.h"
#include "net/http_client.h"
#include "platform/file.h"
#include "platform/system.h"
#include "signing/release_verifier.h"

namespace kestrane {

class LauncherUpdateCancelled : public std::runtime_error {
  public:
    LauncherUpdateCancelled() : std::runtime_error("Launcher update cancelled") {}
};

struct LauncherUpdateDownload {
    LauncherUpdate update;
    std::filesystem::path path;
};

// (artifact file name, bytes done, bytes total); total 0 means unknown.
using LauncherDownloadProgress =
    std::function<void(const std::string& file, std::int64_t done, std::int64_t total)>;

class LauncherUpdateChecker {
  public:
    static constexpr std::size_t kChunkBytes = 262144;

    // `http_client` absent: the process-wide HTTPS client.
    explicit LauncherUpdateChecker(HttpClient* http_client = nullptr,
                                   std::function<bool()> cancelled = {},
                                   std::shared_ptr<ReleaseVerifier> release_verifier = {});

    LauncherUpdateManifest fetch_manifest(const std::string& manifest_url);
    // Nothing when the manifest's version is not newer than `current_version`.
    std::optional<LauncherUpdate> check(const std::string& manifest_url,
                                        const std::string& current_version,
                                        const std::optional<std::string>& os_name = std::nullopt,
                                        const std::optional<std::string>& arch = std::nullopt);
    // The path of the verified build in its cache folder below `target_dir`.
    std::filesystem::path download_artifact(const LauncherArtifact& artifact,
                                            const std::filesystem::path& target_dir,
                                            const LauncherDownloadProgress& progress = {});
    std::optional<LauncherUpdateDownload> check_and_download(
        const std::string& manifest_url, const std::string& current_version,
        const std::filesystem::path& target_dir, const LauncherDownloadProgress& progress = {});

    // Installed from the Debian package: .deb builds are taken first (see select_artifact).
    bool debian_package = build::kDebPackage;
    // The whole-transfer limit of the launcher manifest and its signature file.
    std::chrono::milliseconds document_deadline = kDocumentDeadline;
    // After check(): what the player is told when the server's signed answer was stale but
    // this launcher is not older than the newest launcher release it accepted.
    std::optional<std::string> stale_notice;

  private:
    void check_cancelled() const;
    HttpOptions request_options(std::chrono::seconds timeout) const;
    HttpOptions document_request() const;
    // The refusal a stale answer made, when fetch_manifest() returned the remembered manifest.
    std::optional<std::string> stale_refusal_;

    HttpClient& http_client_;
    std::function<bool()> cancelled_;
    // Absent in a launcher built without a trust root.
    std::shared_ptr<ReleaseVerifier> release_verifier_;
};

// "{the user's cache folder}/kestrane-launcher/updates": $XDG_CACHE_HOME or ~/.cache (on
// Windows, the user's own temporary folder).
std::filesystem::path launcher_update_download_dir();
// launcher_update_download_dir(), with it and "kestrane-launcher" made private first (see
// ensure_private_folder).
std::filesystem::path private_launcher_update_download_dir();
// Creates the folder with mode 0700 when it is missing. Throws "Launcher update folder {path}
// belongs to another user or can be changed by others" unless it is a real folder (not a link)
// owned by this user that no one else may write to.
void ensure_private_folder(const std::filesystem::path& path);
// target_dir / first 16 digits of the artifact's sha256 / safe file name.
std::filesystem::path launcher_artifact_cache_path(const LauncherArtifact& artifact,
                                                   const std::filesystem::path& target_dir);
// Returns the name when it is a plain file name; else "Unsafe launcher artifact file name: …".
std::string safe_file_name(const std::string& file_name);
// Size (unless 0) and SHA-256 match; any file-system error gives false.
bool verify_artifact_file(const std::filesystem::path& path, const LauncherArtifact& artifact);
// Adds execute permission for everybody (not on Windows).
void ensure_openable(const std::filesystem::path& path);
// SHA-256 and size of what an open file holds, read from its start.
bool verify_artifact_open_file(const platform::File& file, const LauncherArtifact& artifact);
// The environment for the opened build: a plain copy of this process's (the launcher is not
// packed with a tool that needs a variable for independent instances).
std::vector<std::string> independent_process_environment();

using HostSystem = platform::System;
// How a verified build is opened on each system: Windows runs ".msi" (any letter case) through
// "msiexec.exe /i" and anything else directly, in the file's folder; macOS hands it to "open";
// elsewhere a Debian package goes to the desktop's package installer ("xdg-open", which opens
// the handler of .deb files: GNOME Software, Discover, gdebi) and any other file runs itself
// in its own folder.
ProcessSpec artifact_open_command(const std::filesystem::path& path, HostSystem system);
// Opens the build once more, checks through that descriptor that it is this user's regular file
// with the artifact's size and SHA-256, and starts exactly that file as an independent process
// without waiting for it. A build that no longer verifies is refused with "Hash mismatch for
// launcher update artifact {file}" and nothing starts.
void open_launcher_update_artifact(const std::filesystem::path& path,
                                   const LauncherArtifact& artifact);

}  // namespace kestrane
