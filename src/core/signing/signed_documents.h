#pragma once

// Signed release metadata. A signature file is a small JSON envelope
//   {"payload": base64(bytes), "signatures": [{"keyid": hex, "sig": base64}]}
// whose signatures cover a fixed domain prefix, the document type and the exact payload bytes
// (no canonical JSON anywhere). A release payload names its type, channel, a sequence that
// only grows, an expiry instant, and the SHA-256 and size of each document it signs; a trust
// root payload names the keys of each role with their thresholds.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "signing/ed25519.h"

namespace kestrane {

// A signed document that must not be believed; the message says why, for the player.
class SignatureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kGameReleaseType = "game-release";
inline constexpr std::string_view kLauncherReleaseType = "launcher-release";
inline constexpr std::string_view kTrustRootType = "trust-root";
inline constexpr std::string_view kSignatureDomain = "kestrane-signed-metadata-v1";
inline constexpr std::size_t kMaxSignatureFileBytes = 64 * 1024;
// The name under which a release signs its root manifest, and the launcher manifest.
inline constexpr std::string_view kRootManifestName = "manifest.json";
inline constexpr std::string_view kLauncherManifestName = "launcher-manifest.json";

struct Signature {
    std::string key_id;
    std::string signature;  // 64 raw bytes
};

struct Envelope {
    std::string payload;
    std::vector<Signature> signatures;
    // The signed document itself (the root manifest, the launcher manifest), when the envelope
    // carries it: one fetch then gives the signature and the document it pins, which no cache
    // can pair with another's. Its digest is still checked against the payload.
    std::optional<std::string> document;
};

// Reads a signature file; throws SignatureError (without a subject: the caller names it). A
// member written twice in any object is refused: two readers could take different ones.
Envelope parse_envelope(std::string_view text);
std::string envelope_text(const Envelope& envelope);

// The bytes a signature covers: the domain, the type and the payload, separated by NUL.
std::string signed_message(std::string_view type, std::string_view payload);
void add_signature(Envelope& envelope, std::string_view type, const Ed25519Key& key);

struct DocumentDigest {
    std::string sha256;
    std::int64_t size = 0;
    friend bool operator==(const DocumentDigest&, const DocumentDigest&) = default;
};

struct ReleasePayload {
    std::string type;
    std::string channel;  // "dev", "prod"; empty for the launcher
    std::uint64_t sequence = 0;
    std::int64_t expires = 0;  // seconds since the epoch
    std::map<std::string, DocumentDigest> documents;
};

ReleasePayload parse_release_payload(std::string_view payload);
std::string release_payload_text(const ReleasePayload& payload);

struct KeyRole {
    std::map<std::string, std::string> keys;  // key id -> raw public key
    int threshold = 1;
};

struct TrustRoot {
    std::uint64_t version = 0;
    std::int64_t expires = 0;
    KeyRole root;
    KeyRole game_release;
    KeyRole launcher_release;
};

TrustRoot parse_trust_root(std::string_view payload);
std::string trust_root_text(const TrustRoot& root);

// The keys of the role that signs documents of `type` (the root keys for a trust root).
const KeyRole& role_of(const TrustRoot& root, std::string_view type);

// Signatures over (type, payload) that verify, by distinct keys of the role.
int valid_signatures(const Envelope& envelope, std::string_view type, const KeyRole& role);
// Signatures by keys of the role that do not verify (over other bytes, or of another type).
int broken_signatures(const Envelope& envelope, std::string_view type, const KeyRole& role);

// "2027-03-01T00:00:00Z" and back; throws SignatureError for anything else.
std::string utc_instant(std::int64_t seconds);
std::int64_t parse_utc_instant(std::string_view text);
// "2027-03-01"
std::string utc_date(std::int64_t seconds);

}  // namespace kestrane
