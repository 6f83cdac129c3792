/*
 * Makes Ed25519 key files and writes signed envelopes for trust roots and releases into a site
 * folder. Both kinds of document take the same path: the expiry is checked, a payload is built and
 * put in an envelope, the private keys sign it, and its text is written atomically. The trust root
 * path also counts valid signatures against thresholds before it writes, while the release path
 * signs with the keys and sequence its caller hands over. No state is kept between calls; the
 * trust root files on disk decide which version may come next.
 */
#include "publish/release_signing.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "base/base64.h"
#include "base/file_util.h"
#include "base/sha256.h"
#include "base/text_util.h"
#include "net/site_layout.h"
#include "publish/publish_error.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// Whole seconds since the Unix epoch by the system clock. Expiries are this plus days times 86400,
// so a wrong clock on the signing machine shifts them by the same amount.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Refuses what a launcher would soon refuse; warns of what it will refuse within a month.
std::optional<std::string> check_expiry(int days, const std::string& what) {
    // With the limits at 7 and 30, 6 days throws, 7 to 29 return a warning, and 30 or more return
    // nothing.
    if (days < kMinimumExpiryDays) {
        throw PublishError("Refusing to sign " + what + " that expires within " +
                           std::to_string(kMinimumExpiryDays) + " days (--expires-days " +
                           std::to_string(days) + ")");
    }
    if (days < kWarnExpiryDays) {
        return "warning: " + what + " expires in " + std::to_string(days) +
               " days; launchers refuse it afterwards until it is signed again";
    }
    return std::nullopt;
}

// Builds a role from public key files, keyed by key id, so a file named twice counts as one key.
KeyRole role_of(const std::vector<fs::path>& files, int threshold, const std::string& name) {
    KeyRole role;
    for (const fs::path& file : files) {
        const std::string raw = read_public_key(file);
        role.keys.emplace(ed25519_key_id(raw), raw);
    }
    if (role.keys.empty()) throw PublishError("The " + name + " role needs at least one key");
    // Checked against the distinct keys: one file listed twice with a threshold of 2 is refused,
    // since one key could never supply two signatures.
    if (threshold < 1 || threshold > static_cast<int>(role.keys.size())) {
        throw PublishError("The " + name + " threshold must be from 1 to the number of its keys");
    }
    role.threshold = threshold;
    return role;
}

}  // namespace

std::string generate_key_files(const fs::path& private_key_file) {
    fs::path public_file = private_key_file;
    public_file += ".pub";
    // Neither half of a key pair is ever replaced: a public key file overwritten beside a
    // private key that stays would no longer match it.
    for (const fs::path& file : {private_key_file, public_file}) {
        std::error_code error;
        // symlink_status does not follow links, so a dangling link counts as existing. A path that
        // cannot be examined is refused too, because its type is then not not_found.
        if (fs::symlink_status(file, error).type() != fs::file_type::not_found) {
            throw PublishError("Cannot create the key file " + file.string() +
                               " (it must not exist yet): File exists");
        }
    }
    const Ed25519Key key = generate_ed25519_key();
    // Created afresh, never through a link or over a file planted meanwhile.
    const auto create = [](const fs::path& file, int permissions) {
        std::error_code error;
        std::optional<platform::File> created =
            platform::File::try_open(file,
                                     {.access = platform::FileAccess::write,
                                      .create = true,
                                      .exclusive = true,
                                      .permissions = permissions},
                                     error);
        if (!created) {
            throw PublishError("Cannot create the key file " + file.string() +
                               " (it must not exist yet): " + error.message());
        }
        return std::move(*created);
    };
    {
        // The inner block closes the private key file before the public one is created. If this
        // step throws, no public file is left without its private half.
        platform::File file = create(private_key_file, 0600);
        file.write_at(key.private_pem.data(), key.private_pem.size(), 0);
        file.flush();
    }
    platform::File file = create(public_file, 0644);
    // The 32 raw bytes become 44 base64 characters and a newline, which read_public_key trims off
    // again.
    const std::string public_text = base64_encode(key.public_raw) + "\n";
    file.write_at(public_text.data(), public_text.size(), 0);
    return ed25519_key_id(key.public_raw);
}

std::vector<Ed25519Key> read_private_keys(const std::vector<fs::path>& files) {
    std::vector<Ed25519Key> keys;
    for (const fs::path& file : files) {
        const SmallFileRead read = read_small_file(file, 64 * 1024);
        if (read.status != SmallFileRead::Status::ok) {
            throw PublishError("Cannot read the private key file " + file.string());
        }
        try {
            // Parser errors are replaced by one that names the file, so the maintainer can tell
            // which of several keys is wrong.
            keys.push_back(read_ed25519_private_key(read.text));
        } catch (const std::exception&) {
            throw PublishError("Not an Ed25519 private key: " + file.string());
        }
    }
    // An empty list is an error, so callers that get a result have at least one key to sign with.
    if (keys.empty()) throw PublishError("Name the private key files that sign (--sign-keys)");
    return keys;
}

std::string read_public_key(const fs::path& file) {
    const SmallFileRead read = read_small_file(file, 4096);
    const auto raw =
        read.status == SmallFileRead::Status::ok ? base64_decode(trim(read.text)) : std::nullopt;
    // An unreadable file, text that is not base64 and a key of the wrong length all end here; an
    // Ed25519 public key is 32 bytes.
    if (!raw || raw->size() != 32) throw PublishError("Not a public key file: " + file.string());
    return *raw;
}

fs::path trust_root_path(const fs::path& site, std::uint64_t version) {
    return site::file(site, site::trust_root(version));
}

std::uint64_t latest_trust_root_version(const fs::path& site) {
    // Counts up from version 1 and stops at the first missing file: with 1, 2 and 4 present the
    // result is 2.
    std::uint64_t version = 0;
    while (fs::exists(trust_root_path(site, version + 1))) ++version;
    return version;
}

fs::path publish_trust_root(const TrustRootOptions& o) {
    const std::uint64_t latest = latest_trust_root_version(o.site);
    if (o.version != latest + 1) {
        throw PublishError("The next trust root of this site is version " +
                           std::to_string(latest + 1) + ", not " + std::to_string(o.version));
    }
    if (auto warning = check_expiry(o.expires_days, "a trust root")) {
        std::fprintf(stderr, "%s\n", warning->c_str());
    }
    TrustRoot root;
    root.version = o.version;
    // The cast comes before the multiplication because a 32-bit int would overflow from 24856 days
    // on.
    root.expires = now_seconds() + static_cast<std::int64_t>(o.expires_days) * 86400;
    root.root = role_of(o.root_keys, o.root_threshold, "root");
    root.game_release = role_of(o.game_keys, o.game_threshold, "game-release");
    root.launcher_release = role_of(o.launcher_keys, o.launcher_threshold, "launcher-release");
    Envelope envelope;
    envelope.payload = trust_root_text(root);
    // The payload must be final before this loop, since a later change would not match the
    // signatures.
    for (const Ed25519Key& key : read_private_keys(o.signing_keys)) {
        add_signature(envelope, kTrustRootType, key);
    }
    // What a launcher requires: the threshold of its own root keys and, for a rotation, of the
    // root keys it replaces.
    if (valid_signatures(envelope, kTrustRootType, root.root) < root.root.threshold) {
        throw PublishError("Trust root " + std::to_string(o.version) + " needs " +
                           std::to_string(root.root.threshold) +
                           " signatures by its own root keys");
    }
    if (latest > 0) {
        const auto previous_text = read_file(trust_root_path(o.site, latest));
        const TrustRoot previous =
            parse_trust_root(parse_envelope(previous_text.value_or("")).payload);
        // A key held by both versions counts for each. With old keys A and B, new keys A and C and
        // both thresholds 2, signing with A and C passes the check above but fails here; A, B and
        // C pass both.
        if (valid_signatures(envelope, kTrustRootType, previous.root) < previous.root.threshold) {
            throw PublishError("Trust root " + std::to_string(o.version) + " needs " +
                               std::to_string(previous.root.threshold) +
                               " signatures by the root keys of version " + std::to_string(latest));
        }
    }
    // Nothing is written before this point, so a refused trust root leaves the site unchanged.
    const fs::path path = trust_root_path(o.site, o.version);
    fs::create_directories(path.parent_path());
    write_file_atomically(path, envelope_text(envelope));
    return path;
}

std::optional<std::string> write_release_signature(
    const fs::path& signature_file, std::string_view type, const std::string& channel,
    const std::map<std::string, DocumentDigest>& documents, std::string_view document,
    std::uint64_t sequence, const SigningOptions& options) {
    // Expiry and keys are checked before any write. The type only picks the wording here; the
    // warning is returned, not printed.
    const std::optional<std::string> warning = check_expiry(
        options.expires_days,
        std::string(type == kLauncherReleaseType ? "a launcher release" : "a game release"));
    const std::vector<Ed25519Key> keys = read_private_keys(options.keys);
    ReleasePayload payload;
    payload.type = std::string(type);
    payload.channel = channel;
    payload.sequence = sequence;
    payload.expires = now_seconds() + static_cast<std::int64_t>(options.expires_days) * 86400;
    payload.documents = documents;
    Envelope envelope;
    envelope.payload = release_payload_text(payload);
    envelope.document = std::string(document);
    for (const Ed25519Key& key : keys) add_signature(envelope, type, key);
    const std::string text = envelope_text(envelope);
    // The archive first: the sequence in place is never above the highest one kept.
    const fs::path archived = signature_archive_path(signature_file, sequence);
    // If the second write fails after sequence 8 was archived, 7 stays in place but 8 is still on
    // record as used.
    fs::create_directories(archived.parent_path());
    write_file_atomically(archived, text);
    fs::create_directories(signature_file.parent_path());
    write_file_atomically(signature_file, text);
    return warning;
}

fs::path signature_path(const fs::path& document) {
    // The signature sits in the same folder as its document.
    return document.parent_path() / site::signature_of(document.filename().string());
}

DocumentDigest digest_of_file(const fs::path& file) {
    // Hash and size come from two separate reads, so the file must not change in between.
    return {sha256_file(file), static_cast<std::int64_t>(fs::file_size(file))};
}

}  // namespace kestrane
