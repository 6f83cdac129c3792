/*
 * Rewrites a channel's root manifest to promote, move or withdraw its upcoming release. Each of
 * the three operations takes the site lock, reads the root as JSON, changes it in memory and
 * passes it to one shared writer. The writer learns from the site's trust root and the given keys
 * whether to sign, and pins in the signature the digests of the platform manifests that the new
 * text names. A missing release, manifest or key stops the command before either file is written.
 */
#include "publish/schedule.h"

#include <chrono>
#include <cstdio>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/sha256.h"
#include "base/text_util.h"
#include "net/site_layout.h"
#include "publish/publish_checks.h"
#include "publish/publish_error.h"
#include "publish/site_layout.h"
#include "publish/site_verification.h"

namespace kestrane {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// 2027-01-20T18:00:00Z has exactly 20 characters, and 18:00:00.5Z at its end would make 22, so the
// length test alone turns a fraction away; parse_utc_time judges the rest.
void check_live_at(const std::string& text) {
    // Exactly the form launchers are told, without a fraction.
    if (text.size() != 20 || !parse_utc_time(text)) {
        throw PublishError("A go-live time is YYYY-MM-DDTHH:MM:SSZ (UTC), not " + text);
    }
}

std::map<std::string, DocumentDigest> root_documents(const fs::path& site,
                                                     const std::string& root_text) {
    // The root's own digest is taken from root_text, not from the site, so a manifest can be
    // signed before it is written.
    std::map<std::string, DocumentDigest> documents{
        {std::string(kRootManifestName),
         {sha256_hex(root_text), static_cast<std::int64_t>(root_text.size())}}};
    const auto root = parse_outside_json_or_discarded(root_text);
    const auto add = [&](const nlohmann::json& platforms) {
        if (!platforms.is_object()) return;
        for (const auto& [platform, entry] : platforms.items()) {
            // An entry without a string manifestUrl names nothing to pin and is passed over. One
            // whose URL is there but leads to no readable file stops the signing instead.
            if (!entry.is_object() || !entry.contains("manifestUrl") ||
                !entry["manifestUrl"].is_string()) {
                continue;
            }
            const std::string url = entry["manifestUrl"].get<std::string>();
            const auto relative = relative_of_url(url);
            const auto text =
                relative ? read_file(kestrane::site::file(site, *relative)) : std::nullopt;
            if (!text) throw PublishError("The site does not hold the platform manifest " + url);
            documents[url] =
                DocumentDigest{sha256_hex(*text), static_cast<std::int64_t>(text->size())};
        }
    };
    if (root.is_object() && root.contains("platforms")) add(root["platforms"]);
    if (root.is_object() && root.contains("upcoming") && root["upcoming"].is_object() &&
        root["upcoming"].contains("platforms")) {
        add(root["upcoming"]["platforms"]);
    }
    return documents;
}

namespace {

ordered_json read_root(const fs::path& site, const std::string& channel) {
    if (channel != "dev" && channel != "prod") throw PublishError("Unknown channel: " + channel);
    const auto root = parse_outside_json_or_discarded<ordered_json>(
        read_file(root_manifest_path(site, channel)).value_or(""));
    if (!root.is_object()) throw PublishError("Nothing published on the " + channel + " channel");
    return root;
}

// The result refers into `root`: it is good only while that object lives and keeps its "upcoming"
// member.
const ordered_json& upcoming_of(const ordered_json& root, const std::string& channel) {
    if (!root.contains("upcoming") || !root["upcoming"].is_object()) {
        throw PublishError("The " + channel + " channel has no upcoming release");
    }
    return root["upcoming"];
}

// Writes the channel's new root manifest, and on a signed site its signature first.
void write_root(const ScheduleOptions& o, const ordered_json& root) {
    const fs::path file = root_manifest_path(o.site, o.channel);
    const SiteTrust trust = read_site_trust(o.site, o.signing.trust_root);
    // Settles the keys before any write. 0 comes back only for an unsigned site with no keys
    // given, and then no signature is written.
    const std::uint64_t sequence = next_signed_sequence(
        signature_path(file), kGameReleaseType, o.channel, o.signing, trust,
        "This site has a trust root: sign with its game-release keys (--sign-keys), or every "
        "launcher refuses the channel");
    // Dumped once: the same bytes are hashed, signed and written.
    const std::string text = dump_launcher_json(root);
    if (sequence > 0) {
        write_release_signature(signature_path(file), kGameReleaseType, o.channel,
                                root_documents(o.site, text), text, sequence, o.signing);
    }
    write_file_atomically(file, text);
    if (trust.is_signed()) verify_published(o.site, o.channel, trust);
}

}  // namespace

std::string go_live(const ScheduleOptions& o) {
    const SiteLock lock(o.site);
    const ordered_json root = read_root(o.site, o.channel);
    const ordered_json& upcoming = upcoming_of(root, o.channel);
    const std::string version = upcoming.value("releaseVersion", std::string());
    // The new root holds just these two fields, so the upcoming section and its liveAt disappear
    // with the old release. at() throws when the platforms are missing, before anything is
    // written.
    write_root(o, {{"releaseVersion", version}, {"platforms", upcoming.at("platforms")}});
    return version;
}

void move_upcoming(const ScheduleOptions& o, const std::string& live_at) {
    check_live_at(live_at);
    const SiteLock lock(o.site);
    ordered_json root = read_root(o.site, o.channel);
    // Called only for its refusal: without it, the assignment below would create an upcoming
    // section that holds nothing but a time.
    upcoming_of(root, o.channel);
    root["upcoming"]["liveAt"] = live_at;
    write_root(o, root);
}

std::string withdraw_upcoming(const ScheduleOptions& o) {
    const SiteLock lock(o.site);
    ordered_json root = read_root(o.site, o.channel);
    // The version is copied out first, because erasing the section destroys what upcoming_of
    // refers to.
    const std::string version = upcoming_of(root, o.channel).value("releaseVersion", std::string());
    root.erase("upcoming");
    write_root(o, root);
    return version;
}

}  // namespace kestrane
