#pragma once

// Finds, downloads and verifies a newer launcher build, and opens it in place of this one.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_client.h"
#include "launcher_update/launcher_manifest.h"
#include "process.h"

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
                                   std::function<bool()> cancelled = {});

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

  private:
    void check_cancelled() const;
    HttpOptions request_options(std::chrono::seconds timeout) const;

    HttpClient& http_client_;
    std::function<bool()> cancelled_;
};

// "{temporary folder}/kestrane-launcher/updates".
std::filesystem::path launcher_update_download_dir();
// target_dir / first 16 digits of the artifact's sha256 / safe file name.
std::filesystem::path launcher_artifact_cache_path(const LauncherArtifact& artifact,
                                                   const std::filesystem::path& target_dir);
// Returns the name when it is a plain file name; else "Unsafe launcher artifact file name: …".
std::string safe_file_name(const std::string& file_name);
// Size (unless 0) and SHA-256 match; any file-system error gives false.
bool verify_artifact_file(const std::filesystem::path& path, const LauncherArtifact& artifact);
// Adds execute permission for everybody (not on Windows).
void ensure_openable(const std::filesystem::path& path);
// The environment for the opened build: a plain copy of this process's (the launcher is not
// packed with a tool that needs a variable for independent instances).
std::vector<std::string> independent_process_environment();

enum class HostSystem { windows, macos, linux_or_other };
// How a verified build is opened on each system: Windows runs ".msi" (any letter case) through
// "msiexec.exe /i" and anything else directly, in the file's folder; macOS hands it to "open";
// elsewhere the file itself runs in its own folder.
ProcessSpec artifact_open_command(const std::filesystem::path& path, HostSystem system);
// Starts the build as an independent process and does not wait for it.
void open_launcher_update_artifact(const std::filesystem::path& path);

}  // namespace kestrane
