// What a signed site already holds, read as a launcher reads it: the trust root chain, the
// signatures in place and their archive. The publisher takes nothing from a site it has not
// verified, since whoever can write the site could have put anything there.
#include <algorithm>
#include <charconv>

#include "base/file_util.h"
#include "publish/publish_error.h"
#include "publish/release_signing.h"
#include "publish/site_layout.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// For files that must be there; `what` names them in the message. Where absence is a normal
// answer, callers use read_file itself.
std::string read_or_refuse(const fs::path& file, const std::string& what) {
    const auto text = read_file(file);
    if (!text) throw PublishError("Cannot read " + what + " " + file.string());
    return *text;
}

// The trust root a signature file holds, with its signatures checked against `role`.
TrustRoot verified_root(const std::string& text, const KeyRole* previous, const fs::path& file) {
    try {
        const Envelope envelope = parse_envelope(text);
        TrustRoot root = parse_trust_root(envelope.payload);
        // A root must meet the threshold of its own root role and, if it follows another, of the
        // previous version's role too. With both thresholds at 2, two valid signatures by the new
        // keys and one by the old are refused, so a new set of keys counts only when the old set
        // has agreed to it.
        if (valid_signatures(envelope, kTrustRootType, root.root) < root.root.threshold ||
            (previous != nullptr &&
             valid_signatures(envelope, kTrustRootType, *previous) < previous->threshold)) {
            // Thrown inside the try on purpose: the catch below adds the file's path to it, as it
            // does for parsing errors.
            throw SignatureError("is not signed by the root keys a launcher requires");
        }
        return root;
    } catch (const SignatureError& error) {
        throw PublishError("The trust root " + file.string() + " does not verify: " + error.what());
    }
}

// Used in messages only: launcher releases have an empty channel, which would leave a gap in the
// sentence.
std::string channel_words(std::string_view type, const std::string& channel) {
    return type == kLauncherReleaseType ? std::string("launcher") : channel;
}

}  // namespace

// Builds the chain upward from an anchor. Given a file that holds version 3, the chain is 3, then
// the site's 4 up to its latest; without a file it starts at the site's version 1. With neither,
// the result has no anchor and no chain.
SiteTrust read_site_trust(const fs::path& site, const std::optional<fs::path>& anchor_file) {
    SiteTrust trust;
    const std::uint64_t latest = latest_trust_root_version(site);
    if (anchor_file) {
        trust.anchor = read_or_refuse(*anchor_file, "the trust root");
    } else if (latest > 0) {
        trust.anchor = read_or_refuse(trust_root_path(site, 1), "the trust root");
    } else {
        return trust;
    }
    const fs::path anchor_path = anchor_file.value_or(trust_root_path(site, 1));
    // The first link has no predecessor here, so it is checked against its own keys alone; the
    // confidence in it comes from where the anchor was taken.
    trust.chain.push_back(verified_root(trust.anchor, nullptr, anchor_path));
    for (std::uint64_t next = trust.chain.back().version + 1; next <= latest; ++next) {
        const fs::path file = trust_root_path(site, next);
        // Each root is checked against the one just before it, which is chain.back() because a
        // root is appended only after it has passed. Skipping a version would compare it with the
        // wrong keys.
        TrustRoot root =
            verified_root(read_or_refuse(file, "the trust root"), &trust.chain.back().root, file);
        // The signatures cover the content, not the file name, so a valid root stored under
        // another number is caught here.
        if (root.version != next) {
            throw PublishError("The trust root " + file.string() + " has version " +
                               std::to_string(root.version) + ", not " + std::to_string(next));
        }
        trust.chain.push_back(std::move(root));
    }
    return trust;
}

// An empty result means only that the file could not be read; a file that is there but fails a
// check throws. published_sequence depends on the difference: the first case starts from 0, the
// second stops the publish.
std::optional<ReleasePayload> verified_published_payload(const fs::path& signature_file,
                                                         std::string_view type,
                                                         const std::string& channel,
                                                         const SiteTrust& trust) {
    const auto text = read_file(signature_file);
    if (!text) return std::nullopt;
    const std::string refused =
        "The published signature file " + signature_file.string() + " does not verify";
    if (!trust.is_signed()) throw PublishError(refused + ": the site has no trust root");
    Envelope envelope;
    ReleasePayload payload;
    try {
        envelope = parse_envelope(*text);
        payload = parse_release_payload(envelope.payload);
    } catch (const SignatureError& error) {
        throw PublishError(refused + ": it " + error.what());
    }
    // Signed in its day by the keys of some version of the chain: a release signed before a
    // rotation is still the studio's.
    const bool signed_by_studio =
        std::any_of(trust.chain.begin(), trust.chain.end(), [&](const TrustRoot& root) {
            // The threshold must be met within one version of the chain. Signatures valid under
            // different versions are not added together.
            const KeyRole& role = role_of(root, type);
            return valid_signatures(envelope, type, role) >= role.threshold;
        });
    if (!signed_by_studio) {
        throw PublishError(refused +
                           " under the site's trust roots; remove it only if you know "
                           "how it came there");
    }
    // A genuine signature can still be in the wrong place: the dev channel's file copied over
    // prod's would pass the key check and is refused here.
    if (payload.type != type || payload.channel != channel) {
        throw PublishError(refused + ": it signs another type or channel, not " +
                           channel_words(type, channel));
    }
    return payload;
}

// The archive is a folder beside the signature's own folder: a/b/c.sig with sequence 7 gives
// a/signatures/7.sig.
fs::path signature_archive_path(const fs::path& signature_file, std::uint64_t sequence) {
    return signature_file.parent_path().parent_path() / "signatures" /
           (std::to_string(sequence) + ".sig");
}

// Takes the higher of the sequence in place and the highest one archived. With 5 in place and
// 7.sig in the archive, 7.sig is verified and 7 returned, so the next release gets 8. With
// neither, the result is 0.
std::uint64_t published_sequence(const fs::path& signature_file, std::string_view type,
                                 const std::string& channel, const SiteTrust& trust) {
    std::uint64_t highest = 0;
    if (const auto in_place = verified_published_payload(signature_file, type, channel, trust)) {
        highest = in_place->sequence;
    }
    // The archive's highest entry, so that a signature file removed from its place does not
    // start the sequence again below what launchers already accepted.
    const fs::path archive = signature_archive_path(signature_file, 0).parent_path();
    std::uint64_t archived = 0;
    std::error_code error;
    // With the error code, an archive folder that does not exist gives an empty loop rather than
    // an exception.
    for (const auto& entry : fs::directory_iterator(archive, error)) {
        const std::string name = entry.path().filename().string();
        std::uint64_t number = 0;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), number);
        // The number must be followed by exactly ".sig": 12.sig counts as 12, while 12a.sig, x.sig
        // and a number too large for 64 bits are passed over.
        if (parsed == std::errc() && std::string_view(end) == ".sig") {
            archived = std::max(archived, number);
        }
    }
    // Only the highest archived file is verified, and only if it would change the result.
    if (archived > highest) {
        const fs::path file = signature_archive_path(signature_file, archived);
        const auto payload = verified_published_payload(file, type, channel, trust);
        // The name alone proves nothing: a file renamed to a higher number would otherwise push
        // the sequence up, so the signed payload must state the same number.
        if (!payload || payload->sequence != archived) {
            throw PublishError("The published signature file " + file.string() +
                               " does not hold sequence " + std::to_string(archived));
        }
        highest = archived;
    }
    return highest;
}

void check_signing_keys(const SigningOptions& options, std::string_view type,
                        const SiteTrust& trust) {
    const std::string role_name(type);
    if (!trust.is_signed()) {
        throw PublishError(
            "The site has no trust root (trust/root/1.json): publish one with "
            "kestrane-publish trust-root before signing");
    }
    // New signatures are held to the newest root only, whereas published ones may match any
    // version in the chain.
    const TrustRoot& root = trust.newest();
    const KeyRole& role = role_of(root, type);
    // The loop pairs keys[i] with options.keys[i] to name the file at fault, so the keys must come
    // back one per path and in the same order.
    const std::vector<Ed25519Key> keys = read_private_keys(options.keys);
    int granted = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string id = ed25519_key_id(keys[i].public_raw);
        if (!role.keys.contains(id)) {
            throw PublishError("The key " + options.keys[i].string() + " (" + id.substr(0, 16) +
                               ") is not a " + role_name + " key of trust root " +
                               std::to_string(root.version) +
                               "; launchers would refuse what it signs");
        }
        ++granted;
    }
    // With a threshold of 2, a single key is refused even though it belongs to the role.
    if (granted < role.threshold) {
        throw PublishError("Trust root " + std::to_string(root.version) + " needs " +
                           std::to_string(role.threshold) + " " + role_name + " keys, not " +
                           std::to_string(granted));
    }
}

std::uint64_t next_signed_sequence(const fs::path& signature_file, std::string_view type,
                                   const std::string& channel, const SigningOptions& options,
                                   const SiteTrust& trust, const std::string& unsigned_refusal) {
    if (!trust.is_signed() && options.keys.empty()) return 0;
    // Reached without keys only on a signed site, where publishing unsigned is not an option; the
    // caller supplies the wording.
    if (options.keys.empty()) throw PublishError(unsigned_refusal);
    check_signing_keys(options, type, trust);
    // The first signed release gets 1, which leaves 0 free to mean "do not sign". The keys are
    // checked before the published signatures are read.
    return published_sequence(signature_file, type, channel, trust) + 1;
}

// Returns one warning per live release and throws nothing for a release that fails, so all three
// are looked at.
std::vector<std::string> releases_left_unverifiable(const fs::path& site, const SiteTrust& trust) {
    std::vector<std::string> lines;
    if (!trust.is_signed()) return lines;
    struct Live {
        fs::path signature;
        std::string_view type;
        std::string channel;
        std::string resign;
    };
    const Live live[] = {
        {signature_path(root_manifest_path(site, "dev")), kGameReleaseType, "dev", "dev"},
        {signature_path(root_manifest_path(site, "prod")), kGameReleaseType, "prod", "prod"},
        {signature_path(launcher_manifest_path(site)), kLauncherReleaseType, "", "launcher"},
    };
    const TrustRoot& newest = trust.newest();
    for (const Live& release : live) {
        const auto text = read_file(release.signature);
        if (!text) continue;
        // Only the newest root counts here. A release signed before a change of keys still passes
        // verified_published_payload through an older version, yet is reported by this check.
        const KeyRole& role = role_of(newest, release.type);
        bool accepted = false;
        // A file that does not parse leaves `accepted` false, and so gets the same warning as one
        // signed by other keys.
        try {
            accepted =
                valid_signatures(parse_envelope(*text), release.type, role) >= role.threshold;
        } catch (const SignatureError&) {
        }
        if (!accepted) {
            lines.push_back("warning: launchers that follow trust root " +
                            std::to_string(newest.version) + " refuse the live " +
                            channel_words(release.type, release.channel) +
                            " release: its keys are not the " + std::string(release.type) +
                            " keys of that root. Sign it again now: kestrane-publish resign "
                            "--channel " +
                            release.resign + " --sign-keys (keys of trust root " +
                            std::to_string(newest.version) + ")");
        }
    }
    return lines;
}

}  // namespace kestrane
