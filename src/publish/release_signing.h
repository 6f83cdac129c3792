#pragma once

// The studio's side of signed releases: key files, the trust root and its rotation, signature
// files for a channel's release and for the launcher manifest, renewal, and a check of a whole
// site as a launcher makes it. Private keys are files the maintainer names on the command line;
// they are never written into a site and never printed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "signing/signed_documents.h"

namespace kestrane {

struct SigningOptions {
    std::vector<std::filesystem::path> keys;  // private key files
    int expires_days = 90;
    // The trust root launchers pin (a copy the studio keeps); absent: the site's version 1.
    // Naming it keeps a site whose trust roots were replaced from deciding what is signed.
    std::optional<std::filesystem::path> trust_root;
};

// A payload must live a week at least; under a month the maintainer is warned.
inline constexpr int kMinimumExpiryDays = 7;
inline constexpr int kWarnExpiryDays = 30;

// Writes a new private key file (created 0600, never over an existing file) and "{file}.pub"
// with the raw public key in base64; returns the key id.
std::string generate_key_files(const std::filesystem::path& private_key_file);
std::vector<Ed25519Key> read_private_keys(const std::vector<std::filesystem::path>& files);
// The raw public key in a ".pub" file.
std::string read_public_key(const std::filesystem::path& file);

// "{site}/trust/root/{version}.json", and the highest version the site holds (0: none).
std::filesystem::path trust_root_path(const std::filesystem::path& site, std::uint64_t version);
std::uint64_t latest_trust_root_version(const std::filesystem::path& site);

struct TrustRootOptions {
    std::filesystem::path site;
    std::uint64_t version = 1;
    std::vector<std::filesystem::path> root_keys;  // public key files
    int root_threshold = 2;
    std::vector<std::filesystem::path> game_keys;
    int game_threshold = 1;
    std::vector<std::filesystem::path> launcher_keys;
    int launcher_threshold = 1;
    int expires_days = 365;
    // Private keys that sign it: the root keys of this version, and for a rotation those of
    // the version before as well.
    std::vector<std::filesystem::path> signing_keys;
};

// Writes the trust root's version, refusing a gap, a version that exists, and a set of
// signatures a launcher would not accept (its own root threshold, and the previous one's).
std::filesystem::path publish_trust_root(const TrustRootOptions& options);

// A site's trust roots as a launcher that pins `anchor` follows them: each version verified by
// the root keys of the one before and by its own. An empty chain: the site has no trust root.
struct SiteTrust {
    std::string anchor;  // the pinned trust root's signature file
    std::vector<TrustRoot> chain;
    bool is_signed() const { return !chain.empty(); }
    const TrustRoot& newest() const { return chain.back(); }
};
// Throws PublishError naming the version that does not verify.
SiteTrust read_site_trust(const std::filesystem::path& site,
                          const std::optional<std::filesystem::path>& anchor_file);

// The payload of a published signature file, verified under one of the chain's trust roots for
// this type and channel; nothing when there is no such file. A file that does not verify is a
// PublishError naming it: nothing it says (its sequence least of all) is taken.
std::optional<ReleasePayload> verified_published_payload(
    const std::filesystem::path& signature_file, std::string_view type, const std::string& channel,
    const SiteTrust& trust);

// The highest sequence the site has published for this signature file: the one in place and
// those kept in its archive ("{folder above}/signatures/{sequence}.sig"), each verified.
std::uint64_t published_sequence(const std::filesystem::path& signature_file, std::string_view type,
                                 const std::string& channel, const SiteTrust& trust);

// Refuses keys that the newest trust root does not give the role of `type`, and fewer keys
// than its threshold: a launcher would refuse what they sign.
void check_signing_keys(const SigningOptions& options, std::string_view type,
                        const SiteTrust& trust);

// What a publish signs with: the sequence its signature takes (the highest the site published
// plus one), or 0 when the site has no trust root and no keys are given, so nothing is signed.
// Refuses, before anything is written, what every launcher would refuse: an unsigned publish
// on a signed site (with `unsigned_refusal`), and keys the newest trust root does not give the
// role of `type`.
std::uint64_t next_signed_sequence(const std::filesystem::path& signature_file,
                                   std::string_view type, const std::string& channel,
                                   const SigningOptions& options, const SiteTrust& trust,
                                   const std::string& unsigned_refusal);

// Writes the signature file of a release or launcher manifest with the given sequence, carrying
// `document` (the manifest it signs under its name), and keeps a copy in the archive; returns a
// warning for the maintainer, or nothing.
std::optional<std::string> write_release_signature(
    const std::filesystem::path& signature_file, std::string_view type, const std::string& channel,
    const std::map<std::string, DocumentDigest>& documents, std::string_view document,
    std::uint64_t sequence, const SigningOptions& options);

// The live releases (dev, prod, launcher) whose signatures the site's newest trust root no
// longer accepts, one line each for the maintainer.
std::vector<std::string> releases_left_unverifiable(const std::filesystem::path& site,
                                                    const SiteTrust& trust);

// The signature file of a published document.
std::filesystem::path signature_path(const std::filesystem::path& document);
// Where a signature file's copy of a sequence is kept: "{folder above}/signatures/{n}.sig".
std::filesystem::path signature_archive_path(const std::filesystem::path& signature_file,
                                             std::uint64_t sequence);

// Checks the documents a release's signature names against the files of the site.
DocumentDigest digest_of_file(const std::filesystem::path& file);

}  // namespace kestrane
