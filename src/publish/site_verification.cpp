// Renewing a signed release, and checking a whole site as a launcher would.
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "file_util.h"
#include "json_util.h"
#include "launcher_update/launcher_update_checker.h"
#include "patcher/patcher.h"
#include "publish/publish_checks.h"
#include "publish/publisher.h"
#include "sha256.h"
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
        if (url.rfind(origin_ + "/", 0) == 0) {
            const fs::path relative = fs::path(url.substr(origin_.size() + 1)).lexically_normal();
            if (!relative.empty() && *relative.begin() != "..") body = read_file(site_ / relative);
        }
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
    TempStateFile() {
        std::string pattern = (fs::temp_directory_path() / "kestrane-verify-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw_errno(fs::temp_directory_path());
        folder_ = pattern;
    }
    ~TempStateFile() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    TempStateFile(const TempStateFile&) = delete;
    TempStateFile& operator=(const TempStateFile&) = delete;
    fs::path path() const { return folder_ / "signed-releases.json"; }

  private:
    fs::path folder_;
};

std::vector<std::string> published_channels(const fs::path& site) {
    std::vector<std::string> channels;
    for (const char* channel : {"dev", "prod"}) {
        if (fs::exists(root_manifest_path(site, channel))) channels.emplace_back(channel);
    }
    return channels;
}

}  // namespace

std::optional<std::string> resign(const fs::path& site, const std::string& channel,
                                  const SigningOptions& signing) {
    read_private_keys(signing.keys);
    const SiteLock lock(site);
    if (channel == "launcher") {
        const fs::path manifest = launcher_manifest_path(site);
        if (!fs::exists(manifest)) throw PublishError("No launcher manifest is published");
        return write_release_signature(
            signature_path(manifest), kLauncherReleaseType, "",
            {{std::string(kLauncherManifestName), digest_of_file(manifest)}}, signing);
    }
    const fs::path root = root_manifest_path(site, channel);
    const auto root_text = read_file(root);
    if (!root_text) throw PublishError("Nothing published on the " + channel + " channel");
    const fs::path signature = signature_path(root);
    if (!fs::exists(signature)) {
        throw PublishError("The " + channel + " release is not signed; publish a signed one");
    }
    // The same documents as the signature in place names: the release does not change.
    const ReleasePayload published =
        parse_release_payload(parse_envelope(*read_file(signature)).payload);
    std::map<std::string, DocumentDigest> documents;
    for (const auto& [name, digest] : published.documents) {
        if (name == kRootManifestName) {
            documents[name] = digest_of_file(root);
        } else {
            documents[name] = digest;
        }
    }
    return write_release_signature(signature, kGameReleaseType, channel, documents, signing);
}

std::vector<std::string> verify_site(const fs::path& site, const std::string& origin,
                                     const std::string& pinned_trust_root) {
    check_origin(origin);
    SiteClient client(site, origin);
    TempStateFile state;
    VerifierSettings settings{pinned_trust_root, origin, state.path(), {}};
    auto verifier = std::make_shared<ReleaseVerifier>(settings);
    std::vector<std::string> said;
    for (const std::string& channel : published_channels(site)) {
        const std::string root_url = origin + "/api/patcher/" + channel + "/latest/manifest.json";
        const auto root = parse_outside_json(*read_file(root_manifest_path(site, channel)));
        for (const auto& [platform, entry] : root.at("platforms").items()) {
            std::vector<std::string> statuses;
            PatcherOptions options;
            options.http_client = &client;
            options.release_verifier = verifier;
            options.channel = channel;
            options.status_cb = [&](const std::string& line) { statuses.push_back(line); };
            Patcher patcher(state.path().parent_path() / "install", options);
            const Manifest manifest = patcher.fetch_platform_manifest(root_url, platform);
            // The files the signed manifest pins are the files the site serves.
            for (const ManifestFile& file : manifest.files) {
                const std::string url = patcher._resolve_url(manifest, file);
                const auto body = url.rfind(origin + "/", 0) == 0
                                      ? read_file(site / url.substr(origin.size() + 1))
                                      : std::nullopt;
                if (!body || static_cast<std::int64_t>(body->size()) != file.size ||
                    sha256_hex(*body) != file.sha256) {
                    throw PublishError("The " + channel + " release's file " + file.path +
                                       " is missing from the site or differs from its manifest");
                }
            }
            said.push_back(channel + " " + platform + ": " +
                           (statuses.empty() ? std::string("verified") : statuses.back()) + " " +
                           std::to_string(manifest.files.size()) + " files match.");
        }
    }
    if (fs::exists(launcher_manifest_path(site))) {
        LauncherUpdateChecker checker(&client, {}, verifier);
        const LauncherUpdateManifest manifest =
            checker.fetch_manifest(origin + "/launcher/latest/launcher-manifest.json");
        said.push_back("launcher " + manifest.version + ": signed launcher manifest verified.");
    }
    if (said.empty()) throw PublishError("The site publishes nothing to verify");
    return said;
}

}  // namespace kestrane
