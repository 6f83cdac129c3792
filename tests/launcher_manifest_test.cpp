/*
 * Checks how a launcher update manifest is validated and normalised, how an artifact is picked
 * from it, and how semantic versions are parsed and compared. The manifest tests start from a
 * small valid JSON document, change it and pass it to from_dict, which either throws the first
 * fault it meets or returns a typed manifest for select_artifact. Version text is not examined at
 * that stage; parsing and ordering have their own tests, from single identifiers up to the
 * question whether an update is newer than the running launcher.
 */
#include "launcher_update/launcher_manifest.h"

#include <gtest/gtest.h>

#include "launcher_update/semver.h"
#include "platform/system.h"

namespace kestrane {
namespace {

using nlohmann::json;

// A valid entry with the required fields only. "kind" and "primary" are left out on purpose of the
// defaults: a test that depends on them has to set them itself.
json artifact(const std::string& os = "linux", const std::string& arch = "x64") {
    return {{"os", os},
            {"arch", arch},
            {"url", "https://cdn.example.test/l.AppImage"},
            {"file", "Kestrane.AppImage"},
            {"size", 10},
            {"sha256", std::string(64, 'a')}};
}

// Built anew on each call, so a test can change its copy freely. The artifact list holds a single
// entry, which the cases below reach at index 0.
json document() {
    return {{"version", "0.2.0"},
            {"tag", "v0.2.0"},
            {"generatedAt", "2026-12-01T10:00:00Z"},
            {"artifacts", {artifact()}}};
}

// Gives the validation message, or "(accepted)" when nothing is thrown. No case expects that text,
// so a fault that slips through shows as a mismatch. Exceptions of other types are not caught
// here.
std::string failure(const json& data) {
    try {
        LauncherUpdateManifest::from_dict(data);
    } catch (const LauncherManifestError& error) {
        return error.what();
    }
    return "(accepted)";
}

// Cases with two faults at once fix the order of the checks: tag comes before generatedAt, and
// within an artifact size and kind each come before os, and os before file. Reordering the checks
// changes which message is reported.
TEST(LauncherManifest, ValidationReportsTheFirstFaultInOrder) {
    struct Case {
        std::function<void(json&)> change;
        std::string message;
    };
    // Wraps a change to an artifact so that it can be applied to a whole document. The function is
    // captured by value because the wrapper runs long after this call has returned.
    auto art = [](std::function<void(json&)> f) { return [f](json& d) { f(d["artifacts"][0]); }; };
    const std::vector<Case> cases = {
        {[](json& d) { d = json::array(); }, "Launcher update manifest is not a JSON object"},
        {[](json& d) { d.erase("version"); }, "Launcher update manifest is missing version"},
        {[](json& d) { d["version"] = 2; }, "Launcher update manifest is missing version"},
        {[](json& d) {
             // Text of nothing but spaces counts as missing. generatedAt is gone as well, yet tag
             // is the one reported.
             d["tag"] = "  ";
             d.erase("generatedAt");
         },
         "Launcher update manifest is missing tag"},
        {[](json& d) { d.erase("generatedAt"); },
         "Launcher update manifest is missing generatedAt"},
        {[](json& d) { d.erase("artifacts"); },
         "Launcher update manifest does not contain artifacts"},
        {[](json& d) { d["artifacts"] = json::array(); },
         "Launcher update manifest does not contain artifacts"},
        {[](json& d) { d["artifacts"] = json::object(); },
         "Launcher update manifest does not contain artifacts"},
        {[](json& d) {
             // The first entry is valid, so the message can only come from the second: validation
             // does not stop after one good artifact.
             d["artifacts"] = {artifact(), 5};
         },
         "Launcher manifest artifact is not a JSON object"},
        {art([](json& a) {
             // Both size and os are missing, and size is reported. In the size cases that follow,
             // 1e3 is refused although its value is whole, because the JSON library holds a number
             // with an exponent as floating point.
             a.erase("size");
             a.erase("os");
         }),
         "Launcher manifest artifact has invalid size"},
        {art([](json& a) { a["size"] = -1; }), "Launcher manifest artifact has invalid size"},
        {art([](json& a) { a["size"] = 1.5; }), "Launcher manifest artifact has invalid size"},
        {art([](json& a) { a["size"] = json::parse("1e3"); }),
         "Launcher manifest artifact has invalid size"},
        {art([](json& a) { a["size"] = true; }), "Launcher manifest artifact has invalid size"},
        {art([](json& a) { a["size"] = "10"; }), "Launcher manifest artifact has invalid size"},
        {art([](json& a) { a.erase("sha256"); }), "Launcher update manifest is missing sha256"},
        {art([](json& a) { a["sha256"] = " "; }), "Launcher update manifest is missing sha256"},
        {art([](json& a) { a["sha256"] = std::string(63, 'a'); }),
         "Launcher manifest artifact has invalid sha256"},
        {art([](json& a) { a["sha256"] = std::string(65, 'a'); }),
         "Launcher manifest artifact has invalid sha256"},
        {art([](json& a) { a["sha256"] = std::string(63, 'a') + "g"; }),
         "Launcher manifest artifact has invalid sha256"},
        {art([](json& a) {
             // An explicit null is not the same as leaving the field out: null is refused here,
             // while a missing kind gets a default. The missing os is not reached.
             a["kind"] = nullptr;
             a.erase("os");
         }),
         "Launcher manifest artifact has invalid kind"},
        {art([](json& a) { a["kind"] = "Installer"; }),
         "Launcher manifest artifact has invalid kind"},
        {art([](json& a) { a["primary"] = nullptr; }),
         "Launcher manifest artifact has invalid primary"},
        {art([](json& a) { a["primary"] = 1; }), "Launcher manifest artifact has invalid primary"},
        {art([](json& a) {
             a.erase("os");
             a.erase("file");
         }),
         "Launcher update manifest is missing os"},
        {art([](json& a) { a["arch"] = ""; }), "Launcher update manifest is missing arch"},
        {art([](json& a) { a["url"] = 3; }), "Launcher update manifest is missing url"},
        {art([](json& a) { a.erase("file"); }), "Launcher update manifest is missing file"},
        {[](json& d) { d["minimumSupportedVersion"] = ""; },
         "Launcher update manifest has invalid minimumSupportedVersion"},
        {[](json& d) { d["releaseNotesUrl"] = 5; },
         "Launcher update manifest has invalid releaseNotesUrl"},
    };
    // Each case changes a fresh document, so faults do not add up from one case to the next. The
    // index and the changed JSON are printed because the cases have no names.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        json data = document();
        cases[i].change(data);
        EXPECT_EQ(failure(data), cases[i].message) << "case " << i << ": " << data.dump();
    }
}

TEST(LauncherManifest, AcceptedValuesAreNormalised) {
    json data = document();
    data["version"] = " 0.2.0 ";
    // Null counts as absent for this field, whereas an empty string is refused in the table above.
    data["minimumSupportedVersion"] = nullptr;
    data["releaseNotesUrl"] = " https://notes.example.test ";
    data["artifacts"][0]["sha256"] = std::string(64, 'A');
    data["artifacts"][0]["os"] = " linux ";
    // Zero is the lowest size accepted; -1 is refused above.
    data["artifacts"][0]["size"] = 0;
    data["extra"] = "ignored";
    const LauncherUpdateManifest manifest = LauncherUpdateManifest::from_dict(data);
    EXPECT_EQ(manifest.version, "0.2.0");
    EXPECT_EQ(manifest.minimum_supported_version, std::nullopt);
    EXPECT_EQ(manifest.release_notes_url, "https://notes.example.test");
    const LauncherArtifact& a = manifest.artifacts.at(0);
    EXPECT_EQ(a.sha256, std::string(64, 'a'));
    EXPECT_EQ(a.os, "linux");
    EXPECT_EQ(a.size, 0);
    // The document sets neither field, so these are the defaults: a portable build that is not
    // primary.
    EXPECT_EQ(a.kind, "portable");
    EXPECT_FALSE(a.primary);
    // The version is not examined here, only when compared.
    data["version"] = "not a version";
    EXPECT_EQ(LauncherUpdateManifest::from_dict(data).version, "not a version");
}

TEST(LauncherManifest, ArtifactSelection) {
    // Writes the choice into the URL, for example "installer" or "portable-primary", so a test can
    // tell from the URL which entry was selected. The artifact is taken by value and the original
    // stays as it was.
    auto with = [](json a, const char* kind, bool primary) {
        a["kind"] = kind;
        a["primary"] = primary;
        a["url"] = std::string(kind) + (primary ? "-primary" : "");
        return a;
    };
    json data = document();
    // Indexes 0 to 3 are the linux/x64 candidates. The last two are for other systems and must
    // never be chosen for linux/x64.
    data["artifacts"] = {with(artifact(), "portable", false), with(artifact(), "installer", false),
                         with(artifact(), "portable", true),  with(artifact(), "installer", true),
                         artifact("windows", "x64"),          artifact("Linux", "arm64")};
    LauncherUpdateManifest manifest = LauncherUpdateManifest::from_dict(data);
    EXPECT_EQ(select_artifact(manifest, "linux", "x64").url, "portable-primary");
    // Removes indexes 2 and 3, the two primary entries. The installer now wins although the
    // portable build is listed before it, so kind counts for more than position.
    manifest.artifacts.erase(manifest.artifacts.begin() + 2, manifest.artifacts.begin() + 4);
    EXPECT_EQ(select_artifact(manifest, "linux", "x64").url, "installer");
    // Removes the installer, which leaves the portable build as the last linux/x64 entry.
    manifest.artifacts.erase(manifest.artifacts.begin() + 1);
    EXPECT_EQ(select_artifact(manifest, "linux", "x64").url, "portable");
    // Debian package builds: taken first by the packaged launcher, never by the others; a
    // packaged launcher offered none takes what any launcher takes.
    json deb = artifact();
    // The ending is in capitals to show that a Debian package is recognised whatever the case of
    // its file name.
    deb["file"] = "kestrane-launcher_9.0.0_amd64.DEB";
    deb["url"] = "deb";
    deb["kind"] = "installer";
    json appimage = with(artifact(), "portable", true);
    data["artifacts"] = {deb, appimage};
    const LauncherUpdateManifest offers_deb = LauncherUpdateManifest::from_dict(data);
    EXPECT_TRUE(is_debian_package(offers_deb.artifacts[0]));
    // The last argument says whether the launcher was installed from a package. With true the deb
    // wins even over a primary portable build; with false the same manifest gives the portable
    // one.
    EXPECT_EQ(select_artifact(offers_deb, "linux", "x64", true).url, "deb");
    EXPECT_EQ(select_artifact(offers_deb, "linux", "x64", false).url, "portable-primary");
    data["artifacts"] = {deb};
    // Leaving out the last argument counts as not packaged. The deb matches the system and
    // architecture, but there is nothing else to fall back on, so the selection throws.
    EXPECT_THROW(select_artifact(LauncherUpdateManifest::from_dict(data), "linux", "x64"),
                 std::runtime_error);
    data["artifacts"] = {appimage};
    EXPECT_EQ(select_artifact(LauncherUpdateManifest::from_dict(data), "linux", "x64", true).url,
              "portable-primary");
    // This manifest was cut down to three entries above. "Linux/arm64" does not satisfy a request
    // for linux/arm64, so the comparison is case-sensitive. The message lists what is available in
    // manifest order, spelled as in the manifest.
    try {
        select_artifact(manifest, "linux", "arm64");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "No launcher update artifact for linux/arm64; available: linux/x64, "
                     "windows/x64, Linux/arm64");
    }
}

TEST(LauncherManifest, SystemNames) {
    EXPECT_EQ(current_os_name(),
              platform::current_system() == platform::System::windows ? "windows" : "linux");
    // Known aliases map to x64 or arm64 regardless of case. An unfamiliar name is kept in lower
    // case (RISCV64 becomes riscv64), and an empty one becomes "unknown".
    for (const auto& [reported, name] :
         std::vector<std::pair<std::string, std::string>>{{"x86_64", "x64"},
                                                          {"AMD64", "x64"},
                                                          {"x64", "x64"},
                                                          {"aarch64", "arm64"},
                                                          {"ARM64", "arm64"},
                                                          {"", "unknown"},
                                                          {"RISCV64", "riscv64"}}) {
        EXPECT_EQ(normalize_arch(reported), name) << reported;
    }
    EXPECT_FALSE(current_arch().empty());
}

TEST(SemanticVersions, PrecedenceChainOfTheStandard) {
    const std::vector<std::string> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                            "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                            "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                            "1.1.0",       "2.0.0"};
    // The list ascends, so the position alone gives the expected sign. Comparing all 11 by 11
    // pairs covers equality and both directions. At 4 and 5, for instance, beta.2 must come before
    // beta.11, which a plain text comparison would reverse.
    for (std::size_t i = 0; i < chain.size(); ++i) {
        for (std::size_t j = 0; j < chain.size(); ++j) {
            const int expected = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(compare_versions(chain[i], chain[j]), expected)
                << chain[i] << " vs " << chain[j];
        }
    }
}

TEST(SemanticVersions, OrderingRules) {
    struct Case {
        const char* left;
        const char* right;
        int order;
    };
    // Leading zeros in a numeric identifier do not count, capitals sort before small letters,
    // numbers before text, and a shorter list before a longer one with the same start. Build
    // metadata is ignored. The long numbers do not fit in 64 bits, so converting them to a
    // built-in integer would break these cases.
    for (const Case& c : std::vector<Case>{
             {"1.0.0-rc.01", "1.0.0-rc.1", 0},
             {"1.0.0-Alpha", "1.0.0-alpha", -1},
             {"1.0.0-rc.1", "1.0.0-rc.a", -1},
             {"1.0.0-rc", "1.0.0-rc.1", -1},
             {"1.0.0-rc.1", "1.0.0-rc.1.0", -1},
             {"1.0.0+a", "1.0.0+b", 0},
             {"1.0.0-rc.", "1.0.0-rc.a", -1},  // an empty identifier is the lowest text
             {"1.0.99999999999999999999", "1.0.99999999999999999998", 1},
             {"123456789012345678901234567890.0.0", "99999999999999999999.0.0", 1},
             {"1.0.0-rc.00000000000000000000000001", "1.0.0-rc.1", 0},
             {"0.1.41", "0.1.41-dev", 1},
         }) {
        EXPECT_EQ(compare_versions(c.left, c.right), c.order) << c.left << " vs " << c.right;
        // Swapping the sides must flip the sign, so each case is written down in one direction
        // only.
        EXPECT_EQ(compare_versions(c.right, c.left), -c.order) << c.right << " vs " << c.left;
    }
    // An empty identifier list stands for a release, which ranks above any pre-release of the same
    // version.
    EXPECT_EQ(compare_prerelease({}, {"a"}), 1);
    EXPECT_EQ(compare_prerelease_identifier("2", "10"), -1);
    EXPECT_EQ(compare_prerelease_identifier("10", "a"), -1);
}

TEST(SemanticVersions, AcceptedAndRefusedForms) {
    // Surrounding spaces are trimmed, and an empty identifier is allowed next to a dot, as in
    // "a..b" or "b.". In the refused list, a suffix that is empty altogether ("1.2.3-", "1.2.3+")
    // is not, nor is a leading zero in the three main numbers.
    for (const char* good :
         {" 0.2.0 ", "0.0.0", "1.2.3-a..b", "1.2.3+build.1-x", "1.2.3-rc.1+b.", "10.20.30"}) {
        EXPECT_NO_THROW(parse_semver(good)) << good;
    }
    for (const char* bad : {"v0.2.0", "0.2", "0.2.0.1", "01.2.0", "1.02.0", "1.2.3-", "1.2.3+",
                            "1.2.3-a_b", "1.2.3+a+b", "", "1.2.-3"}) {
        try {
            parse_semver(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const InvalidVersionError& error) {
            // The message ends with the input exactly as it was given, so for the empty string it
            // stops after the colon and space.
            EXPECT_EQ(std::string(error.what()), std::string("Invalid semantic version: ") + bad);
        }
    }
}

TEST(SemanticVersions, IsNewerVersion) {
    EXPECT_FALSE(is_newer_version("0.1.41", "0.1.41"));
    EXPECT_FALSE(is_newer_version("0.1.40", "0.1.41"));
    EXPECT_TRUE(is_newer_version("0.1.42", "0.1.41"));
    EXPECT_TRUE(is_newer_version("0.0.0", "0.0.0-dev"));
    EXPECT_TRUE(is_newer_version("0.0.1", "0.0.0-dev"));
    // Both are pre-releases of 0.0.0, and "alpha" sorts before "dev", so this is not an update.
    EXPECT_FALSE(is_newer_version("0.0.0-alpha", "0.0.0-dev"));
    // A running version that does not parse counts as 0.0.0-dev.
    EXPECT_TRUE(is_newer_version("0.0.0", "garbage"));
    EXPECT_FALSE(is_newer_version("0.0.0-alpha", "garbage"));
    try {
        // The fallback applies to the running version alone. An offered version that does not
        // parse throws, so a caller must be ready for InvalidVersionError.
        is_newer_version("garbage", "0.1.41");
        FAIL();
    } catch (const InvalidVersionError& error) {
        EXPECT_STREQ(error.what(), "Invalid semantic version: garbage");
    }
}

}  // namespace
}  // namespace kestrane
