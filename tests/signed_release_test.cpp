// Signed releases end to end: a site made by the publisher (keys, trust root, signed release
// and launcher manifests) served by a loopback HTTPS server, checked by the launcher's own
// engine and launcher checker with a pinned trust root. Every hostile site is refused with its
// message, and nothing is installed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "launcher_update/launcher_update_checker.h"
#include "patcher/patcher.h"
#include "publish/publisher.h"
#include "publish/release_signing.h"
#include "sha256.h"
#include "signing/release_verifier.h"
#include "support/https_fixture.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::HttpsServer;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

class SignedReleases : public ::testing::Test {
  protected:
    SignedReleases() {
        fs::create_directories(site);
        server.mount("/", site);
        fs::create_directories(dir / "keys");
        for (const char* name : {"root-a", "root-b", "root-c", "root-d", "game-1", "game-2",
                                 "game-new", "launcher", "stranger"}) {
            generate_key_files(key(name));
        }
        make_root(1, {"root-a", "root-b"}, {"root-a", "root-b"}, {"game-1", "game-2"}, 2);
        pinned = read_text(trust_root_path(site, 1));
    }

    fs::path key(const std::string& name) const { return dir / "keys" / (name + ".key"); }
    fs::path pub(const std::string& name) const { return dir / "keys" / (name + ".key.pub"); }
    std::vector<fs::path> keys(std::initializer_list<const char*> names) const {
        std::vector<fs::path> paths;
        for (const char* name : names) paths.push_back(key(name));
        return paths;
    }
    std::vector<fs::path> pubs(std::initializer_list<const char*> names) const {
        std::vector<fs::path> paths;
        for (const char* name : names) paths.push_back(pub(name));
        return paths;
    }

    void make_root(std::uint64_t version, std::initializer_list<const char*> root_keys,
                   std::initializer_list<const char*> signers,
                   std::initializer_list<const char*> game_keys, int game_threshold) {
        TrustRootOptions options;
        options.site = site;
        options.version = version;
        options.root_keys = pubs(root_keys);
        options.root_threshold = 2;
        options.game_keys = pubs(game_keys);
        options.game_threshold = game_threshold;
        options.launcher_keys = pubs({"launcher"});
        options.signing_keys = keys(signers);
        publish_trust_root(options);
    }

    std::string origin() const { return "https://" + server.host(); }
    std::string root_url() const { return origin() + "/api/patcher/dev/latest/manifest.json"; }
    fs::path root_file() const { return root_manifest_path(site, "dev"); }
    fs::path signature_file() const { return signature_path(root_file()); }

    // Publishes release `version` of a two-file game, signed with `signers`.
    void publish(const std::string& version, std::vector<fs::path> signers) {
        write_text(dir / "game" / "Vantrel.sh", "#!/bin/sh\n# " + version + "\n");
        write_text(dir / "game" / "Content" / "data.pak", "data of " + version);
        ReleaseOptions options;
        options.source = dir / "game";
        options.site = site;
        options.origin = origin();
        options.version = version;
        options.executable = "Vantrel.sh";
        options.signing.keys = std::move(signers);
        publish_release(options);
    }

    VerifierSettings settings() const {
        return VerifierSettings{pinned, origin(), dir / "launcher-home" / "signed-releases.json",
                                clock};
    }
    // What a launcher's check does: the verified manifest, or the refusal.
    std::string check() {
        PatcherOptions options;
        options.release_verifier = std::make_shared<ReleaseVerifier>(settings());
        options.channel = "dev";
        options.status_cb = [this](const std::string& line) { statuses.push_back(line); };
        try {
            Patcher(install, options).update_from_distribution(root_url(), "linux");
        } catch (const SignatureError& error) {
            return error.what();
        }
        return "accepted";
    }
    bool nothing_installed() const {
        return !fs::exists(install / "Vantrel.sh") && !fs::exists(install / "Content");
    }
    // Writes a signature file by hand: any payload, type and keys.
    void write_signature(const ReleasePayload& payload, std::string_view type,
                         std::vector<fs::path> signers, const fs::path& file) {
        Envelope envelope;
        envelope.payload = release_payload_text(payload);
        for (const Ed25519Key& signer : read_private_keys(signers)) {
            add_signature(envelope, type, signer);
        }
        write_text(file, envelope_text(envelope));
    }
    ReleasePayload published_payload() const {
        return parse_release_payload(parse_envelope(read_text(signature_file())).payload);
    }

    TempDir dir;
    fs::path site = dir / "site";
    fs::path install = dir / "install";
    HttpsServer server;
    std::string pinned;
    std::function<double()> clock = unix_now_for_tests;
    std::vector<std::string> statuses;

    static double unix_now_for_tests() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

TEST_F(SignedReleases, ASignedReleaseInstallsAndSaysWhoSignedIt) {
    publish("1.0.0", keys({"game-1", "game-2"}));
    EXPECT_EQ(check(), "accepted");
    EXPECT_EQ(read_text(install / "Content" / "data.pak"), "data of 1.0.0");
    ASSERT_FALSE(statuses.empty());
    const std::string game_1 = ed25519_key_id(read_public_key(pub("game-1"))).substr(0, 16);
    const std::string game_2 = ed25519_key_id(read_public_key(pub("game-2"))).substr(0, 16);
    const std::string said = statuses.front();
    EXPECT_TRUE(said.rfind("Signed release 1.0.0: key " + game_1, 0) == 0 ||
                said.rfind("Signed release 1.0.0: key " + game_2, 0) == 0)
        << said;
    EXPECT_NE(said.find(", sequence 1, valid until "), std::string::npos) << said;
    // The state remembers it; the next release moves on.
    publish("1.1.0", keys({"game-1", "game-2"}));
    EXPECT_EQ(check(), "accepted");
    EXPECT_EQ(read_text(install / "Content" / "data.pak"), "data of 1.1.0");
    // The publisher's own check agrees with the launcher's.
    const std::vector<std::string> verified = verify_site(site, origin(), pinned);
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_NE(verified[0].find("dev linux: Signed release 1.1.0"), std::string::npos)
        << verified[0];
}

TEST_F(SignedReleases, HostileSitesAreRefusedAndNothingIsInstalled) {
    publish("1.0.0", keys({"game-1", "game-2"}));
    const std::string original_manifest = read_text(root_file());
    const std::string original_signature = read_text(signature_file());
    const ReleasePayload payload = published_payload();
    const std::string host = server.host();
    const std::string subject = "The release manifest from " + host;

    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string refusal;
    };
    const Case cases[] = {
        {"an unknown key",
         [&] { write_signature(payload, kGameReleaseType, keys({"stranger"}), signature_file()); },
         subject + " is signed by an unknown key"},
        {"below the threshold",
         [&] { write_signature(payload, kGameReleaseType, keys({"game-1"}), signature_file()); },
         subject + " is signed by 1 of the 2 keys it needs"},
        {"over other bytes",
         [&] {
             auto envelope = nlohmann::json::parse(original_signature);
             ReleasePayload changed = payload;
             changed.sequence += 5;
             envelope["payload"] = base64_encode(release_payload_text(changed));
             write_text(signature_file(), envelope.dump());
         },
         subject + " has a signature that does not verify"},
        {"of another type",
         [&] {
             ReleasePayload launcher = payload;
             launcher.type = std::string(kLauncherReleaseType);
             write_signature(launcher, kGameReleaseType, keys({"game-1", "game-2"}),
                             signature_file());
         },
         subject + " is signed as a launcher release, not a game release"},
        {"for another channel",
         [&] {
             ReleasePayload prod = payload;
             prod.channel = "prod";
             write_signature(prod, kGameReleaseType, keys({"game-1", "game-2"}), signature_file());
         },
         subject + " is signed for the prod channel, not dev"},
        {"a truncated envelope",
         [&] {
             write_text(signature_file(),
                        original_signature.substr(0, original_signature.size() / 2));
         },
         subject + " has a malformed signature file"},
        {"an oversized envelope",
         [&] { write_text(signature_file(), std::string(70 * 1024, ' ')); },
         subject + " has a signature file larger than 64 KiB"},
        {"no signature file", [&] { fs::remove(signature_file()); }, subject + " is not signed"},
        {"a manifest changed after signing",
         [&] {
             write_text(root_file(),
                        original_manifest.substr(0, original_manifest.size() - 1) + " }");
         },
         subject + " is not the one its signed release names"},
        {"an expired payload", [&] { clock = [] { return unix_now_for_tests() + 91.0 * 86400; }; },
         subject + " expired on " + utc_date(payload.expires)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(root_file(), original_manifest);
        write_text(signature_file(), original_signature);
        clock = unix_now_for_tests;
        c.spoil();
        EXPECT_EQ(check(), c.refusal);
        EXPECT_TRUE(nothing_installed());
    }
}

TEST_F(SignedReleases, NoRollbackNoEquivocationAndNoMixingOfReleases) {
    publish("1.0.0", keys({"game-1", "game-2"}));
    const std::string old_manifest = read_text(root_file());
    const std::string old_signature = read_text(signature_file());
    publish("1.1.0", keys({"game-1", "game-2"}));
    EXPECT_EQ(check(), "accepted");
    const std::string subject = "The release manifest from " + server.host();

    // Back to the older release, validly signed in its day.
    write_text(root_file(), old_manifest);
    write_text(signature_file(), old_signature);
    fs::remove_all(install);
    EXPECT_EQ(check(), subject + " is older than the release this launcher already saw " +
                           "(sequence 1 < 2)");
    EXPECT_TRUE(nothing_installed());

    // The same sequence with other bytes: a second story for one release.
    publish("1.2.0", keys({"game-1", "game-2"}));
    ReleasePayload twin = published_payload();
    twin.sequence = 2;
    write_signature(twin, kGameReleaseType, keys({"game-1", "game-2"}), signature_file());
    EXPECT_EQ(check(), subject + " differs from the release this launcher already saw under " +
                           "the same sequence (2)");

    // A platform manifest of another release behind the signed root manifest.
    publish("1.3.0", keys({"game-1", "game-2"}));
    const fs::path platform_130 = site / "releases/dev/1.3.0/linux.json";
    write_text(platform_130, read_text(site / "releases/dev/1.2.0/linux.json"));
    EXPECT_EQ(check(), "The platform manifest " + origin() +
                           "/releases/dev/1.3.0/linux.json is not the one its signed release "
                           "names");
    EXPECT_TRUE(nothing_installed());
}

TEST_F(SignedReleases, ALauncherManifestReplayedToOfferAnOlderBuildIsRefused) {
    write_text(dir / "Kestrane-0.2.0.AppImage", "#!/bin/sh\n# 0.2.0\n");
    write_text(dir / "Kestrane-0.3.0.AppImage", "#!/bin/sh\n# 0.3.0\n");
    LauncherOptions options;
    options.site = site;
    options.origin = origin();
    options.version = "0.2.0";
    options.builds = {{"linux", "x64", dir / "Kestrane-0.2.0.AppImage"}};
    options.signing.keys = keys({"launcher"});
    publish_launcher(options);
    const fs::path manifest = launcher_manifest_path(site);
    const std::string old_manifest = read_text(manifest);
    const std::string old_signature = read_text(signature_path(manifest));
    options.version = "0.3.0";
    options.builds = {{"linux", "x64", dir / "Kestrane-0.3.0.AppImage"}};
    publish_launcher(options);

    auto fetch = [&] {
        LauncherUpdateChecker checker(nullptr, {}, std::make_shared<ReleaseVerifier>(settings()));
        try {
            return checker.fetch_manifest(origin() + "/launcher/latest/launcher-manifest.json")
                .version;
        } catch (const SignatureError& error) {
            return std::string(error.what());
        }
    };
    EXPECT_EQ(fetch(), "0.3.0");
    write_text(manifest, old_manifest);
    write_text(signature_path(manifest), old_signature);
    EXPECT_EQ(fetch(), "The launcher manifest from " + server.host() +
                           " is older than the release this launcher already saw (sequence 1 < 2)");
    // Signed with a game key, a launcher manifest is signed by an unknown key.
    ReleasePayload payload = parse_release_payload(parse_envelope(old_signature).payload);
    payload.sequence = 9;
    write_signature(payload, kLauncherReleaseType, keys({"game-1"}), signature_path(manifest));
    EXPECT_EQ(fetch(),
              "The launcher manifest from " + server.host() + " is signed by an unknown key");
}

// Root v1 -> v2 -> v3 published while a launcher pinned to v1 was offline: it follows the chain
// one version at a time, accepts a release signed by a key that only v3 names, and then refuses
// the key v3 dropped.
TEST_F(SignedReleases, ALauncherFollowsARotatedTrustRootAndDropsRetiredKeys) {
    make_root(2, {"root-b", "root-c"}, {"root-a", "root-b", "root-c"}, {"game-1", "game-2"}, 2);
    make_root(3, {"root-c", "root-d"}, {"root-b", "root-c", "root-d"}, {"game-new"}, 1);
    publish("1.0.0", keys({"game-new"}));
    EXPECT_EQ(check(), "accepted");
    publish("1.1.0", keys({"game-1", "game-2"}));
    EXPECT_EQ(check(),
              "The release manifest from " + server.host() + " is signed by an unknown key");
}

TEST_F(SignedReleases, TrustRootChainsWithAGapOrOnlyNewKeysAreRefused) {
    publish("1.0.0", keys({"game-1", "game-2"}));
    const std::string host = server.host();
    // Rotated by the new keys alone: a thief with fresh keys cannot take over.
    TrustRoot rogue = parse_trust_root(parse_envelope(pinned).payload);
    rogue.version = 2;
    rogue.root.keys.clear();
    for (const char* name : {"root-c", "root-d"}) {
        const std::string raw = read_public_key(pub(name));
        rogue.root.keys.emplace(ed25519_key_id(raw), raw);
    }
    Envelope envelope;
    envelope.payload = trust_root_text(rogue);
    for (const Ed25519Key& signer : read_private_keys(keys({"root-c", "root-d"}))) {
        add_signature(envelope, kTrustRootType, signer);
    }
    write_text(trust_root_path(site, 2), envelope_text(envelope));
    EXPECT_EQ(check(), "The trust root 2 from " + host +
                           " is signed by an unknown key (by the root keys of version 1)");
    EXPECT_TRUE(nothing_installed());

    // Version 3 where version 2 belongs.
    rogue.version = 3;
    envelope.payload = trust_root_text(rogue);
    envelope.signatures.clear();
    for (const Ed25519Key& signer : read_private_keys(keys({"root-a", "root-b"}))) {
        add_signature(envelope, kTrustRootType, signer);
    }
    write_text(trust_root_path(site, 2), envelope_text(envelope));
    EXPECT_EQ(check(), "The trust root 2 from " + host + " has version 3, not 2");
    EXPECT_TRUE(nothing_installed());
}

TEST_F(SignedReleases, ARecordThatCannotBeTrustedRefusesUntilItIsRemoved) {
    publish("1.0.0", keys({"game-1", "game-2"}));
    const fs::path state = settings().state_path;
    fs::create_directories(state.parent_path());
    write_text(state, "{ not json");
    EXPECT_EQ(check(), "The record of accepted signed releases " + state.string() +
                           " cannot be read; remove it to start afresh");
    fs::remove(state);
    write_text(dir / "elsewhere.json", "{}");
    fs::create_symlink(dir / "elsewhere.json", state);
    EXPECT_EQ(check(), "The record of accepted signed releases " + state.string() +
                           " is not a regular file; remove it to start afresh");
    EXPECT_TRUE(nothing_installed());
    fs::remove(state);
    EXPECT_EQ(check(), "accepted");
    EXPECT_EQ(read_text(dir / "elsewhere.json"), "{}");
}

TEST_F(SignedReleases, ThePublisherRefusesShortExpiriesAndRenewsWithoutChangingTheRelease) {
    write_text(dir / "game" / "Vantrel.sh", "#!/bin/sh\n");
    ReleaseOptions options;
    options.source = dir / "game";
    options.site = site;
    options.origin = origin();
    options.version = "1.0.0";
    options.signing.keys = keys({"game-1", "game-2"});
    options.signing.expires_days = 6;
    EXPECT_EQ(testing::failure_message([&] { publish_release(options); }),
              "Refusing to sign a game release that expires within 7 days (--expires-days 6)");
    EXPECT_FALSE(fs::exists(root_file()));
    options.signing.expires_days = 20;
    const PublishedRelease published = publish_release(options);
    ASSERT_TRUE(published.warning.has_value());
    EXPECT_EQ(*published.warning,
              "warning: a game release expires in 20 days; launchers refuse it afterwards until "
              "it is signed again");
    const ReleasePayload first = published_payload();
    const std::string manifest = read_text(root_file());
    EXPECT_FALSE(resign(site, "dev", {keys({"game-1", "game-2"}), 90}).has_value());
    const ReleasePayload renewed = published_payload();
    EXPECT_EQ(renewed.sequence, first.sequence + 1);
    EXPECT_GT(renewed.expires, first.expires);
    EXPECT_EQ(renewed.documents, first.documents);
    EXPECT_EQ(read_text(root_file()), manifest);
    EXPECT_EQ(check(), "accepted");
    // A key file is created once, owner-only, and never overwritten.
    EXPECT_EQ(fs::status(key("game-1")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(testing::failure_message([&] {
                  generate_key_files(key("game-1"));
              }).find("Cannot create the key file"),
              std::string::npos);
}

}  // namespace
}  // namespace kestrane
