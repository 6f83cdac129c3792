// Renewing a signed release, and checking a whole site as a launcher would.

#include "publish/site_verification.h"

#include <nlohmann/json.hpp>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/sha256.h"
#include "base/text_util.h"
#include "launcher_update/launcher_update_checker.h"
#include "net/site_layout.h"
#include "patcher/patcher.h"
#include "platform/folders.h"
#include "publish/publish_checks.h"
#include "publish/publish_error.h"
#include "publish/site_layout.h"
#include "signing/release_verifier.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// Serves a site's files for origin URLs, as the HTTPS server in front of it would.
class SiteClient final : public HttpClient {
  public:
    SiteClient(fs::path site, std::string origin)
        : site_(std::move(site)), origin_(std::move(origin)) {}

    HttpResponseHead get_stream(const std::string& url, const HttpOptions&,
                                const HeadHandler& on_head, const ChunkHandler& on_chunk) override {
        HttpResponseHead head;
        head.final_url = url;
        std::optional<std::string> body;
        // The slash belongs to the prefix: without it, a longer host name that merely begins with
        // the origin's text would match too.
        if (url.rfind(origin_ + "/", 0) == 0) {
            const fs::path relative = fs::path(url.substr(origin_.size() + 1)).lexically_normal();
            if (!relative.empty() && *relative.begin() != "..") body = read_file(site_ / relative);
        }
        // A URL outside the origin and a file the site lacks both answer 404 instead of throwing,
        // so the calling code takes the same path as with a real server.
        head.status = body ? 200 : 404;
        if (on_head) on_head(head);
        if (body && on_chunk) on_chunk(*body);
        return head;
    }
    HttpResponse post(const std::string& url, std::string_view, std::string_view,
                      const HttpOptions&) override {
        throw HttpError("A site check makes no POST requests", 0, url);
    }

  private:
    fs::path site_;
    std::string origin_;
};

// A scratch folder for a launcher's record of accepted releases, gone with the check.
class TempStateFile {
  public:
    TempStateFile()
        : folder_(platform::TempFolder::create(platform::temp_dir(), "kestrane-verify-")) {}
    fs::path path() const { return folder_.path() / "signed-releases.json"; }

  private:
    platform::TempFolder folder_;
};

std::vector<std::string> published_channels(const fs::path& site) {
    std::vector<std::string> channels;
    for (const char* channel : {"dev", "prod"}) {
        // A channel counts as published when its root manifest exists, signed or not. The launcher
        // is not listed here; verify_site adds it.
        if (fs::exists(root_manifest_path(site, channel))) channels.emplace_back(channel);
    }
    return channels;
}

// "https://host[:port]" of a URL.
std::string origin_of(const std::string& url) {
    const auto scheme = url.find("://");
    // Without a scheme the result is empty, which callers read as "no origin", for instance for a
    // relative URL.
    if (scheme == std::string::npos) return {};
    // The search starts behind "://", whose own slashes would otherwise end the origin at
    // "https:". With no path, find_first_of gives npos and substr keeps the whole URL.
    const auto path = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, path);
}

// The origin a published manifest names its documents under (all of a site's URLs share it).
std::string published_origin(const fs::path& site, const std::string& channel) {
    const fs::path manifest =
        channel == "launcher" ? launcher_manifest_path(site) : root_manifest_path(site, channel);
    // A missing or malformed manifest ends as an empty origin, not an error; the callers decide
    // what that means.
    const auto data = parse_outside_json_or_discarded(read_file(manifest).value_or(""));
    if (!data.is_object()) return {};
    std::vector<std::string> urls;
    // baseUrl is collected first, so when it has a scheme it decides the origin ahead of the URLs
    // in the lists.
    if (const auto base = data.find("baseUrl"); base != data.end() && base->is_string()) {
        urls.push_back(base->get<std::string>());
    }
    for (const char* list : {"platforms", "artifacts"}) {
        const auto items = data.find(list);
        // is_structured accepts an object as well as an array, and the loop below visits the
        // values of either, so entries keyed by name and plain lists are read alike.
        if (items == data.end() || !items->is_structured()) continue;
        for (const auto& item : *items) {
            for (const char* key : {"manifestUrl", "url"}) {
                if (item.is_object() && item.contains(key) && item[key].is_string()) {
                    urls.push_back(item[key].get<std::string>());
                }
            }
        }
    }
    // Relative URLs give an empty origin and are skipped; the first absolute one settles the
    // answer.
    for (const std::string& url : urls) {
        if (std::string origin = origin_of(url); !origin.empty()) return origin;
    }
    return {};
}

// The platforms a root manifest names, or for a single-level root (its files listed in it
// directly) the one it is meant for.
std::vector<std::string> root_platforms(std::string_view text, const std::string& what) {
    const auto root = parse_outside_json_or_discarded(text);
    if (!root.is_object()) throw PublishError(what + " is not a JSON object");
    std::vector<std::string> platforms;
    // The presence of "files" alone marks a single-level root. Its platform falls back to "linux"
    // when the field is absent, not a string or empty.
    if (root.contains("files")) {
        const auto platform = root.find("platform");
        platforms.push_back(platform != root.end() && platform->is_string() &&
                                    !platform->get<std::string>().empty()
                                ? platform->get<std::string>()
                                : "linux");
        return platforms;
    }
    const auto map = root.find("platforms");
    // An empty list has to be refused here: the loop in verify_channel would run zero times and
    // the channel would pass with nothing checked.
    if (map == root.end() || !map->is_object() || map->empty()) {
        throw PublishError(what + " names no platforms (and lists no files)");
    }
    for (const auto& [platform, entry] : map->items()) platforms.push_back(platform);
    return platforms;
}

// The document a published signature file carries, if it carries one.
std::optional<std::string> carried_document(const fs::path& document) {
    const auto text = read_file(signature_path(document));
    if (!text) return std::nullopt;
    try {
        // The envelope is only parsed, not verified, so the text returned here is no proof of
        // anything until the release verifier has accepted the same signature.
        return parse_envelope(*text).document;
    } catch (const SignatureError&) {
        return std::nullopt;  // the launcher's own check says what is wrong with it
    }
}

// A signed manifest served beside a signature that carries another: launchers of today read
// the carried one, but older launchers and tools read the file.
void require_served_document(const fs::path& site, const fs::path& document,
                             const std::optional<std::string>& carried, const std::string& what) {
    // The comparison is between optionals, byte for byte: a document missing from the site differs
    // from a carried one and is refused too. When nothing is carried there is nothing to compare.
    if (carried && read_file(document) != carried) {
        throw PublishError(what + " " + document.lexically_relative(site).generic_string() +
                           " is not the one its signature carries; launchers that read it alone "
                           "would take another release");
    }
}

// One channel checked as a launcher pinning `pinned` checks it: "{channel} {platform}: …" lines.
// With `check_files`, every file the manifests pin is compared with the site's.
std::vector<std::string> verify_channel(const fs::path& site, const std::string& origin,
                                        const std::string& pinned, const std::string& channel,
                                        bool check_files, const SiteFetch& fetch = nullptr) {
    SiteClient client(site, origin);
    // The bytes the site serves at an address of its origin.
    const auto served = [&](const std::string& url) -> std::optional<std::string> {
        if (url.rfind(origin + "/", 0) != 0) return std::nullopt;
        const std::string relative = url.substr(origin.size() + 1);
        if (fetch && !fetch(relative)) return std::nullopt;
        return read_file(site / relative);
    };
    TempStateFile state;
    VerifierSettings settings{pinned, origin, state.path(), {}};
    auto verifier = std::make_shared<ReleaseVerifier>(settings);
    std::vector<std::string> said;
    if (channel == "launcher") {
        LauncherUpdateChecker checker(&client, {}, verifier);
        const LauncherUpdateManifest manifest =
            checker.fetch_manifest(site::url(origin, site::launcher_manifest()));
        // The builds the signed manifest pins are the builds the site serves.
        if (check_files) {
            for (const LauncherArtifact& artifact : manifest.artifacts) {
                const auto body = served(artifact.url);
                if (!body ||
                    (artifact.size != 0 &&
                     static_cast<std::int64_t>(body->size()) != artifact.size) ||
                    sha256_hex(*body) != ascii_lower(artifact.sha256)) {
                    throw PublishError("The launcher build " + artifact.file + " (" + artifact.os +
                                       " " + artifact.arch +
                                       ") is missing from the site or differs from its manifest");
                }
            }
        }
        const fs::path document = launcher_manifest_path(site);
        require_served_document(site, document, carried_document(document),
                                "The launcher manifest");
        const std::size_t builds = manifest.artifacts.size();
        said.push_back("launcher " + manifest.version + ": signed launcher manifest verified" +
                       (check_files ? ", " + std::to_string(builds) +
                                          (builds == 1 ? " build matches." : " builds match.")
                                    : "."));
        return said;
    }
    const std::string root_url = site::url(origin, site::root_manifest(channel));
    const fs::path root_file = root_manifest_path(site, channel);
    const std::string what = "The " + channel + " root manifest";
    const std::optional<std::string> carried = carried_document(root_file);
    const std::string root_text = carried.value_or(read_file(root_file).value_or(""));
    for (const std::string& platform : root_platforms(root_text, what)) {
        std::vector<std::string> statuses;
        PatcherOptions options;
        options.http_client = &client;
        options.release_verifier = verifier;
        options.channel = channel;
        options.observer = log_lines([&](const std::string& line) { statuses.push_back(line); });
        Patcher patcher(state.path().parent_path() / "install", options);
        const Manifest manifest = patcher.fetch_platform_manifest(root_url, platform);
        if (check_files) {
            // The files the signed manifest pins are the files the site serves.
            for (const ManifestFile& file : manifest.files) {
                const std::string url = patcher._resolve_url(manifest, file);
                const auto body = served(url);
                if (!body || static_cast<std::int64_t>(body->size()) != file.size ||
                    sha256_hex(*body) != file.sha256) {
                    throw PublishError("The " + channel + " release's file " + file.path +
                                       " is missing from the site or differs from its manifest");
                }
            }
        }
        said.push_back(channel + " " + platform + ": " +
                       (statuses.empty() ? std::string("verified") : statuses.back()) +
                       (check_files
                            ? " " + std::to_string(manifest.files.size()) +
                                  (manifest.files.size() == 1 ? " file matches." : " files match.")
                            : ""));
    }
    require_served_document(site, root_file, carried, what);
    return said;
}

// The site file a URL of the site names, or nothing for a URL elsewhere.
std::optional<fs::path> site_file_of(const fs::path& site, const std::string& url) {
    const std::string origin = origin_of(url);
    // A URL that is just the origin, with or without its final slash, names no file: with the
    // slash its size equals origin.size() + 1, which the test still excludes.
    if (origin.empty() || url.size() <= origin.size() + 1) return std::nullopt;
    const fs::path relative = fs::path(url.substr(origin.size() + 1)).lexically_normal();
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return site / relative;
}

}  // namespace

std::optional<std::string> resign(const fs::path& site, const std::string& channel,
                                  const SigningOptions& signing) {
    // The result is dropped on purpose: reading the keys now lets a bad key file fail before the
    // lock is taken. check_signing_keys reads them again for the role check.
    read_private_keys(signing.keys);
    if (channel != "launcher" && channel != "dev" && channel != "prod") {
        throw PublishError("Unknown channel: " + channel);
    }
    // The lock is held until the function returns, so the sequence read below and the signature
    // written with it belong to one step for every publisher that takes the same lock.
    const SiteLock lock(site);
    const bool launcher = channel == "launcher";
    const std::string_view type = launcher ? kLauncherReleaseType : kGameReleaseType;
    // Launcher payloads are signed with an empty channel, and verified_published_payload compares
    // that field exactly; passing "launcher" would refuse every launcher signature.
    const std::string signed_channel = launcher ? "" : channel;
    const fs::path document =
        launcher ? launcher_manifest_path(site) : root_manifest_path(site, channel);
    const auto document_text = read_file(document);
    if (!document_text) {
        throw PublishError(launcher ? "No launcher manifest is published"
                                    : "Nothing published on the " + channel + " channel");
    }
    const fs::path signature = signature_path(document);
    const SiteTrust trust = read_site_trust(site, signing.trust_root);
    // Only what the studio signed is renewed: the signature in place must be the studio's, and
    // every document it pins must still be exactly what the site serves. Anything else came
    // from somewhere else, and a renewal would launder it.
    const auto published = verified_published_payload(signature, type, signed_channel, trust);
    if (!published) {
        throw PublishError("The " + channel + " release is not signed; publish a signed one");
    }
    check_signing_keys(signing, type, trust);
    for (const auto& [name, digest] : published->documents) {
        // The manifest is pinned under a fixed name and maps to the document being renewed. Other
        // names are treated as URLs and looked up below the site by their path.
        const std::optional<fs::path> file =
            name == kRootManifestName || name == kLauncherManifestName ? std::optional(document)
                                                                       : site_file_of(site, name);
        std::error_code error;
        // A name that maps to no file, a file that is gone and a digest that differs all stop the
        // renewal before anything is written.
        if (!file || !fs::is_regular_file(*file, error) || digest_of_file(*file) != digest) {
            throw PublishError((file ? file->lexically_relative(site).generic_string() : name) +
                               " changed since it was signed; publish a release instead");
        }
    }
    const std::uint64_t sequence = published_sequence(signature, type, signed_channel, trust) + 1;
    // The pinned documents are passed on unchanged, so the renewal covers the same release under a
    // higher sequence: with 7 as the highest published, it is signed as 8.
    auto warning = write_release_signature(signature, type, signed_channel, published->documents,
                                           *document_text, sequence, signing);
    // This check needs the new signature in place, so it comes after the write; if it throws, the
    // signature has already been written.
    verify_published(site, channel, trust);
    return warning;
}

void verify_published(const fs::path& site, const std::string& channel, const SiteTrust& trust) {
    std::string origin = published_origin(site, channel);
    // The verifier and SiteClient need some origin to build and match URLs. The reserved .invalid
    // name stands in when the manifest yields none, and requests are still answered from the
    // site's files.
    if (origin.empty()) origin = "https://site.invalid";
    try {
        // File contents are not compared here, only signatures and manifests; verify_site passes
        // true for the full comparison.
        verify_channel(site, origin, trust.anchor, channel, false);
    } catch (const std::exception& refusal) {
        throw PublishError("Launchers would refuse what was just published on " + channel + ": " +
                           refusal.what());
    }
}

std::vector<std::string> verify_site(const fs::path& site, const std::string& origin,
                                     const std::string& pinned_trust_root, const SiteFetch& fetch) {
    check_origin(origin);
    std::vector<std::string> said;
    std::vector<std::string> channels = published_channels(site);
    if (fs::exists(launcher_manifest_path(site))) channels.emplace_back("launcher");
    for (const std::string& channel : channels) {
        // Checked as served from another origin, every address would be one the site does not
        // hold: say so instead of a "404" for a file never asked for.
        const std::string published = published_origin(site, channel);
        if (!published.empty() && published != origin) {
            throw PublishError("The site's " + channel + " manifest names its files under " +
                               published + ", not " + origin + " (--origin)");
        }
        for (std::string& line :
             verify_channel(site, origin, pinned_trust_root, channel, true, fetch)) {
            said.push_back(std::move(line));
        }
    }
    if (said.empty()) throw PublishError("The site publishes nothing to verify");
    return said;
}

}  // namespace kestrane
