/*
 * Decides whether a release manifest may be accepted. verify() reads the saved state, walks the
 * trust roots from the pinned or remembered one to the newest published, checks the signature file
 * against the keys of the matching role, then type, channel, expiry and sequence, and last the
 * document's digest. It saves nothing: the caller passes its result to commit(), which stores the
 * sequence, the payload's digest and the root that later checks start from. remembered() gives
 * back the manifest stored by the last such commit. These three take the same lock and share one
 * state file.
 */
#include "signing/release_verifier.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/file_util.h"
#include "base/json_util.h"
#include "base/sha256.h"
#include "net/site_layout.h"
#include "net/url_util.h"
#include "platform/file.h"

namespace kestrane {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Names the server in messages. An IPv6 host gets its brackets back, so "::1" with port 8080 reads
// "[::1]:8080"; a URL that cannot be parsed is shown without its query.
std::string host_of(const std::string& url) {
    const std::optional<UrlParts> parts = parse_url(url);
    if (!parts) return url_without_query(url);
    std::string host =
        parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    if (parts->port) host += ":" + std::to_string(*parts->port);
    return host;
}

// A platform manifest of a large game runs to a few megabytes.
constexpr std::size_t kRememberedManifestMaxBytes = 256 * 1024 * 1024;

// Signature files are small; a large one is refused before it is read whole.
std::optional<std::string> fetch_signature_file(HttpClient& http, HttpOptions request,
                                                const std::string& url,
                                                const std::string& subject) {
    // `request` is a copy, so the limit does not reach the caller's other downloads.
    request.max_body_bytes = kMaxSignatureFileBytes;
    HttpResponse response;
    try {
        response = http.get(url, request);
    } catch (const HttpError& error) {
        throw_naming_download(error, url_without_query(url));
    } catch (const HttpBodyTooLarge&) {
        throw SignatureError(subject + " has a signature file larger than 64 KiB");
    }
    // Absence is an answer here, not an error: follow_root_chain() takes it as the end of the
    // chain, verify() as an unsigned document.
    if (response.status == 404 || response.status == 410) return std::nullopt;
    raise_for_status(response, url);
    return response.body;
}

std::string type_words(std::string_view type) {
    if (type == kGameReleaseType) return "a game release";
    if (type == kLauncherReleaseType) return "a launcher release";
    if (type == kTrustRootType) return "a trust root";
    return "\"" + std::string(type) + "\"";
}

// Runs a reader whose refusals say only what is wrong ("has a malformed …"), and names the
// document in them.
template <class Read>
auto about(const std::string& subject, Read&& read) {
    // "has a malformed …" thus becomes "The trust root 4 from host has a malformed …". Exceptions
    // of other types pass through unchanged.
    try {
        return read();
    } catch (const SignatureError& error) {
        throw SignatureError(subject + " " + error.what());
    }
}

Envelope parse_envelope_of(std::string_view text, const std::string& subject) {
    return about(subject, [&] { return parse_envelope(text); });
}

// The signatures of the role over the envelope, with the refusal that fits when too few.
void require_signatures(const Envelope& envelope, std::string_view type, const KeyRole& role,
                        const std::string& subject, const std::string& whose = "") {
    // Broken signatures matter only while valid ones are too few; once the threshold is met, an
    // extra broken one does not refuse the document. With a threshold of 2, one valid signature
    // and none broken, the message says "signed by 1 of the 2 keys it needs".
    const int valid = valid_signatures(envelope, type, role);
    if (valid >= role.threshold) return;
    if (broken_signatures(envelope, type, role) > 0) {
        throw SignatureError(subject + " has a signature that does not verify" + whose);
    }
    if (valid == 0) throw SignatureError(subject + " is signed by an unknown key" + whose);
    throw SignatureError(subject + " is signed by " + std::to_string(valid) + " of the " +
                         std::to_string(role.threshold) + " keys it needs" + whose);
}

}  // namespace

// What the state file holds. An empty `trust_root` means that none has been saved, and `releases`
// maps a state key (type, or type/channel) to its last committed record.
struct ReleaseVerifier::State {
    std::string trust_root;  // payload text, or empty
    ordered_json releases = ordered_json::object();
};

fs::path signed_release_state_path(const fs::path& settings_path) {
    return settings_path.parent_path() / "signed-releases.json";
}

// The built-in root must meet its own root role's threshold, so a bad one stops construction
// instead of the first check. Its expiry is not judged here, since newer roots may follow it. The
// payload text is kept beside the parsed form because commit() saves roots as text.
ReleaseVerifier::ReleaseVerifier(VerifierSettings settings) : settings_(std::move(settings)) {
    const std::string subject = "The trust root this launcher was built with";
    const Envelope envelope = parse_envelope_of(settings_.trust_root, subject);
    pinned_ = about(subject, [&] { return parse_trust_root(envelope.payload); });
    require_signatures(envelope, kTrustRootType, pinned_.root, subject);
    pinned_payload_ = envelope.payload;
}

std::int64_t ReleaseVerifier::now() const {
    const double seconds =
        settings_.clock
            ? settings_.clock()
            : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Rounded down to whole seconds, the unit of the expiry times: 1000.9 becomes 1000.
    return static_cast<std::int64_t>(std::floor(seconds));
}

ReleaseVerifier::State ReleaseVerifier::read_state() const {
    const fs::path& path = settings_.state_path;
    const std::string unreadable = "The record of accepted signed releases " + path.string() +
                                   " cannot be read; remove it to start afresh";
    std::error_code error;
    const auto status = platform::status_of(path, false, error);
    if (!status) {
        // A missing file is the normal first run and gives an empty state. The other failures
        // throw, because treating them as empty would forget the sequences seen so far and let an
        // older release pass.
        if (platform::is_missing(error)) return {};
        throw SignatureError(unreadable);
    }
    // A link could point the record at a file of someone else's choosing.
    if (!status->regular) {
        throw SignatureError("The record of accepted signed releases " + path.string() +
                             " is not a regular file; remove it to start afresh");
    }
    const SmallFileRead read = read_small_file(path, kSmallFileMaxBytes);
    if (read.status != SmallFileRead::Status::ok) throw SignatureError(unreadable);
    const ordered_json data = parse_outside_json_or_discarded<ordered_json>(read.text);
    if (!data.is_object()) throw SignatureError(unreadable);
    State state;
    // Both members may be absent, but one that is present with the wrong type refuses the whole
    // file.
    const auto root = data.find("trust_root");
    if (root != data.end()) {
        const auto text =
            root->is_string() ? base64_decode(root->get<std::string>()) : std::nullopt;
        if (!text) throw SignatureError(unreadable);
        state.trust_root = *text;
    }
    const auto releases = data.find("releases");
    if (releases != data.end()) {
        if (!releases->is_object()) throw SignatureError(unreadable);
        state.releases = *releases;
    }
    return state;
}

// Picks the root to start from and sets `payload` to the text of that same root; the two must stay
// in step, as commit() saves the text. With version 3 pinned and 5 remembered the result is 5;
// with 5 pinned and 5 remembered it is the pinned one.
TrustRoot ReleaseVerifier::current_root(const State& state, std::string& payload) const {
    payload = pinned_payload_;
    if (state.trust_root.empty()) return pinned_;
    try {
        TrustRoot remembered = parse_trust_root(state.trust_root);
        // A newer launcher build may pin a newer root than the one remembered.
        if (remembered.version > pinned_.version) {
            payload = state.trust_root;
            return remembered;
        }
    } catch (const SignatureError&) {
        throw SignatureError("The record of accepted signed releases " +
                             settings_.state_path.string() +
                             " cannot be read; remove it to start afresh");
    }
    return pinned_;
}

TrustRoot ReleaseVerifier::follow_root_chain(HttpClient& http, const HttpOptions& request,
                                             TrustRoot root, std::string& payload) const {
    const std::string host = host_of(settings_.distribution_origin);
    // Goes up one version at a time, since each root is vouched for by the one before it. Starting
    // from 3 with 4 and 5 published, it checks 4 against 3, then 5 against 4, finds no 6 and
    // stops.
    for (;;) {
        const std::uint64_t next = root.version + 1;
        const std::string url = site::url(settings_.distribution_origin, site::trust_root(next));
        const std::string subject = "The trust root " + std::to_string(next) + " from " + host;
        const auto text = fetch_signature_file(http, request, url, subject);
        if (!text) break;  // no newer root published
        const Envelope envelope = parse_envelope_of(*text, subject);
        TrustRoot newer = about(subject, [&] { return parse_trust_root(envelope.payload); });
        // The number in the URL is not signed, the one in the payload is. Requiring them to agree
        // makes the loop advance by exactly one version and keeps an earlier root from being taken
        // for a newer one.
        if (newer.version != next) {
            throw SignatureError(subject + " has version " + std::to_string(newer.version) +
                                 ", not " + std::to_string(next));
        }
        // Signed by the keys it replaces and by its own, so that neither a stolen old key nor
        // a new key alone can rotate the root.
        require_signatures(envelope, kTrustRootType, root.root, subject,
                           " (by the root keys of version " + std::to_string(root.version) + ")");
        require_signatures(envelope, kTrustRootType, newer.root, subject,
                           " (by its own root keys)");
        // Root and payload advance together, and only after both signature checks have passed.
        root = std::move(newer);
        payload = envelope.payload;
    }
    // Expiry is judged for the last root alone. An expired one in the middle may still hand over
    // to its successor, so a launcher that was unused for a long time can catch up.
    if (now() > root.expires + kExpiryToleranceSeconds) {
        throw SignatureError("The trust root " + std::to_string(root.version) + " from " + host +
                             " expired on " + utc_date(root.expires));
    }
    return root;
}

ReleaseVerifier::Verified ReleaseVerifier::verify(
    HttpClient& http, const HttpOptions& request, std::string_view type, const std::string& channel,
    const std::string& document_url, const std::function<std::string()>& fetch_document,
    const std::string& name) {
    // Held through the downloads as well: a commit() from another thread waits, so the state read
    // below stays current until the check ends.
    std::lock_guard lock(lock_);
    const std::string host = host_of(document_url);
    const std::string subject =
        std::string(type == kLauncherReleaseType ? "The launcher manifest from "
                                                 : "The release manifest from ") +
        host;
    const State state = read_state();
    // Filled by current_root() and updated by follow_root_chain(), so it holds the final root's
    // text whether or not a newer root was found.
    std::string root_payload;
    const TrustRoot root =
        follow_root_chain(http, request, current_root(state, root_payload), root_payload);

    const auto text =
        fetch_signature_file(http, request, site::signature_of(document_url), subject);
    if (!text) throw SignatureError(subject + " is not signed");
    const Envelope envelope = parse_envelope_of(*text, subject);
    // Signatures come before parsing, so the payload's fields are read only once enough keys of
    // the role have signed it. The role follows from the type the caller asked for, not from what
    // the payload claims.
    require_signatures(envelope, type, role_of(root, type), subject);
    ReleasePayload payload =
        about(subject, [&] { return parse_release_payload(envelope.payload); });
    // A valid signature does not show that this is the release asked for. Type and channel are
    // compared with the request so that a properly signed release of another channel cannot stand
    // in for this one.
    if (payload.type != type) {
        throw SignatureError(subject + " is signed as " + type_words(payload.type) + ", not " +
                             type_words(type));
    }
    if (payload.channel != channel) {
        throw SignatureError(subject + " is signed for the " + payload.channel + " channel, not " +
                             channel);
    }
    if (now() > payload.expires + kExpiryToleranceSeconds) {
        throw SignatureError(subject + " expired on " + utc_date(payload.expires));
    }
    Verified verified;
    verified.payload_sha256 = sha256_hex(envelope.payload);
    // remembered() builds the same key and has to match this form: the type alone when the channel
    // is empty, otherwise type/channel.
    verified.state_key = std::string(type) + (channel.empty() ? std::string() : "/" + channel);
    verified.subject = subject;
    verified.trust_root = root_payload;
    // The signer is for describe(). With several signatures, the first in file order whose key
    // belongs to the role is named.
    for (const Signature& signature : envelope.signatures) {
        if (role_of(root, type).keys.contains(signature.key_id)) {
            verified.signer = signature.key_id;
            break;
        }
    }
    // Never backwards, and never two different releases under one sequence.
    const auto seen = state.releases.find(verified.state_key);
    // With sequence 12 on record, 11 is refused as older, 12 passes if its payload digest is the
    // same and is refused if it differs, and 13 passes. Without a record there is nothing to
    // compare, so the first release seen is accepted at whatever sequence it has.
    if (seen != state.releases.end() && seen->is_object()) {
        const std::uint64_t sequence = seen->value("sequence", std::uint64_t{0});
        const std::string digest = seen->value("payload_sha256", std::string());
        if (payload.sequence < sequence) {
            throw StaleReleaseError(
                subject + " is older than the release this launcher " + "already saw (sequence " +
                    std::to_string(payload.sequence) + " < " + std::to_string(sequence) + ")",
                StaleReleaseError::Kind::older);
        }
        if (payload.sequence == sequence && digest != verified.payload_sha256) {
            throw SignatureError(subject + " differs from the release this launcher already " +
                                 "saw under the same sequence (" + std::to_string(sequence) + ")");
        }
    }
    // The payload must be in place before check_document(), which looks up the expected digest in
    // `verified`.
    verified.payload = std::move(payload);
    // A document embedded in the envelope saves the second download. Otherwise it is fetched only
    // now, after the signed payload has passed its checks; both ways lead through the same digest
    // comparison.
    verified.document = envelope.document ? *envelope.document : fetch_document();
    check_document(verified, name, verified.document, subject);
    return verified;
}

void ReleaseVerifier::check_document(const Verified& verified, const std::string& name,
                                     std::string_view document, const std::string& what) const {
    // A name the payload does not list is refused like a wrong digest or size. The kind `mixed`
    // sets this apart from an older release: signature and document can disagree when a new
    // release is published between the two downloads.
    const auto signed_digest = verified.payload.documents.find(name);
    const DocumentDigest actual{sha256_hex(document), static_cast<std::int64_t>(document.size())};
    if (signed_digest == verified.payload.documents.end() || signed_digest->second != actual) {
        throw StaleReleaseError(what + " is not the one its signed release names",
                                StaleReleaseError::Kind::mixed);
    }
}

fs::path ReleaseVerifier::remembered_path(const std::string& state_key,
                                          const std::string& manifest_key) const {
    std::string name = state_key;
    // A slash would turn the channel into a subfolder. State key "t/dev" with manifest key "win"
    // gives "t-dev-win.json".
    std::replace(name.begin(), name.end(), '/', '-');
    if (!manifest_key.empty()) name += "-" + manifest_key;
    return settings_.state_path.parent_path() / "verified-manifests" / (name + ".json");
}

void ReleaseVerifier::commit(const Verified& verified, const std::string& release,
                             const std::string& manifest_key, std::string_view manifest) {
    std::lock_guard lock(lock_);
    // Read again because the lock was released after verify(); records stored for other channels
    // in the meantime are carried over.
    const State state = read_state();
    ordered_json releases = state.releases;
    ordered_json record = {{"sequence", verified.payload.sequence},
                           {"payload_sha256", verified.payload_sha256}};
    // Without a release name the record holds sequence and digest only. It still guards against
    // older releases, but remembered() finds nothing in it.
    if (!release.empty()) {
        record["release"] = release;
        record["manifest"] = {{"key", manifest_key}, {"sha256", sha256_hex(manifest)}};
    }
    // A check that finds what the last one found changes nothing, and writes nothing.
    const auto known = releases.find(verified.state_key);
    if (known != releases.end() && *known == record && state.trust_root == verified.trust_root) {
        return;
    }
    fs::create_directories(settings_.state_path.parent_path());
    // The manifest first: the record names it only once it is there.
    if (!release.empty()) {
        const fs::path path = remembered_path(verified.state_key, manifest_key);
        fs::create_directories(path.parent_path());
        write_file_atomically(path, manifest, fs::perms::owner_read | fs::perms::owner_write);
    }
    // If the process stops before this record is written, the old one no longer matches a changed
    // manifest file, and remembered() returns nothing instead of a wrong pairing.
    releases[verified.state_key] = record;
    // Root and records go out in one atomic write, so neither can be newer than the other. Base64
    // keeps the root's payload byte for byte inside the JSON.
    write_file_atomically(
        settings_.state_path,
        dump_launcher_json(ordered_json{{"trust_root", base64_encode(verified.trust_root)},
                                        {"releases", releases}}),
        fs::perms::owner_read | fs::perms::owner_write);
}

// Answers from disk without a download. Signatures and expiry are not examined again; the hash
// stored by commit() ties the file to the earlier check. Where verify() throws over an unreadable
// state, this returns nothing.
std::optional<RememberedRelease> ReleaseVerifier::remembered(
    std::string_view type, const std::string& channel, const std::string& manifest_key) const {
    std::lock_guard lock(lock_);
    const std::string state_key =
        std::string(type) + (channel.empty() ? std::string() : "/" + channel);
    State state;
    try {
        state = read_state();
    } catch (const SignatureError&) {
        return std::nullopt;
    }
    const auto record = state.releases.find(state_key);
    if (record == state.releases.end() || !record->is_object()) return std::nullopt;
    const auto release = record->find("release");
    const auto manifest = record->find("manifest");
    // A state key has a single record, so a commit under another manifest key replaces it, and
    // asking for the former key then finds nothing.
    if (release == record->end() || !release->is_string() || manifest == record->end() ||
        !manifest->is_object() || manifest->value("key", std::string()) != manifest_key) {
        return std::nullopt;
    }
    const SmallFileRead read =
        read_small_file(remembered_path(state_key, manifest_key), kRememberedManifestMaxBytes);
    // Only the very manifest that was verified: a file changed since is no ground to stand on.
    if (read.status != SmallFileRead::Status::ok ||
        sha256_hex(read.text) != manifest->value("sha256", std::string())) {
        return std::nullopt;
    }
    return RememberedRelease{release->get<std::string>(), read.text};
}

// Shows the first 16 digits of the key id to keep the line short; substr() also copes with an
// empty signer.
std::string ReleaseVerifier::describe(const Verified& verified, const std::string& release) {
    return "Signed release " + release + ": key " + verified.signer.substr(0, 16) + ", sequence " +
           std::to_string(verified.payload.sequence) + ", valid until " +
           utc_date(verified.payload.expires) + ".";
}

}  // namespace kestrane
