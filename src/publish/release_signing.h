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

// The sequence of an existing signature file (0 when there is none).
std::uint64_t published_sequence(const std::filesystem::path& signature_file);

// Writes the signature file of a release or launcher manifest, with the next sequence; returns
// a warning for the maintainer, or nothing.
std::optional<std::string> write_release_signature(
    const std::filesystem::path& signature_file, std::string_view type, const std::string& channel,
    const std::map<std::string, DocumentDigest>& documents, const SigningOptions& options);

// The signature file of a published document.
std::filesystem::path signature_path(const std::filesystem::path& document);

// Checks the documents a release's signature names against the files of the site.
DocumentDigest digest_of_file(const std::filesystem::path& file);

}  // namespace kestrane
