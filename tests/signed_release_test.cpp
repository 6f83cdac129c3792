// Signed releases end to end: a site made by the publisher (keys, trust root, signed release
// and launcher manifests) served by a loopback HTTPS server, checked by the launcher's own
// engine and launcher checker with a pinned trust root. Every hostile site is refused with its
// message, and nothing is installed.
#include <gtest/gtest.h>

#include <httplib.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/sha256.h"
#include "launcher_update/launcher_update_checker.h"
#include "patcher/patcher.h"
#include "platform/system.h"
#include "presentation/failure_cause.h"
#include "publish/publisher.h"
#include "publish/release_signing.h"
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

// GoogleTest builds a new fixture for each test, so each starts with its own keys, site, server
// and empty install directory. The publishing helpers change files under site, the server hands
// them out, and check() or plan_only() plays a launcher that starts afresh. What such launchers
// share between calls is on the disk: the installed game and the record of accepted releases.
class SignedReleases : public ::testing::Test {
  protected:
    SignedReleases() {
        fs::create_directories(site);
        server.mount("/", site);
        fs::create_directories(dir / "keys");
        // Key files come first because make_root() reads their public halves. Root 1 names the
        // first two root keys, both numbered game keys and the launcher key; the others wait for
        // rotations, and no root in these tests names "stranger".
        for (const char* name : {"root-a", "root-b", "root-c", "root-d", "game-1", "game-2",
                                 "game-new", "launcher", "stranger"}) {
            generate_key_files(key(name));
        }
        // Both game keys must sign, since the threshold is 2 of 2. A release signed by game-1
        // alone is therefore refused under this root.
        make_root(1, {"root-a", "root-b"}, {"root-a", "root-b"}, {"game-1", "game-2"}, 2);
        // The launcher's copy of root 1 is taken once, here. Roots published later reach it
        // through the server, as they would reach a launcher already shipped.
        pinned = read_text(trust_root_path(site, 1));
    }

    fs::path key(const std::string& name) const { return dir / "keys" / (name + ".key"); }
    // generate_key_files() is given just the private path and puts the public half beside it with
    // .pub added, so this name has to follow that rule.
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

    // root_keys are the keys the new root names; signers are the keys that sign it, and in a
    // rotation these include keys of the root before it. The root threshold is fixed at 2, so a
    // root needs two valid signers from each side.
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
        // Both files carry the version in their content, so two releases differ in each file and a
        // test can tell from data.pak which one is installed.
        write_text(dir / "game" / "Vantrel.sh", "#!/bin/sh\n# " + version + "\n");
        write_text(dir / "game" / "Content" / "data.pak", "data of " + version);
        ReleaseOptions options;
        options.source = dir / "game";
        options.site = site;
        options.origin = origin();
        options.version = version;
        options.executable = "Vantrel.sh";
        // An empty list makes an unsigned release, which the publisher refuses on a site that has
        // a trust root.
        options.signing.keys = std::move(signers);
        publish_release(options);
    }

    // Publishes launcher `version` (one Linux build), signed with `signers`.
    void publish_launcher_build(const std::string& version, std::vector<fs::path> signers) {
        // The build is written outside the site; publishing puts a copy under launcher/<version>/,
        // and that copy is the one the site check reads.
        const fs::path build = dir / ("Kestrane-" + version + ".AppImage");
        write_text(build, "#!/bin/sh\n# " + version + "\n");
        LauncherOptions options;
        options.site = site;
        options.origin = origin();
        options.version = version;
        options.builds = {{"linux", "x64", build}};
        options.signing.keys = std::move(signers);
        publish_launcher(options);
    }
    fs::path launcher_signature() const { return signature_path(launcher_manifest_path(site)); }
    // The platform manifest the published root manifest names, in the site.
    fs::path platform_file() const {
        const std::string url =
            nlohmann::json::parse(read_text(root_file()))["platforms"]["linux"]["manifestUrl"];
        return site / url.substr(origin().size() + 1);
    }
    // What a check finds without installing: the release and the plan's size, or the refusal.
    std::string plan_only(std::string* notice = nullptr) {
        // Fetching and planning stop short of the install step, so the result shows what would be
        // downloaded while the game stays as it is.
        PatcherOptions options;
        options.release_verifier = std::make_shared<ReleaseVerifier>(settings());
        options.channel = "dev";
        try {
            Patcher patcher(install, options);
            const Manifest manifest = patcher.fetch_platform_manifest(root_url(), "linux");
            const UpdatePlan plan = patcher.plan_update(manifest);
            // The notice is set when a stale answer was tolerated. Otherwise the caller gets an
            // empty string, so text from an earlier call does not linger.
            if (notice != nullptr) *notice = manifest.stale_notice.value_or("");
            return *manifest.release_version + ", " + std::to_string(plan.files.size()) +
                   " to fetch";
        } catch (const SignatureError& error) {
            return error.what();
        }
    }

    // Built anew for each verifier, so a test that replaces clock sees the change at its next
    // check. The record's path stays the same throughout a test, which is how a later check knows
    // what an earlier one accepted.
    VerifierSettings settings() const {
        return VerifierSettings{pinned, origin(), dir / "launcher-home" / "signed-releases.json",
                                clock};
    }
    // What a launcher's check does: the verified manifest, or the refusal.
    std::string check() {
        // A new verifier each time stands for a launcher that was restarted: whatever it
        // remembers, it has read from the record on disk. Just SignatureError becomes a return
        // value; another exception escapes and fails the test.
        PatcherOptions options;
        options.release_verifier = std::make_shared<ReleaseVerifier>(settings());
        options.channel = "dev";
        // Lines pile up over all checks of a test, so statuses.front() is the first line of the
        // first check.
        options.observer = log_lines([this](const std::string& line) { statuses.push_back(line); });
        try {
            Patcher(install, options).update_from_distribution(root_url(), "linux");
        } catch (const SignatureError& error) {
            return error.what();
        }
        return "accepted";
    }
    // Looks for both parts of the game, so an update that stopped after one of them counts as
    // installed.
    bool nothing_installed() const {
        return !fs::exists(install / "Vantrel.sh") && !fs::exists(install / "Content");
    }
    // Writes a signature file by hand: any payload, type and keys.
    void write_signature(const ReleasePayload& payload, std::string_view type,
                         std::vector<fs::path> signers, const fs::path& file) {
        // Goes round the publisher and its refusals, so a test can make signatures the publisher
        // would not. The type that is signed is a separate argument from payload.type, which lets
        // the two disagree. No document is put in the envelope, so the manifest file beside it has
        // to match the payload.
        Envelope envelope;
        envelope.payload = release_payload_text(payload);
        for (const Ed25519Key& signer : read_private_keys(signers)) {
            add_signature(envelope, type, signer);
        }
        write_text(file, envelope_text(envelope));
    }
    // Parses without checking a signature, so it also reads envelopes that a test wrote by hand.
    ReleasePayload published_payload() const {
        return parse_release_payload(parse_envelope(read_text(signature_file())).payload);
    }

    // Members are built in this order and destroyed in reverse. site and install are derived from
    // dir, so dir must come first, and the server is gone before the directory it serves from.
    TempDir dir;
    fs::path site = dir / "site";
    fs::path install = dir / "install";
    HttpsServer server;
    std::string pinned;
    // Real time unless a test replaces it. The verifier gets a copy through settings(), so a
    // change counts from the next verifier on.
    std::function<double()> clock = unix_now_for_tests;
    std::vector<std::string> statuses;

    // Seconds since the epoch as a double, the unit in which the expiry case adds 91.0 * 86400 for
    // 91 days.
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
    // Status lines and error texts show the first 16 characters of a key's id, so the expected
    // value is cut to the same length.
    const std::string game_1 = ed25519_key_id(read_public_key(pub("game-1"))).substr(0, 16);
    const std::string game_2 = ed25519_key_id(read_public_key(pub("game-2"))).substr(0, 16);
    const std::string said = statuses.front();
    // rfind with position 0 can match at the start alone, which makes it a test for a prefix.
    // Either key may be the one named, because the order of the two signatures is not part of what
    // is tested.
    EXPECT_TRUE(said.rfind("Signed release 1.0.0: key " + game_1, 0) == 0 ||
                said.rfind("Signed release 1.0.0: key " + game_2, 0) == 0)
        << said;
    // The first release of a channel has sequence 1.
    EXPECT_NE(said.find(", sequence 1, valid until "), std::string::npos) << said;
    // The state remembers it; the next release moves on.
    publish("1.1.0", keys({"game-1", "game-2"}));
    EXPECT_EQ(check(), "accepted");
    EXPECT_EQ(read_text(install / "Content" / "data.pak"), "data of 1.1.0");
    // The publisher's own check agrees with the launcher's.
    const std::vector<std::string> verified = verify_site(site, origin(), pinned);
    // One line, for the dev channel on Linux: this site has no launcher manifest, which would add
    // a second.
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_NE(verified[0].find("dev linux: Signed release 1.1.0"), std::string::npos)
        << verified[0];
}

TEST_F(SignedReleases, HostileSitesAreRefusedAndNothingIsInstalled) {
    publish("1.0.0", keys({"game-1", "game-2"}));
    const std::string original_manifest = read_text(root_file());
    const std::string original_signature = read_text(signature_file());
    // Taken before a case spoils the site, so the forged payloads below start from the real
    // document hashes and differ from a good one in a single respect.
    const ReleasePayload payload = published_payload();
    const std::string host = server.host();
    const std::string subject = "The release manifest from " + host;

    struct Case {
        // The spoil functions capture by reference and run later, inside the loop, each against a
        // site that has just been restored.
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
             // The signatures stay as they were while the payload moves from sequence 1 to 6, so
             // known key ids stand over bytes they did not sign.
             auto envelope = nlohmann::json::parse(original_signature);
             ReleasePayload changed = payload;
             changed.sequence += 5;
             envelope["payload"] = base64_encode(release_payload_text(changed));
             write_text(signature_file(), envelope.dump());
         },
         subject + " has a signature that does not verify"},
        {"of another type",
         [&] {
             // Both signatures are valid and made with the type the verifier expects. The type
             // written inside the payload is the one thing wrong, so that field must be checked on
             // its own.
             ReleasePayload launcher = payload;
             launcher.type = std::string(kLauncherReleaseType);
             write_signature(launcher, kGameReleaseType, keys({"game-1", "game-2"}),
                             signature_file());
         },
         subject + " is signed as a launcher release, not a game release"},
        {"for another channel",
         [&] {
             // The dev and prod channels share the same game keys here, so the signatures hold.
             // Without the check of the channel field, a prod release could be replayed to dev
             // launchers.
             ReleasePayload prod = payload;
             prod.channel = "prod";
             write_signature(prod, kGameReleaseType, keys({"game-1", "game-2"}), signature_file());
         },
         subject + " is signed for the prod channel, not dev"},
        {"a truncated envelope",
         [&] {
             // Half of the text is no complete JSON; it must end as a refusal with a message, not
             // as a parser's exception.
             write_text(signature_file(),
                        original_signature.substr(0, original_signature.size() / 2));
         },
         subject + " has a malformed signature file"},
        {"an oversized envelope",
         [&] { write_text(signature_file(), std::string(70 * 1024, ' ')); },
         subject + " has a signature file larger than 64 KiB"},
        {"no signature file", [&] { fs::remove(signature_file()); }, subject + " is not signed"},
        {"a manifest changed after signing, inside the envelope",
         [&] {
             // The payload and its signatures stay intact and only the carried manifest changes.
             // One character is dropped and two are added, so it is one byte longer than the
             // manifest whose hash was signed.
             auto envelope = nlohmann::json::parse(original_signature);
             envelope["document"] =
                 base64_encode(original_manifest.substr(0, original_manifest.size() - 1) + " }");
             write_text(signature_file(), envelope.dump());
         },
         subject + " is not the one its signed release names"},
        {"a manifest changed after signing, beside an envelope without it",
         [&] {
             // Without the carried document the verifier has to take the manifest from its own
             // address, so the changed bytes go there. The signed hash must catch them on this
             // path too.
             auto envelope = nlohmann::json::parse(original_signature);
             envelope.erase("document");
             write_text(signature_file(), envelope.dump());
             write_text(root_file(),
                        original_manifest.substr(0, original_manifest.size() - 1) + " }");
         },
         subject + " is not the one its signed release names"},
        {"a member written twice",
         [&] {
             // The reader keeps the last "payload": a forged one after the signed one.
             const auto at = original_signature.find("\"signatures\"");
             // If the member were not found, at would be npos and the second substr() would throw,
             // so this case cannot pass on a file left unchanged.
             write_text(signature_file(), original_signature.substr(0, at) +
                                              "\"payload\": \"e30=\",\n  " +
                                              original_signature.substr(at));
         },
         subject + " has a signature file that names a member twice"},
        {"an expired payload", [&] { clock = [] { return unix_now_for_tests() + 91.0 * 86400; }; },
         subject + " expired on " + utc_date(payload.expires)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Manifest, signature and clock are all put back before each case, because a case may
        // change any of them. Otherwise a refusal could come from the damage done by the case
        // before.
        write_text(root_file(), original_manifest);
        write_text(signature_file(), original_signature);
        clock = unix_now_for_tests;
        c.spoil();
        EXPECT_EQ(check(), c.refusal);
        // No case is accepted, so the install directory stays empty from the first to the last and
        // one check after each is enough.
        EXPECT_TRUE(nothing_installed());
    }
}

TEST_F(SignedReleases, NoRollbackNoEquivocationAndNoMixingOfReleases) {
    publish("1.0.0", keys({"game-1", "game-2"}));
    // Both files of 1.0.0 are kept now because the next publish() replaces them at the same
    // addresses.
    const std::string old_manifest = read_text(root_file());
    const std::string old_signature = read_text(signature_file());
    publish("1.1.0", keys({"game-1", "game-2"}));
    // Accepting 1.1.0 writes sequence 2 to the record. The refusals that follow depend on it.
    EXPECT_EQ(check(), "accepted");
    const std::string subject = "The release manifest from " + server.host();

    // Back to the older release, validly signed in its day.
    write_text(root_file(), old_manifest);
    // Manifest and signature go back together, so they match and the keys are right. The
    // remembered sequence is the one ground left for refusing them.
    write_text(signature_file(), old_signature);
    // The game has to go: a launcher whose files are exactly 1.1.0 would treat the older answer as
    // a lagging cache and carry on.
    fs::remove_all(install);
    EXPECT_EQ(check(), subject + " is older than the release this launcher already saw " +
                           "(sequence 1 < 2)");
    EXPECT_TRUE(nothing_installed());

    // The same sequence with other bytes: a second story for one release.
    publish("1.2.0", keys({"game-1", "game-2"}));
    // Release 1.2.0 has content of its own. Lowering its sequence to 2 gives a validly signed
    // payload under the number by which the launcher accepted 1.1.0.
    ReleasePayload twin = published_payload();
    twin.sequence = 2;
    write_signature(twin, kGameReleaseType, keys({"game-1", "game-2"}), signature_file());
    EXPECT_EQ(check(), subject + " differs from the release this launcher already saw under " +
                           "the same sequence (2)");

    // A platform manifest of another release behind the signed root manifest.
    publish("1.3.0", keys({"game-1", "game-2"}));
    const std::string platform_url =
        nlohmann::json::parse(read_text(root_file()))["platforms"]["linux"]["manifestUrl"];
    // The manifest of 1.2.0 is a real one, put at the address of 1.3.0. The root manifest and its
    // signature are untouched, so the mix shows up only when the platform manifest is compared
    // with the hash in the signed payload.
    write_text(site / platform_url.substr(origin().size() + 1),
               read_text(site / "releases/dev/1.2.0/linux.json"));
    EXPECT_EQ(check(),
              "The platform manifest " + platform_url + " is not the one its signed release names");
    EXPECT_TRUE(nothing_installed());
}

TEST_F(SignedReleases, ALauncherManifestReplayedToOfferAnOlderBuildIsRefused) {
    // Two builds with different content, published one after the other, give the launcher channel
    // sequences 1 and 2.
    write_text(dir / "Kestrane-0.2.0.AppImage", "#!/bin/sh\n# 0.2.0\n");
    write_text(dir / "Kestrane-0.3.0.AppImage", "#!/bin/sh\n# 0.3.0\n");
    LauncherOptions options;
    options.site = site;
    options.origin = origin();
    options.version = "0.2.0";
    // Built for the system this test runs on, which is what its launcher asks for.
    options.builds = {{current_os_name(), current_arch(), dir / "Kestrane-0.2.0.AppImage"}};
    options.signing.keys = keys({"launcher"});
    publish_launcher(options);
    const fs::path manifest = launcher_manifest_path(site);
    // The text of 0.2.0 is saved here, since publishing 0.3.0 writes to the same two paths.
    const std::string old_manifest = read_text(manifest);
    const std::string old_signature = read_text(signature_path(manifest));
    options.version = "0.3.0";
    options.builds = {{current_os_name(), current_arch(), dir / "Kestrane-0.3.0.AppImage"}};
    publish_launcher(options);

    // What a launcher of `running` version learns: the version on offer, "current", or the
    // refusal; with the notice a stale answer left.
    std::string notice;
    // The default version is older than both builds, so a plain call is offered whatever the
    // manifest names. Each return yields a std::string, which the lambda needs to have one return
    // type; hence the conversions.
    auto fetch = [&](const std::string& running = "0.1.0") {
        // Checker and verifier are new at each call, so the highest sequence seen has to come from
        // the record on disk.
        LauncherUpdateChecker checker(nullptr, {}, std::make_shared<ReleaseVerifier>(settings()));
        try {
            const auto update =
                checker.check(origin() + "/launcher/latest/launcher-manifest.json", running);
            // Overwritten by each check that succeeds, so notice belongs to the last call that was
            // not refused.
            notice = checker.stale_notice.value_or("");
            return update ? update->manifest.version : std::string("current");
        } catch (const SignatureError& error) {
            return std::string(error.what());
        }
    };
    // This first check accepts sequence 2 and records it; without that the replay below would look
    // like a new release.
    EXPECT_EQ(fetch(), "0.3.0");
    write_text(manifest, old_manifest);
    write_text(signature_path(manifest), old_signature);
    // A launcher older than the newest build it saw gets nothing from a replay: no download.
    EXPECT_EQ(fetch(), "The launcher manifest from " + server.host() +
                           " is older than the release this launcher already saw (sequence 1 < 2)");
    // One that runs that build is current, as it was: a cache that lags does not block play.
    EXPECT_EQ(fetch("0.3.0"), "current");
    EXPECT_EQ(notice,
              "The update server offered an older launcher release than 0.3.0; the launcher is up "
              "to date.");
    // Signed with a game key, a launcher manifest is signed by an unknown key.
    ReleasePayload payload = parse_release_payload(parse_envelope(old_signature).payload);
    // A sequence above the recorded 2 rules out a refusal for age, and the signed type is the
    // right one. That leaves the key: game-1 is in the trust root, but not among its launcher
    // keys.
    payload.sequence = 9;
    write_signature(payload, kLauncherReleaseType, keys({"game-1"}), signature_path(manifest));
    EXPECT_EQ(fetch(),
              "The launcher manifest from " + server.host() + " is signed by an unknown key");
}

// Root v1 -> v2 -> v3 published while a launcher pinned to v1 was offline: it follows the chain
// one version at a time, accepts a release signed by a key that only v3 names, and then refuses
// the key v3 dropped.
TEST_F(SignedReleases, ALauncherFollowsARotatedTrustRootAndDropsRetiredKeys) {
    // Each root is signed by two keys of the root before it and two of its own. For root 2 these
    // are root-a and root-b of version 1, and root-b and root-c of version 2. Root 3 repeats the
    // pattern with root-b and root-c, then root-c and root-d.
    make_root(2, {"root-b", "root-c"}, {"root-a", "root-b", "root-c"}, {"game-1", "game-2"}, 2);
    // The game keys are replaced as well: game-new alone is enough from here on, and game-1 and
    // game-2 no longer count.
    make_root(3, {"root-c", "root-d"}, {"root-b", "root-c", "root-d"}, {"game-new"}, 1);
    publish("1.0.0", keys({"game-new"}));
    EXPECT_EQ(check(), "accepted");
    // The publisher no longer signs with the retired keys; signed by hand, launchers refuse it.
    EXPECT_EQ(testing::failure_message([&] {
                  publish("1.1.0", keys({"game-1", "game-2"}));
              }),
              "The key " + key("game-1").string() + " (" +
                  ed25519_key_id(read_public_key(pub("game-1"))).substr(0, 16) +
                  ") is not a game-release key of trust root 3; launchers would refuse what it "
                  "signs");
    // The refused publish() left the files of 1.0.0 in place, so this is still its payload.
    ReleasePayload retired = published_payload();
    // One sequence higher, so that the release cannot be refused as an old one. These two keys
    // would have been enough under root 1.
    retired.sequence += 1;
    write_signature(retired, kGameReleaseType, keys({"game-1", "game-2"}), signature_file());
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
        // The map goes from key id to raw public key. The id is computed from the same bytes, so
        // the pair is consistent and the signatures can be matched to it.
        rogue.root.keys.emplace(ed25519_key_id(raw), raw);
    }
    Envelope envelope;
    envelope.payload = trust_root_text(rogue);
    // These signatures satisfy the forged root's own keys and threshold. Not one comes from a key
    // of version 1, which is the root the launcher trusts at this point.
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
    // The old signatures cover the payload of the first attempt, so they go before the new text is
    // signed.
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
    // No check has run yet in this test, so the directory of the record may not exist.
    fs::create_directories(state.parent_path());
    // A damaged record must not count as an empty one: that would forget the highest sequence seen
    // and let an older release back in.
    write_text(state, "{ not json");
    EXPECT_EQ(check(), "The record of accepted signed releases " + state.string() +
                           " cannot be read; remove it to start afresh");
    fs::remove(state);
    // The target is valid JSON, so the refusal below concerns the link itself and not the content
    // behind it.
    write_text(dir / "elsewhere.json", "{}");
    std::error_code no_link;  // where links can be made (Wine makes none)
    // The overload with an error code reports a failure instead of throwing, so the test goes on
    // without this part where links cannot be made.
    fs::create_symlink(dir / "elsewhere.json", state, no_link);
    if (!no_link) {
        EXPECT_EQ(check(), "The record of accepted signed releases " + state.string() +
                               " is not a regular file; remove it to start afresh");
        EXPECT_TRUE(nothing_installed());
        // Removes the link and leaves its target, which is read again at the end.
        fs::remove(state);
    }
    EXPECT_EQ(check(), "accepted");
    // Unchanged content shows that the record was not written through the link: the accepted check
    // made a file of its own at the state path.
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
    // One day under the limit of 7.
    options.signing.expires_days = 6;
    EXPECT_EQ(testing::failure_message([&] { publish_release(options); }),
              "Refusing to sign a game release that expires within 7 days (--expires-days 6)");
    // The refusal comes before the first write, so a failed attempt leaves no root manifest
    // behind.
    EXPECT_FALSE(fs::exists(root_file()));
    // Long enough to be allowed but short enough for a warning: the release is published and the
    // text comes back in the result.
    options.signing.expires_days = 20;
    const PublishedRelease published = publish_release(options);
    ASSERT_TRUE(published.warning.has_value());
    EXPECT_EQ(*published.warning,
              "warning: a game release expires in 20 days; launchers refuse it afterwards until "
              "it is signed again");
    const ReleasePayload first = published_payload();
    const std::string manifest = read_text(root_file());
    // Renews with 90 days in place of 20, which is why the new expiry must be later and why
    // nothing is returned to warn about.
    EXPECT_FALSE(resign(site, "dev", {keys({"game-1", "game-2"}), 90, {}}).has_value());
    const ReleasePayload renewed = published_payload();
    EXPECT_EQ(renewed.sequence, first.sequence + 1);
    EXPECT_GT(renewed.expires, first.expires);
    // The same document hashes and the same manifest bytes mean that launchers see no new release,
    // just a newer signature with sequence 2 over the old one.
    EXPECT_EQ(renewed.documents, first.documents);
    EXPECT_EQ(read_text(root_file()), manifest);
    EXPECT_EQ(check(), "accepted");
    // A key file is created once, owner-only, and never overwritten.
    if (platform::current_system() != platform::System::windows) {  // POSIX modes
        // The comparison is for equality over all permission bits, so a single extra bit for group
        // or others fails it as surely as a missing one for the owner.
        EXPECT_EQ(fs::status(key("game-1")).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_NE(testing::failure_message([&] {
                  generate_key_files(key("game-1"));
              }).find("Cannot create the key file"),
              std::string::npos);
}

// The studio's renewal signs again exactly what it signed before: whatever an intruder left in
// the site, or a signature it did not make, is refused and the signature in place stays.
TEST_F(SignedReleases, ResignRenewsOnlyWhatTheStudioSigned) {
    publish("1.0.0", keys({"game-1", "game-2"}));
    publish_launcher_build("0.2.0", keys({"launcher"}));
    // Every file that a case may spoil, with its text, so that the loop and the end of the test
    // can put the site back exactly. The paths are resolved now because platform_file() reads the
    // root manifest, which one case replaces.
    const std::map<fs::path, std::string> original = {
        {root_file(), read_text(root_file())},
        {signature_file(), read_text(signature_file())},
        {platform_file(), read_text(platform_file())},
        {launcher_manifest_path(site), read_text(launcher_manifest_path(site))},
        {launcher_signature(), read_text(launcher_signature())}};
    // Error texts name files relative to the site and with forward slashes, on every system.
    const std::string platform_name = platform_file().lexically_relative(site).generic_string();
    const ReleasePayload payload = published_payload();
    const std::string evil = "#!/bin/sh\necho owned\n";

    struct Case {
        const char* name;
        std::function<void()> spoil;
        // Selects the signature file to watch and the keys to renew with: "launcher" stands for
        // the launcher manifest, while "dev" is a game channel.
        std::string channel;
        std::string refusal;
    };
    const Case cases[] = {
        {"a root manifest listing files directly",
         [&] {
             // Size and hash are right for the planted script, so the manifest is consistent in
             // itself. A renewal that hashed whatever lies in the site would put the studio's
             // signature on it; comparing with the hashes signed before prevents that.
             write_text(root_file(), nlohmann::json{{"releaseVersion", "6.6.6"},
                                                    {"baseUrl", origin() + "/evil/"},
                                                    {"files",
                                                     {{{"path", "Vantrel.sh"},
                                                       {"size", evil.size()},
                                                       {"sha256", sha256_hex(evil)}}}}}
                                         .dump());
         },
         "dev",
         "api/patcher/dev/latest/manifest.json changed since it was signed; publish a "
         "release instead"},
        {"a changed platform manifest",
         [&] { write_text(platform_file(), read_text(platform_file()) + " "); }, "dev",
         platform_name + " changed since it was signed; publish a release instead"},
        {"a planted launcher manifest",
         [&] {
             // One newline more leaves the JSON with the same meaning but other bytes, and the
             // signature is about bytes.
             write_text(launcher_manifest_path(site),
                        read_text(launcher_manifest_path(site)) + "\n");
         },
         "launcher",
         "launcher/latest/launcher-manifest.json changed since it was signed; "
         "publish a release instead"},
        {"a signature by another key, at the largest sequence",
         [&] {
             ReleasePayload forged = payload;
             // One more than this value wraps to 0 in an unsigned 64-bit integer, and a launcher
             // that accepted it would refuse each later release as older. So the old signature has
             // to verify before its sequence is used.
             forged.sequence = std::numeric_limits<std::uint64_t>::max();
             write_signature(forged, kGameReleaseType, keys({"stranger"}), signature_file());
         },
         "dev",
         "The published signature file " + signature_file().string() +
             " does not verify under the site's trust roots; remove it only if you know "
             "how it came there"},
        {"the studio's signature of another channel",
         [&] {
             // Real game keys sign this one, so it verifies; the channel in the payload is what
             // gives it away.
             ReleasePayload prod = payload;
             prod.channel = "prod";
             write_signature(prod, kGameReleaseType, keys({"game-1", "game-2"}), signature_file());
         },
         "dev",
         "The published signature file " + signature_file().string() +
             " does not verify: it signs another type or channel, not dev"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes all five files back, so each case starts from the published site whatever the one
        // before it did.
        for (const auto& [file, text] : original) write_text(file, text);
        c.spoil();
        // Read after the spoiling, because two of the cases replace the signature itself. The
        // renewal must leave even a forged one where it was.
        const std::string signature_before =
            read_text(c.channel == "launcher" ? launcher_signature() : signature_file());
        const auto signers =
            c.channel == "launcher" ? keys({"launcher"}) : keys({"game-1", "game-2"});
        EXPECT_EQ(testing::failure_message([&] {
                      resign(site, c.channel, {signers, 90, {}});
                  }),
                  c.refusal);
        EXPECT_EQ(read_text(c.channel == "launcher" ? launcher_signature() : signature_file()),
                  signature_before);
    }
    // A forged sequence is not taken by a release either.
    write_text(root_file(), original.at(root_file()));
    // The same forgery against publish(), which also reads the signature in place to find its next
    // sequence. It has to stop there, not count on from a number that a stranger chose.
    ReleasePayload forged = payload;
    forged.sequence = std::numeric_limits<std::uint64_t>::max();
    write_signature(forged, kGameReleaseType, keys({"stranger"}), signature_file());
    EXPECT_EQ(testing::failure_message([&] {
                  publish("1.1.0", keys({"game-1", "game-2"}));
              }),
              "The published signature file " + signature_file().string() +
                  " does not verify under the site's trust roots; remove it only if you know how "
                  "it came there");

    // On the site as the studio left it, a renewal signs the same documents again, carrying the
    // root manifest, with the next sequence; launchers take it.
    for (const auto& [file, text] : original) write_text(file, text);
    EXPECT_FALSE(resign(site, "dev", {keys({"game-1", "game-2"}), 90, {}}).has_value());
    const Envelope renewed = parse_envelope(read_text(signature_file()));
    // The published release had sequence 1 and none of the refused attempts used up a number, so
    // the renewal gets 2.
    EXPECT_EQ(parse_release_payload(renewed.payload).sequence, 2u);
    EXPECT_EQ(parse_release_payload(renewed.payload).documents, payload.documents);
    // The envelope carries the root manifest byte for byte, so signature and manifest reach a
    // launcher in one answer.
    EXPECT_EQ(renewed.document, original.at(root_file()));
    EXPECT_EQ(check(), "accepted");
}

// The next sequence comes from what the studio signed, also when the signature in place is
// gone: the archive keeps every one the site published.
TEST_F(SignedReleases, SequencesGrowFromTheSignaturesTheSitePublished) {
    publish("1.0.0", keys({"game-1", "game-2"}));
    // Release 1.0.0 took sequence 1 and this renewal takes 2, which the check below records in the
    // launcher.
    resign(site, "dev", {keys({"game-1", "game-2"}), 90, {}});
    EXPECT_EQ(check(), "accepted");
    // With the live signature gone, the numbers already used can be learnt from the archive alone.
    fs::remove(signature_file());
    publish("1.1.0", keys({"game-1", "game-2"}));
    // Starting again at 1 would give a release that the launcher, having seen 2, refuses as older.
    EXPECT_EQ(published_payload().sequence, 3u);
    EXPECT_EQ(check(), "accepted");
    EXPECT_EQ(read_text(install / "Content" / "data.pak"), "data of 1.1.0");
    EXPECT_TRUE(fs::exists(site / "api/patcher/dev/signatures/3.sig"));
}

// What every launcher would refuse is refused before anything is written.
TEST_F(SignedReleases, ThePublisherRefusesToBreakASignedSite) {
    publish("1.0.0", keys({"game-1", "game-2"}));
    publish_launcher_build("0.2.0", keys({"launcher"}));
    const std::string manifest = read_text(root_file());
    const std::string signature = read_text(signature_file());
    const std::string launcher_manifest = read_text(launcher_manifest_path(site));
    // The refusals name a key by its file and the first 16 characters of its id; this makes the
    // second part.
    auto id_of = [&](const char* name) {
        return ed25519_key_id(read_public_key(pub(name))).substr(0, 16);
    };
    struct Case {
        const char* name;
        // Each act is expected to throw, and failure_message() turns the exception into the text
        // that is compared.
        std::function<void()> act;
        std::string refusal;
    };
    const Case cases[] = {
        {"an unsigned release", [&] { publish("1.1.0", {}); },
         "This site has a trust root: sign the release with its game-release keys "
         "(--sign-keys), or every launcher refuses the channel"},
        {"a release signed with the launcher key", [&] { publish("1.1.0", keys({"launcher"})); },
         "The key " + key("launcher").string() + " (" + id_of("launcher") +
             ") is not a game-release key of trust root 1; launchers would refuse what it signs"},
        {"a release with fewer keys than the threshold",
         [&] { publish("1.1.0", keys({"game-1"})); },
         "Trust root 1 needs 2 game-release keys, not 1"},
        {"a renewal by a stranger",
         [&] {
             resign(site, "dev", {keys({"stranger"}), 90, {}});
         },
         "The key " + key("stranger").string() + " (" + id_of("stranger") +
             ") is not a game-release key of trust root 1; launchers would refuse what it signs"},
        {"a launcher manifest signed with a game key",
         [&] { publish_launcher_build("0.3.0", keys({"game-1"})); },
         "The key " + key("game-1").string() + " (" + id_of("game-1") +
             ") is not a launcher-release key of trust root 1; launchers would refuse what it "
             "signs"},
        {"an unsigned launcher manifest", [&] { publish_launcher_build("0.3.0", {}); },
         "This site has a trust root: sign the launcher manifest with its launcher-release keys "
         "(--sign-keys), or every launcher refuses it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::failure_message(c.act), c.refusal);
        // The site is not restored between cases. These comparisons after each one show that there
        // is nothing to restore, so a case that wrote something fails here under its own name.
        EXPECT_EQ(read_text(root_file()), manifest);
        EXPECT_EQ(read_text(signature_file()), signature);
        EXPECT_EQ(read_text(launcher_manifest_path(site)), launcher_manifest);
        // The game cases try to publish 1.1.0; a directory for it would mean that files were
        // copied before the keys were checked.
        EXPECT_FALSE(fs::exists(site / "releases/dev/1.1.0"));
    }
    // A key file pair is made once: neither half is written over.
    write_text(dir / "keys" / "lone.key.pub", "kept\n");
    EXPECT_EQ(testing::failure_message([&] { generate_key_files(dir / "keys" / "lone.key"); }),
              "Cannot create the key file " + (dir / "keys" / "lone.key.pub").string() +
                  " (it must not exist yet): File exists");
    EXPECT_EQ(read_text(dir / "keys" / "lone.key.pub"), "kept\n");
    EXPECT_FALSE(fs::exists(dir / "keys" / "lone.key"));
}

// A rotation to a new game key names the live releases it leaves unverifiable; a renewal with
// the new key mends them, and it renews a release that older keys signed.
TEST_F(SignedReleases, ARotationSaysWhatItLeavesBehindAndARenewalMendsIt) {
    publish("1.0.0", keys({"game-1", "game-2"}));
    publish_launcher_build("0.2.0", keys({"launcher"}));
    EXPECT_EQ(check(), "accepted");
    // Root keys and the launcher key stay the same; the game keys change from two to game-new
    // alone. This is why one warning is expected below, for dev, and none for the launcher
    // release.
    make_root(2, {"root-a", "root-b"}, {"root-a", "root-b"}, {"game-new"}, 1);
    EXPECT_EQ(releases_left_unverifiable(site, read_site_trust(site, {})),
              std::vector<std::string>{
                  "warning: launchers that follow trust root 2 refuse the live dev release: its "
                  "keys are not the game-release keys of that root. Sign it again now: "
                  "kestrane-publish resign --channel dev --sign-keys (keys of trust root 2)"});
    // The launcher follows the site to root 2 before it looks at the release, so the old
    // signatures no longer count although the game on disk is current.
    EXPECT_EQ(check(),
              "The release manifest from " + server.host() + " is signed by an unknown key");
    // The signature being replaced was made under root 1. The renewal still accepts it as the
    // studio's own, because it checks against the roots the site has published and not against the
    // newest alone.
    resign(site, "dev", {keys({"game-new"}), 90, {}});
    EXPECT_TRUE(releases_left_unverifiable(site, read_site_trust(site, {})).empty());
    EXPECT_EQ(check(), "accepted");
}

// The site check compares launcher builds with their signed manifest, and says plainly when the
// root manifest on the site is not the one its signature carries.
TEST_F(SignedReleases, VerifyChecksLauncherBuildsAndTheServedRootManifest) {
    publish("1.0.0", keys({"game-1", "game-2"}));
    publish_launcher_build("0.2.0", keys({"launcher"}));
    const std::vector<std::string> said = verify_site(site, origin(), pinned);
    // The game channel comes first and the launcher second, so said[1] is the launcher's line.
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1], "launcher 0.2.0: signed launcher manifest verified, 1 build matches.");
    // This is the published copy that launchers download, not the source file the helper wrote.
    const fs::path build = site / "launcher/0.2.0/Kestrane-0.2.0.AppImage";
    const std::string original_build = read_text(build);
    write_text(build, "#!/bin/sh\necho changed\n");
    EXPECT_EQ(testing::failure_message([&] { verify_site(site, origin(), pinned); }),
              "The launcher build Kestrane-0.2.0.AppImage (linux x64) is missing from the site or "
              "differs from its manifest");
    // Put back so that the next failure can come from nothing but the root manifest.
    write_text(build, original_build);
    // The signature file still carries the signed manifest, so a launcher that reads the envelope
    // would notice nothing. The check has to compare the served file with the carried one.
    write_text(root_file(), nlohmann::json{{"releaseVersion", "6.6.6"}, {"files", {}}}.dump());
    EXPECT_EQ(testing::failure_message([&] { verify_site(site, origin(), pinned); }),
              "The dev root manifest api/patcher/dev/latest/manifest.json is not the one its "
              "signature carries; launchers that read it alone would take another release");
}

// A cache that lags (an older signed release) or holds a signature beside other manifests never
// turns a current game into a failed check; nothing is fetched on the strength of such an
// answer, and a game that is not that release still fails.
TEST_F(SignedReleases, AStaleAnswerKeepsACurrentGameCurrentAndFetchesNothing) {
    publish("1.0.0", keys({"game-1", "game-2"}));
    const std::string old_manifest = read_text(root_file());
    const std::string old_signature = read_text(signature_file());
    publish("1.1.0", keys({"game-1", "game-2"}));
    // Kept for the second half, where this envelope is put beside the manifest of 1.0.0.
    const std::string new_signature = read_text(signature_file());
    // Installs 1.1.0 and records sequence 2; being current depends on both.
    EXPECT_EQ(check(), "accepted");
    const std::string subject = "The release manifest from " + server.host();

    write_text(root_file(), old_manifest);
    // Manifest and signature of 1.0.0 fit each other, as they would in a cache that lags as a
    // whole.
    write_text(signature_file(), old_signature);
    std::string notice;
    // The version is the remembered 1.1.0, not the 1.0.0 on offer, and the plan is empty because
    // the installed files already match it.
    EXPECT_EQ(plan_only(&notice), "1.1.0, 0 to fetch");
    EXPECT_EQ(notice,
              "The update server offered an older release than 1.1.0; your game is up to date.");
    // The full update goes the same way: the stale answer ends as success and not as an error that
    // keeps the player out.
    EXPECT_EQ(check(), "accepted");

    // An envelope of an older publisher, without the manifest, beside the older manifest.
    auto envelope = nlohmann::json::parse(new_signature);
    // Its sequence is the remembered 2, so age is no reason to refuse. But without the carried
    // document the launcher reads the manifest on the site, which is that of 1.0.0 and does not
    // match the signed hash.
    envelope.erase("document");
    write_text(signature_file(), envelope.dump());
    EXPECT_EQ(plan_only(&notice), "1.1.0, 0 to fetch");
    EXPECT_EQ(notice,
              "The update server offered a release whose signature and manifests do not match; "
              "your game is up to date at 1.1.0.");

    // A game that is not exactly 1.1.0 gets nothing from such an answer.
    write_text(install / "Content" / "data.pak", "changed by hand");
    // Goes back to the pair of 1.0.0, whose manifest is still in place; the refusal is again the
    // one for an older sequence.
    write_text(signature_file(), old_signature);
    EXPECT_EQ(check(), subject +
                           " is older than the release this launcher already saw "
                           "(sequence 1 < 2)");
    // The refused check did not touch the installed file, not even to repair it.
    EXPECT_EQ(read_text(install / "Content" / "data.pak"), "changed by hand");
}

// A server that sends a byte at a time cannot hold a check: manifests, signature files, trust
// roots and the launcher manifest have a deadline for the whole transfer.
TEST_F(SignedReleases, ASlowServerCannotHoldACheck) {
    publish("1.0.0", keys({"game-1", "game-2"}));
    publish_launcher_build("0.2.0", keys({"launcher"}));
    testing::Route dribble;
    dribble.handler = [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/json", [](std::size_t offset, httplib::DataSink& sink) {
                // Ends the answer after 121 bytes, sent 200 ms apart: about 24 seconds in all.
                // Bytes keep arriving, so a limit on the silence between two reads of a second or
                // more would not end it; a limit on the whole transfer does.
                if (offset > 120) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return sink.write("{", 1);
            });
        return true;
    };
    // Version 2 is what a launcher pinned to root 1 asks for, to learn whether the root was
    // rotated. Game and launcher checks both depend on this one slow answer.
    server.serve("/trust/root/2.json", dribble);
    const auto started = std::chrono::steady_clock::now();
    PatcherOptions options;
    options.release_verifier = std::make_shared<ReleaseVerifier>(settings());
    options.channel = "dev";
    // At 200 ms a byte, some ten bytes arrive before this deadline.
    options.document_deadline = std::chrono::seconds(2);
    const std::string game = testing::failure_message(
        [&] { Patcher(install, options).fetch_platform_manifest(root_url(), "linux"); });
    LauncherUpdateChecker checker(nullptr, {}, std::make_shared<ReleaseVerifier>(settings()));
    checker.document_deadline = std::chrono::seconds(2);
    const std::string launcher = testing::failure_message(
        [&] { checker.check(origin() + "/launcher/latest/launcher-manifest.json", "0.1.0"); });
    // Both kinds of check must fail with the same message, naming the address that was slow and
    // not the manifest that was asked for.
    for (const std::string& message : {game, launcher}) {
        EXPECT_EQ(message, "No complete answer within 2 seconds while fetching " + origin() +
                               "/trust/root/2.json");
    }
    // Two deadlines of 2 seconds make about 4. Waiting for either answer to finish would take
    // about 24, so 10 separates the two outcomes with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    try {
        Patcher(install, options).fetch_platform_manifest(root_url(), "linux");
    } catch (const std::exception& error) {
        // The timeout has to be classed as a server that stopped answering, so that the player
        // reads a plain sentence with the host in it and not the raw address.
        EXPECT_EQ(failure_cause_text(classify_failure(error, root_url()), {}),
                  "The update server " + server.host() + " stopped answering.");
    }
}

}  // namespace
}  // namespace kestrane
