// Patcher: construction, cancellation, manifest fetching and release resolution.
#include <algorithm>
#include <filesystem>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/text_util.h"
#include "net/url_util.h"
#include "patcher/patcher.h"

namespace kestrane {

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps both the path as given and its resolved form with links followed, and passes a failure of
// either step on as FileSystemError.
Patcher::Patcher(fs::path install_dir, PatcherOptions options)
    : install_dir_(std::move(install_dir)), options_(std::move(options)) {
    try {
        // The folder must exist before the next step, because fs::canonical fails on a path that
        // does not.
        fs::create_directories(install_dir_);
        resolved_install_dir_ = fs::canonical(install_dir_);
    } catch (const fs::filesystem_error& error) {
        throw FileSystemError(error);
    }
}

// The client in the options is a plain pointer that this class does not own, so it must live at
// least as long as the Patcher uses it.
HttpClient& Patcher::http() const {
    return options_.http_client != nullptr ? *options_.http_client : default_http_client();
}

void Patcher::notify(const UpdateEvent& event) const {
    if (!options_.observer) return;
    // The lock is held while the observer runs, which keeps events from parallel transfers apart.
    // The observer must therefore not cause another event of this Patcher from inside its call:
    // the mutex is not recursive.
    std::lock_guard lock(observer_mutex_);
    options_.observer(event);
}

void Patcher::say(UpdatePhase phase, const std::string& path, std::string text) const {
    // notify makes the same test, but asking here spares building an event that nobody receives.
    if (!options_.observer) return;
    UpdateEvent event;
    event.phase = phase;
    event.path = path;
    event.text = std::move(text);
    notify(event);
}

void Patcher::_check_cancelled() {
    // Either source is enough: the internal stop flag, or the caller's query, which may be unset
    // and is then not called.
    if (_download_stop.load() || (options_.cancelled && options_.cancelled())) {
        throw P2PCancelled("Game update cancelled");
    }
}

HttpOptions Patcher::manifest_request() const {
    HttpOptions request;
    request.connect_timeout = std::chrono::seconds(30);
    request.read_timeout = std::chrono::seconds(30);
    request.follow_redirects = true;
    request.deadline = options_.document_deadline;
    // A stalled server must not hold a cancelled job for the whole time-out.
    request.poll = [this] {
        if (options_.cancelled && options_.cancelled()) throw P2PCancelled("Game update cancelled");
    };
    return request;
}

// Returns the bytes unparsed, since the signature check needs them exactly as they came. Transport
// errors are passed on with the address stripped of its query.
std::string Patcher::fetch_body(const std::string& url) {
    HttpResponse response;
    try {
        response = http().get(url, manifest_request());
    } catch (const HttpError& error) {
        throw_naming_download(error, url_without_query(url));
    }
    raise_for_status(response, url);
    return std::move(response.body);
}

// The kind of the result is left open: _fetch_json insists on an object, and Manifest::from_dict
// makes that check itself.
json Patcher::fetch_json_body(const std::string& url) {
    return parse_outside_json(fetch_body(url));
}

namespace {

// The scheme as a URL parser reads it, or nothing for a URL without one ("host:8443/x", which
// a client would fetch over plain HTTP). Every such address counts as plain HTTP.
std::optional<std::string> scheme_of(std::string_view url) {
    const std::optional<UrlParts> parts = parse_url(trim(url));
    if (!parts || parts->scheme.empty()) return std::nullopt;
    return parts->scheme;
}

// Digests from a plain-HTTP document or files over plain HTTP would let anyone on the path
// decide what is installed: inside a release published over HTTPS, every address is HTTPS.
void refuse_downgrade(const std::string& root_manifest_url, const std::string& url) {
    // The rule binds only releases whose root address is HTTPS; for another root the function
    // returns without looking at `url`.
    if (scheme_of(root_manifest_url) != "https") return;
    // An address without a scheme gives an empty optional, which is unequal to "https", so it is
    // refused just like plain HTTP.
    if (scheme_of(url) != "https") {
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

// Only fetches and parses. Availability, platform and HTTPS checks are left to the caller, as
// fetch_platform_manifest does them.
Manifest Patcher::fetch_manifest(const std::string& url) {
    return Manifest::from_dict(fetch_json_body(url));
}

Manifest Patcher::fetch_platform_manifest(const std::string& root_manifest_url,
                                          const std::string& platform) {
    if (options_.release_verifier) return fetch_verified_manifest(root_manifest_url, platform);
    const json root = _fetch_json(root_manifest_url);
    // A root that lists files is itself the platform manifest, so no second request is made and
    // its "platforms" map is not read.
    if (root.contains("files")) {
        Manifest manifest = Manifest::from_dict(root);
        manifest.release_version = _root_release_version(root);
        _validate_manifest_available(manifest, platform);
        refuse_downgrade(root_manifest_url, manifest);
        return manifest;
    }
    const std::string release_version = _root_release_version(root);
    const std::string url = _platform_manifest_url(root_manifest_url, root, platform);
    // The address is checked before it is fetched, and the addresses inside the fetched manifest
    // afterwards.
    refuse_downgrade(root_manifest_url, url);
    Manifest manifest = fetch_manifest(url);
    refuse_downgrade(root_manifest_url, manifest);
    // The root's version replaces whatever the platform manifest says about itself, so the release
    // is named by the document that selected it.
    manifest.release_version = release_version;
    _validate_manifest_available(manifest, platform);
    return manifest;
}

// Follows the same two shapes of root manifest as the unsigned path, but works on the document the
// verifier hands back and keeps the platform manifest's raw text, which check_document and commit
// both take.
Manifest Patcher::fetch_verified_manifest(const std::string& root_manifest_url,
                                          const std::string& platform) {
    ReleaseVerifier& verifier = *options_.release_verifier;
    // A publisher of old wrote the manifest and its signature one after the other, and a
    // pair caught between the two is asked for once more. An envelope that carries the root
    // manifest cannot be caught so.
    for (int attempt = 1;; ++attempt) {
        try {
            const ReleaseVerifier::Verified verified = verifier.verify(
                http(), manifest_request(), kGameReleaseType, options_.channel, root_manifest_url,
                [&] { return fetch_body(root_manifest_url); }, std::string(kRootManifestName));
            // Parses the verified document rather than fetching the root again, so what is read is
            // what was verified.
            const json root = parse_outside_json(verified.document);
            if (!root.is_object()) {
                throw ManifestError("Manifest at " + root_manifest_url + " is not a JSON object");
            }
            Manifest manifest;
            std::string platform_text;
            if (root.contains("files")) {
                platform_text = verified.document;
                manifest = Manifest::from_dict(root);
                manifest.release_version = _root_release_version(root);
                _validate_manifest_available(manifest, platform);
            } else {
                const std::string release_version = _root_release_version(root);
                const std::string url = _platform_manifest_url(root_manifest_url, root, platform);
                refuse_downgrade(root_manifest_url, url);
                platform_text = fetch_body(url);
                // The platform manifest belongs to the signed release, not to another one.
                verifier.check_document(verified, url, platform_text,
                                        "The platform manifest " + url_without_query(url));
                manifest = Manifest::from_dict(parse_outside_json(platform_text));
                manifest.release_version = release_version;
                _validate_manifest_available(manifest, platform);
            }
            refuse_downgrade(root_manifest_url, manifest);
            const std::string release = manifest.release_version.value_or(manifest.version);
            // Commit comes after the availability, platform and address checks, so a release that
            // one of them refuses never gets this far.
            verifier.commit(verified, release, platform, platform_text);
            say(UpdatePhase::signature, {}, ReleaseVerifier::describe(verified, release));
            return manifest;
        } catch (const StaleReleaseError& error) {
            // A mixed pair on attempt 1 starts the whole round again, root manifest included. A
            // mixed pair on attempt 2, or an older release on either, goes to the remembered
            // release. Other exceptions, ManifestError among them, leave at once without a retry.
            if (error.kind() == StaleReleaseError::Kind::mixed && attempt < 2) continue;
            return remembered_release(platform, root_manifest_url, error);
        }
    }
}

Manifest Patcher::remembered_release(const std::string& platform,
                                     const std::string& root_manifest_url,
                                     const StaleReleaseError& refusal) {
    const auto remembered =
        options_.release_verifier->remembered(kGameReleaseType, options_.channel, platform);
    if (!remembered) throw refusal;
    // The remembered text passes through the same parsing, availability and address checks as a
    // fresh manifest, so it can still be refused with ManifestError.
    Manifest manifest = Manifest::from_dict(parse_outside_json(remembered->manifest));
    manifest.release_version = remembered->release;
    _validate_manifest_available(manifest, platform);
    refuse_downgrade(root_manifest_url, manifest);
    manifest.stale_notice =
        refusal.kind() == StaleReleaseError::Kind::older
            ? "The update server offered an older release than " + remembered->release +
                  "; your game is up to date."
            : "The update server offered a release whose signature and manifests do not match; "
              "your game is up to date at " +
                  remembered->release + ".";
    // The refusal's message travels with the manifest instead of being thrown, because only a
    // caller that has compared the installation can tell whether it must stand.
    manifest.stale_refusal = refusal.what();
    say(UpdatePhase::status, {}, *manifest.stale_notice);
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
    // An explicit "available" decides alone. Without it, naming a location is enough: an entry
    // with just a "path" counts as available.
    const bool is_available = available != entry->end()
                                  ? json_truthy(*available)
                                  : (json_truthy(manifest_url) || json_truthy(path));
    if (!is_available) {
        throw ManifestError("Platform " + platform +
                            " is marked unavailable in the distribution manifest");
    }
    const bool use_manifest_url = json_truthy(manifest_url);
    // A truthy manifestUrl wins over path even when it turns out to be unusable; the code does not
    // fall back to path then. The kind is tested before get_ref, which throws on a value that is
    // not a string.
    const json& location = use_manifest_url ? manifest_url : path;
    if (!location.is_string() || trim_view(location.get_ref<const std::string&>()).empty()) {
        throw ManifestError("Platform " + platform + " does not provide a manifest URL");
    }
    const std::string target = trim(location.get_ref<const std::string&>());
    // manifestUrl is returned as written, apart from trimming, and not resolved against anything,
    // so it has to be a full address. Only "path" may be relative.
    if (use_manifest_url) return target;
    const auto base = root.find("baseUrl");
    if (base != root.end() && base->is_string() &&
        !trim_view(base->get_ref<const std::string&>()).empty()) {
        // Exactly one slash must end the base, or resolving would replace its last segment. With a
        // base ending in /game and the path win/m.json the result ends in /game/win/m.json;
        // without the slash it would be /win/m.json.
        const std::string base_text =
            std::string(rstrip_slashes(trim_view(base->get_ref<const std::string&>()))) + "/";
        return resolve_reference(base_text, target);
    }
    // Without a usable baseUrl the path is taken from beside the root manifest: /rel/root.json and
    // win/m.json give /rel/win/m.json.
    return resolve_reference(root_manifest_url, target);
}

std::string Patcher::_root_release_version(const json& root) {
    for (const char* key : {"releaseVersion", "latestVersion", "version"}) {
        const auto value = root.find(key);
        // A missing or falsy value passes the search on to the next key, so with no
        // releaseVersion, latestVersion is used even where version is present too.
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
    // A manifest that names no platform, or an empty one, fits every client. Otherwise the names
    // must match exactly, letter case included.
    if (manifest.platform && !manifest.platform->empty() && *manifest.platform != platform) {
        throw ManifestError("Manifest platform " + *manifest.platform +
                            " does not match this client platform " + platform);
    }
}

// The file's own url wins, and an empty one counts as absent. The result is not checked for its
// scheme here; refuse_downgrade has done that when the manifest was fetched.
std::string Patcher::_resolve_url(const Manifest& manifest, const ManifestFile& file) {
    if (file.url && !file.url->empty()) return *file.url;
    if (manifest.base_url && !manifest.base_url->empty()) {
        std::string path = file.path;
        // Backslashes must become slashes before encoding, since they do not separate segments in
        // a URL: data\a.pak under a base ending in /game/ gives /game/data/a.pak. Only the copy
        // changes, as file.path stays the key that the manifest uses.
        std::replace(path.begin(), path.end(), '\\', '/');
        return std::string(rstrip_slashes(*manifest.base_url)) + "/" + percent_encode_path(path);
    }
    throw ManifestError("File has no URL and manifest.baseUrl not provided");
}

}  // namespace kestrane
