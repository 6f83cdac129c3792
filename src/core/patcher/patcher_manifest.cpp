// Patcher: construction, cancellation, manifest fetching and release resolution.
#include <algorithm>
#include <filesystem>

#include "file_util.h"
#include "json_util.h"
#include "patcher/patcher.h"
#include "text_util.h"
#include "url_util.h"

namespace kestrane {

namespace fs = std::filesystem;
using nlohmann::json;

Patcher::Patcher(fs::path install_dir, PatcherOptions options)
    : install_dir_(std::move(install_dir)), options_(std::move(options)) {
    try {
        fs::create_directories(install_dir_);
        resolved_install_dir_ = fs::canonical(install_dir_);
    } catch (const fs::filesystem_error& error) {
        throw FileSystemError(error);
    }
}

HttpClient& Patcher::http() const {
    return options_.http_client != nullptr ? *options_.http_client : default_http_client();
}

void Patcher::status(const std::string& text) const {
    if (options_.status_cb) options_.status_cb(text);
}

void Patcher::_check_cancelled() {
    if (_download_stop.load() || (options_.cancelled && options_.cancelled())) {
        throw P2PCancelled("Game update cancelled");
    }
}

json Patcher::fetch_json_body(const std::string& url) {
    HttpOptions request;
    request.connect_timeout = std::chrono::seconds(30);
    request.read_timeout = std::chrono::seconds(30);
    request.follow_redirects = true;
    // A stalled server must not hold a cancelled job for the whole time-out.
    request.poll = [this] {
        if (options_.cancelled && options_.cancelled()) throw P2PCancelled("Game update cancelled");
    };
    HttpResponse response;
    try {
        response = http().get(url, request);
    } catch (const HttpError& error) {
        throw_naming_download(error, url_without_query(url));
    }
    raise_for_status(response, url);
    return parse_outside_json(response.body);
}

namespace {

bool is_plain_http(std::string_view url) {
    const std::string_view text = trim_view(url);
    return text.size() >= 5 && ascii_lower(text.substr(0, 5)) == "http:";
}

// Digests from a plain-HTTP document or files over plain HTTP would let anyone on the path
// decide what is installed: a release published over HTTPS stays on HTTPS.
void refuse_downgrade(const std::string& root_manifest_url, const std::string& url) {
    if (!is_plain_http(root_manifest_url) && is_plain_http(url)) {
        throw ManifestError("Refusing plain HTTP address in an HTTPS release: " +
                            url_without_query(url));
    }
}

void refuse_downgrade(const std::string& root_manifest_url, const Manifest& manifest) {
    if (manifest.base_url) refuse_downgrade(root_manifest_url, *manifest.base_url);
    for (const ManifestFile& file : manifest.files) {
        if (file.url) refuse_downgrade(root_manifest_url, *file.url);
    }
}

}  // namespace

json Patcher::_fetch_json(const std::string& url) {
    json data = fetch_json_body(url);
    if (!data.is_object()) throw ManifestError("Manifest at " + url + " is not a JSON object");
    return data;
}

Manifest Patcher::fetch_manifest(const std::string& url) {
    return Manifest::from_dict(fetch_json_body(url));
}

Manifest Patcher::fetch_platform_manifest(const std::string& root_manifest_url,
                                          const std::string& platform) {
    const json root = _fetch_json(root_manifest_url);
    if (root.contains("files")) {
        Manifest manifest = Manifest::from_dict(root);
        manifest.release_version = _root_release_version(root);
        _validate_manifest_available(manifest, platform);
        refuse_downgrade(root_manifest_url, manifest);
        return manifest;
    }
    const std::string release_version = _root_release_version(root);
    const std::string url = _platform_manifest_url(root_manifest_url, root, platform);
    refuse_downgrade(root_manifest_url, url);
    Manifest manifest = fetch_manifest(url);
    refuse_downgrade(root_manifest_url, manifest);
    manifest.release_version = release_version;
    _validate_manifest_available(manifest, platform);
    return manifest;
}

std::string Patcher::_platform_manifest_url(const std::string& root_manifest_url, const json& root,
                                            const std::string& platform) {
    const auto platforms = root.find("platforms");
    if (platforms == root.end() || !platforms->is_object()) {
        throw ManifestError("Root manifest does not contain a platforms map");
    }
    const auto entry = platforms->find(platform);
    if (entry == platforms->end() || !entry->is_object() || entry->empty()) {
        throw ManifestError("Platform " + platform +
                            " is not available in the distribution manifest");
    }
    const json manifest_url = entry->value("manifestUrl", json());
    const json path = entry->value("path", json());
    const auto available = entry->find("available");
    const bool is_available = available != entry->end()
                                  ? json_truthy(*available)
                                  : (json_truthy(manifest_url) || json_truthy(path));
    if (!is_available) {
        throw ManifestError("Platform " + platform +
                            " is marked unavailable in the distribution manifest");
    }
    const bool use_manifest_url = json_truthy(manifest_url);
    const json& location = use_manifest_url ? manifest_url : path;
    if (!location.is_string() || trim_view(location.get_ref<const std::string&>()).empty()) {
        throw ManifestError("Platform " + platform + " does not provide a manifest URL");
    }
    const std::string target = trim(location.get_ref<const std::string&>());
    if (use_manifest_url) return target;
    const auto base = root.find("baseUrl");
    if (base != root.end() && base->is_string() &&
        !trim_view(base->get_ref<const std::string&>()).empty()) {
        const std::string base_text =
            std::string(rstrip_slashes(trim_view(base->get_ref<const std::string&>()))) + "/";
        return resolve_reference(base_text, target);
    }
    return resolve_reference(root_manifest_url, target);
}

std::string Patcher::_root_release_version(const json& root) {
    for (const char* key : {"releaseVersion", "latestVersion", "version"}) {
        const auto value = root.find(key);
        if (value == root.end() || !json_truthy(*value)) continue;
        if (value->is_string() && !trim_view(value->get_ref<const std::string&>()).empty()) {
            return trim(value->get_ref<const std::string&>());
        }
        break;  // the first present value decides, even when it is unusable
    }
    throw ManifestError("Root manifest does not provide releaseVersion");
}

void Patcher::_validate_manifest_available(const Manifest& manifest, const std::string& platform) {
    if (!manifest.available) {
        throw ManifestError("Platform " + platform + " is marked unavailable");
    }
    if (manifest.platform && !manifest.platform->empty() && *manifest.platform != platform) {
        throw ManifestError("Manifest platform " + *manifest.platform +
                            " does not match this client platform " + platform);
    }
}

std::string Patcher::_resolve_url(const Manifest& manifest, const ManifestFile& file) {
    if (file.url && !file.url->empty()) return *file.url;
    if (manifest.base_url && !manifest.base_url->empty()) {
        std::string path = file.path;
        std::replace(path.begin(), path.end(), '\\', '/');
        return std::string(rstrip_slashes(*manifest.base_url)) + "/" + percent_encode_path(path);
    }
    throw ManifestError("File has no URL and manifest.baseUrl not provided");
}

}  // namespace kestrane
