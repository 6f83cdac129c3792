#pragma once

// The launcher's trust in what it installs and starts. A launcher built with a trust root (the
// first version of the studio's root of keys) believes a game release or a launcher release
// only when its signature file, beside the document, is signed by enough keys of the role the
// current trust root names, for this channel and type, not expired, and not older than what this
// launcher already accepted. Newer trust roots are followed one version at a time, each signed
// by the keys of the one before and by its own. What was accepted is kept in a small state
// file beside the settings, written only once a whole check verified.
//
// A launcher built without a trust root has no verifier at all and behaves as before.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "signing/signed_documents.h"

namespace kestrane {

struct VerifierSettings {
    // The pinned first trust root: a trust root's signature file as the publisher writes it.
    std::string trust_root;
    // "https://host[:port]" of the distribution server, which serves "/trust/root/{N}.json".
    std::string distribution_origin;
    std::filesystem::path state_path;
    std::function<double()> clock;  // seconds since the epoch; absent: the system's
};

// A signed answer that is sound in itself but not the newest this launcher accepted: a release
// older than one already seen, or a signature whose documents are not the ones beside it (a
// cache that holds one half of a publish). A launcher whose installation matches the newest
// release it accepted may keep that release instead of failing.
class StaleReleaseError : public SignatureError {
  public:
    enum class Kind { older, mixed };
    StaleReleaseError(const std::string& message, Kind kind)
        : SignatureError(message), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// The newest release this launcher accepted, with the manifest it verified then.
struct RememberedRelease {
    std::string release;   // "1.2.0"
    std::string manifest;  // the platform manifest's (or the launcher manifest's) exact text
};

// Clock skew the expiry check forgives.
inline constexpr std::int64_t kExpiryToleranceSeconds = 3600;

// "signed-releases.json" beside the settings file.
std::filesystem::path signed_release_state_path(const std::filesystem::path& settings_path);

class ReleaseVerifier {
  public:
    // Throws SignatureError when the pinned trust root is not one.
    explicit ReleaseVerifier(VerifierSettings settings);

    // What one verified signature file says, until it is committed.
    struct Verified {
        ReleasePayload payload;
        std::string document;  // the document under `name`, as verified
        std::string payload_sha256;
        std::string state_key;   // "game-release/dev", "launcher-release"
        std::string signer;      // the first key id that signed it
        std::string subject;     // "The release manifest from host"
        std::string trust_root;  // the trust root payload in force, to remember
    };

    // Fetches `document_url` + ".sig" and checks it as a signature of type `type` for `channel`
    // that signs a document under `name`: the one the envelope carries, or else the one
    // `fetch_document` returns (an envelope of an older publisher). Follows newer trust roots
    // first. Throws SignatureError with the reason (StaleReleaseError for an older release or
    // a mismatched document); network failures pass as they are.
    Verified verify(HttpClient& http, const HttpOptions& request, std::string_view type,
                    const std::string& channel, const std::string& document_url,
                    const std::function<std::string()>& fetch_document, const std::string& name);

    // A further document the same release signs (a platform manifest), under `name`. Throws
    // StaleReleaseError (mixed) when it is not the one the release names.
    void check_document(const Verified& verified, const std::string& name,
                        std::string_view document, const std::string& what) const;

    // Records the release (and the trust root) as accepted, with the manifest that a later
    // stale answer may fall back on: `release` its version, `manifest_key` the platform (empty
    // for the launcher), `manifest` its exact text.
    void commit(const Verified& verified, const std::string& release = {},
                const std::string& manifest_key = {}, std::string_view manifest = {});

    // The newest accepted release of this type and channel with its remembered manifest, when
    // the record holds one whose digest still matches.
    std::optional<RememberedRelease> remembered(std::string_view type, const std::string& channel,
                                                const std::string& manifest_key) const;

    // "Release 1.1.0 is signed by key 1a2b3c4d5e6f7a8b, valid until 2027-03-01." and the like.
    static std::string describe(const Verified& verified, const std::string& release);

  private:
    struct State;
    State read_state() const;
    TrustRoot current_root(const State& state, std::string& payload) const;
    TrustRoot follow_root_chain(HttpClient& http, const HttpOptions& request, TrustRoot root,
                                std::string& payload) const;
    std::int64_t now() const;
    std::filesystem::path remembered_path(const std::string& state_key,
                                          const std::string& manifest_key) const;

    VerifierSettings settings_;
    std::string pinned_payload_;
    TrustRoot pinned_;
    mutable std::mutex lock_;
};

}  // namespace kestrane
