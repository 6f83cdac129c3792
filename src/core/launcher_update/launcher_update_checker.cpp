#include "launcher_update/launcher_update_checker.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/sha256.h"
#include "base/text_util.h"
#include "launcher_update/semver.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/verified_file.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// The temporary "{file}.{random}.part" beside the cache path, removed on every way out.
class TemporaryDownload {
  public:
    TemporaryDownload(const fs::path& folder, const std::string& file)
        : temp_(platform::TempFile::create(folder, file + ".", ".part")) {}

    const fs::path& path() const { return temp_.path(); }
    // Writes and hashes the bytes at once, so the verification never reads them back.
    void write(std::string_view data) {
        temp_.file().write_at(data.data(), data.size(), written_);
        hash_.update(data);
        written_ += static_cast<std::int64_t>(data.size());
    }
    // Whether the file holds exactly what was written, of the artifact's size and digest.
    bool verify(const LauncherArtifact& artifact) {
        try {
            if (temp_.file().status().size != written_) return false;
        } catch (const FileSystemError&) {
            return false;
        }
        if (artifact.size != 0 && written_ != artifact.size) return false;
        return hash_.hex_digest() == ascii_lower(artifact.sha256);
    }
    void close() { temp_.file().close(); }
    // Renamed into place: nothing is left to remove.
    void installed() { temp_.keep(); }

  private:
    platform::TempFile temp_;
    Sha256 hash_;
    std::int64_t written_ = 0;
};

}  // namespace

LauncherUpdateChecker::LauncherUpdateChecker(HttpClient* http_client,
                                             std::function<bool()> cancelled,
                                             std::shared_ptr<ReleaseVerifier> release_verifier)
    : http_client_(http_client != nullptr ? *http_client : default_http_client()),
      cancelled_(std::move(cancelled)),
      release_verifier_(std::move(release_verifier)) {}

void LauncherUpdateChecker::check_cancelled() const {
    if (cancelled_ && cancelled_()) throw LauncherUpdateCancelled();
}

HttpOptions LauncherUpdateChecker::request_options(std::chrono::seconds timeout) const {
    HttpOptions options;
    options.connect_timeout = timeout;
    options.read_timeout = timeout;
    options.follow_redirects = true;
    options.chunk_size = kChunkBytes;
    options.poll = [this] { check_cancelled(); };
    return options;
}

HttpOptions LauncherUpdateChecker::document_request() const {
    HttpOptions options = request_options(std::chrono::seconds(30));
    options.deadline = document_deadline;
    return options;
}

LauncherUpdateManifest LauncherUpdateChecker::fetch_manifest(const std::string& manifest_url) {
    check_cancelled();
    stale_refusal_.reset();
    auto fetch_document = [&] {
        HttpResponse response;
        try {
            response = http_client_.get(manifest_url, document_request());
        } catch (const HttpError& error) {
            throw_naming_download(error, url_without_query(manifest_url));
        }
        raise_for_status(response, manifest_url);
        check_cancelled();
        return std::move(response.body);
    };
    if (!release_verifier_) {
        return LauncherUpdateManifest::from_dict(parse_outside_json(fetch_document()));
    }
    // The launcher builds the manifest offers are code this launcher will open: the manifest
    // is believed only under the studio's signature. A publisher of old wrote the manifest and
    // its signature one after the other: a pair caught between the two is asked for again.
    for (int attempt = 1;; ++attempt) {
        try {
            const ReleaseVerifier::Verified verified = release_verifier_->verify(
                http_client_, document_request(), kLauncherReleaseType, "", manifest_url,
                fetch_document, std::string(kLauncherManifestName));
            LauncherUpdateManifest manifest =
                LauncherUpdateManifest::from_dict(parse_outside_json(verified.document));
            release_verifier_->commit(verified, manifest.version, "", verified.document);
            return manifest;
        } catch (const StaleReleaseError& error) {
            if (error.kind() == StaleReleaseError::Kind::mixed && attempt < 2) continue;
            const auto remembered = release_verifier_->remembered(kLauncherReleaseType, "", "");
            if (!remembered) throw;
            stale_refusal_ = error.what();
            stale_notice = error.kind() == StaleReleaseError::Kind::older
                               ? "The update server offered an older launcher release than " +
                                     remembered->release + "; the launcher is up to date."
                               : "The update server offered a launcher release whose signature "
                                 "and manifest do not match; the launcher is up to date.";
            return LauncherUpdateManifest::from_dict(parse_outside_json(remembered->manifest));
        }
    }
}

std::optional<LauncherUpdate> LauncherUpdateChecker::check(
    const std::string& manifest_url, const std::string& current_version,
    const std::optional<std::string>& os_name, const std::optional<std::string>& arch) {
    stale_notice.reset();
    LauncherUpdateManifest manifest = fetch_manifest(manifest_url);
    if (!is_newer_version(manifest.version, current_version)) return std::nullopt;
    // A stale answer never leads to a download, even of a build the launcher verified before.
    if (stale_refusal_) {
        stale_notice.reset();
        throw SignatureError(*stale_refusal_);
    }
    LauncherArtifact artifact = select_artifact(manifest, os_name.value_or(current_os_name()),
                                                arch.value_or(current_arch()), debian_package);
    return LauncherUpdate{std::move(manifest), std::move(artifact), current_version};
}

fs::path LauncherUpdateChecker::download_artifact(const LauncherArtifact& artifact,
                                                  const fs::path& target_dir,
                                                  const LauncherDownloadProgress& progress) {
    check_cancelled();
    const fs::path cache_path = launcher_artifact_cache_path(artifact, target_dir);
    try {
        if (target_dir.has_parent_path()) fs::create_directories(target_dir.parent_path());
    } catch (const fs::filesystem_error& error) {
        throw FileSystemError(error);
    }
    ensure_private_folder(target_dir);
    ensure_private_folder(cache_path.parent_path());
    if (verify_artifact_file(cache_path, artifact)) return cache_path;

    TemporaryDownload temporary(cache_path.parent_path(), artifact.file);
    std::int64_t total = artifact.size;
    std::int64_t done = 0;
    try {
        http_client_.get_stream(
            artifact.url, request_options(std::chrono::seconds(60)),
            [&](const HttpResponseHead& head) {
                raise_for_status(head, artifact.url);
                if (const auto length = head.headers.get("Content-Length")) {
                    std::int64_t value = 0;
                    const auto [end, error] =
                        std::from_chars(length->data(), length->data() + length->size(), value);
                    if (error != std::errc() || end != length->data() + length->size() ||
                        value < 0) {
                        throw std::runtime_error("Invalid Content-Length: " + *length);
                    }
                    total = value;
                }
            },
            [&](std::string_view chunk) {
                check_cancelled();
                if (chunk.empty()) return;
                // Never more than the build's size (or, when the manifest leaves it open, than the
                // server announced): a server must not be able to fill the disk.
                const std::int64_t limit = artifact.size != 0 ? artifact.size : total;
                if (limit > 0 && done + static_cast<std::int64_t>(chunk.size()) > limit) {
                    throw VerificationError("Hash mismatch for launcher update artifact " +
                                            artifact.file);
                }
                temporary.write(chunk);
                done += static_cast<std::int64_t>(chunk.size());
                if (progress) progress(artifact.file, done, total);
            });
    } catch (const HttpError& error) {
        throw_naming_download(error, artifact.file);
    }
    check_cancelled();
    const bool verified = temporary.verify(artifact);
    temporary.close();
    if (!verified) {
        throw VerificationError("Hash mismatch for launcher update artifact " + artifact.file);
    }
    try {
        platform::replace_file(temporary.path(), cache_path);
        temporary.installed();
    } catch (const FileSystemError& error) {
        // A copy in use that is already right serves as well.
        const bool refused = error.code() == std::errc::permission_denied ||
                             error.code() == std::errc::operation_not_permitted;
        if (refused && verify_artifact_file(cache_path, artifact)) return cache_path;
        throw;
    }
    // A package is handed to the installer, never run itself.
    if (!is_debian_package(artifact)) ensure_openable(cache_path);
    return cache_path;
}

std::optional<LauncherUpdateDownload> LauncherUpdateChecker::check_and_download(
    const std::string& manifest_url, const std::string& current_version, const fs::path& target_dir,
    const LauncherDownloadProgress& progress) {
    std::optional<LauncherUpdate> update = check(manifest_url, current_version);
    if (!update) return std::nullopt;
    fs::path path = download_artifact(update->artifact, target_dir, progress);
    return LauncherUpdateDownload{std::move(*update), std::move(path)};
}

fs::path launcher_update_download_dir() {
    // Not the shared temporary folder: whoever made "kestrane-launcher" there first would
    // block every other user's self-update for good.
    return platform::private_cache_dir() / "kestrane-launcher" / "updates";
}

fs::path private_launcher_update_download_dir() {
    const fs::path dir = launcher_update_download_dir();
    std::error_code error;
    fs::create_directories(dir.parent_path().parent_path(), error);
    if (error) throw FileSystemError(error, dir.parent_path().parent_path());
    ensure_private_folder(dir.parent_path());
    ensure_private_folder(dir);
    return dir;
}

void ensure_private_folder(const fs::path& path) {
    platform::ensure_private_folder(path);
}

fs::path launcher_artifact_cache_path(const LauncherArtifact& artifact,
                                      const fs::path& target_dir) {
    const std::string name = safe_file_name(artifact.file);
    return target_dir / ascii_lower(artifact.sha256).substr(0, 16) / name;
}

std::string safe_file_name(const std::string& file_name) {
    const bool safe =
        !file_name.empty() && file_name.find('/') == std::string::npos &&
        file_name.find('\\') == std::string::npos && file_name != "." && file_name != ".." &&
        fs::path(file_name).filename() == fs::path(file_name) &&
        // "C:name" names a file in another drive's current folder on Windows.
        !(platform::current_system() == platform::System::windows && file_name.size() >= 2 &&
          std::isalpha(static_cast<unsigned char>(file_name[0])) && file_name[1] == ':');
    if (!safe) throw std::runtime_error("Unsafe launcher artifact file name: " + file_name);
    return file_name;
}

bool verify_artifact_file(const fs::path& path, const LauncherArtifact& artifact) {
    try {
        return verify_artifact_open_file(open_regular_file(path), artifact);
    } catch (const std::exception&) {
        return false;
    }
}

bool verify_artifact_open_file(const platform::File& file, const LauncherArtifact& artifact) {
    try {
        const platform::FileStatus status = file.status();
        if (!status.regular) return false;
        if (artifact.size != 0 && status.size != artifact.size) return false;
        return sha256_of(file) == ascii_lower(artifact.sha256);
    } catch (const std::exception&) {
        return false;
    }
}

void ensure_openable(const fs::path& path) {
    platform::make_executable(path);
}

std::vector<std::string> independent_process_environment() {
    return current_environment();
}

ProcessSpec artifact_open_command(const fs::path& path, HostSystem system) {
    ProcessSpec command;
    switch (system) {
        case HostSystem::windows:
            if (ascii_lower(path.extension().string()) == ".msi") {
                command.program = "msiexec.exe";
                command.args = {"/i", path.string()};
            } else {
                command.program = path.string();
            }
            command.working_dir = path.parent_path();
            break;
        case HostSystem::macos:
            command.program = "open";
            command.args = {path.string()};
            break;
        case HostSystem::linux_or_other:
            if (ascii_lower(path.extension().string()) == ".deb") {
                command.program = "xdg-open";
                command.args = {path.string()};
                break;
            }
            command.program = path.string();
            command.working_dir = path.parent_path();
            break;
    }
    return command;
}

void open_launcher_update_artifact(const fs::path& path, const LauncherArtifact& artifact) {
    const HostSystem system = platform::current_system();
    // Run as a path, never looked up in PATH: a bare name would otherwise find another program.
    const fs::path absolute = fs::absolute(path);
    ProcessSpec command = artifact_open_command(absolute, system);
    command.environment = independent_process_environment();
    // Checked again through the file held open until it has started: whatever replaced the
    // file since it was downloaded, only the verified bytes can start.
    platform::VerifiedFile file(absolute);
    if (!file.owned_by_current_user()) {
        throw std::runtime_error("Launcher update artifact " + absolute.string() +
                                 " belongs to another user");
    }
    if (!file.is_regular() || !verify_artifact_open_file(file.file(), artifact)) {
        throw VerificationError("Hash mismatch for launcher update artifact " + artifact.file);
    }
    if (system == HostSystem::windows) {
        // The installer is about to replace this running launcher's file, which Windows only
        // allows once the running file has moved aside.
        platform::make_running_program_replaceable(platform::current_program());
    }
    // A package is read by the installer, never run: it keeps its mode, and the installer
    // opens it by its path in this user's private update folder.
    if (command.program != absolute.string()) {
        start_independent_process(command);
        return;
    }
    file.make_executable();
    command.verified = &file;
    start_independent_process(command);
}

}  // namespace kestrane
