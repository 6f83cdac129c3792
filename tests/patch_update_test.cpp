// Patches between releases, end to end: the publisher makes them from the releases in the site,
// a loopback HTTPS server serves the site, and the launcher's engine chooses, fetches and applies
// them, falling back to the whole file whenever a patch cannot be used.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "patcher/binary_patch.h"
#include "patcher/patcher.h"
#include "publish/publisher.h"
#include "support/https_fixture.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::HttpsServer;
using testing::random_bytes;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// A release's large file: what the one before held, with some blocks changed.
std::string changed(std::string bytes, unsigned seed) {
    const std::string fresh = random_bytes(32 * 1024, seed);
    for (std::size_t at = 50000 + seed * 1000; at + fresh.size() < bytes.size(); at += 900000) {
        bytes.replace(at, fresh.size(), fresh);
    }
    return bytes;
}

class PatchUpdateTest : public ::testing::Test {
  protected:
    PatchUpdateTest() {
        fs::create_directories(site);
        server.mount("/", site);
    }

    void publish(const std::string& version, const std::string& big) {
        write_text(source / "Vantrel.sh", "#!/bin/sh\necho " + version + "\n");
        write_text(source / "Content" / "big.pak", big);
        ReleaseOptions o;
        o.source = source;
        o.site = site;
        o.origin = "https://" + server.host();
        o.version = version;
        o.executable = "Vantrel.sh";
        published[version] = big;
        last = publish_release(o);
    }

    struct Run {
        UpdateResult result;
        std::vector<std::string> log;
        std::string plan_line;
        bool said(const std::string& start) const {
            return std::any_of(log.begin(), log.end(),
                               [&](const std::string& line) { return line.starts_with(start); });
        }
    };
    Run update(const fs::path& install) {
        Run run;
        PatcherOptions options;
        const UpdateObserver lines =
            log_lines([&run](const std::string& line) { run.log.push_back(line); });
        options.observer = [&run, lines](const UpdateEvent& event) {
            if (event.phase == UpdatePhase::plan) run.plan_line = plan_summary_line(*event.plan);
            lines(event);
        };
        Patcher patcher(install, options);
        run.result = patcher.update_from_distribution(
            "https://" + server.host() + "/api/patcher/dev/latest/manifest.json", "linux");
        return run;
    }
    // A player installs 1.0.0 (`size` random bytes from `seed`), then 1.1.0 changes a little of
    // it, so that a patch from 1.0.0 is on offer.
    fs::path player_on_first_release(std::size_t size, unsigned seed) {
        publish("1.0.0", random_bytes(size, seed));
        const fs::path install = dir / "player";
        update(install);
        publish("1.1.0", changed(published["1.0.0"], seed + 1));
        return install;
    }
    nlohmann::json platform_manifest(const std::string& version) {
        return nlohmann::json::parse(read_text(site / "releases/dev" / version / "linux.json"));
    }
    // The platform manifest the channel's root manifest names: the one a launcher reads.
    fs::path served_platform_manifest() {
        const auto root =
            nlohmann::json::parse(read_text(site / "api/patcher/dev/latest/manifest.json"));
        const std::string url = root["platforms"]["linux"]["manifestUrl"];
        return site / url.substr(url.find("/releases/") + 1);
    }
    std::string patch_path(const std::string& version) {
        const auto patches = platform_manifest(version)["patches"]["Content/big.pak"];
        const std::string url = patches.at(0)["url"];
        return url.substr(url.find("/api/"));
    }

    TempDir dir;
    fs::path source = dir / "source";
    fs::path site = dir / "site";
    HttpsServer server;
    std::map<std::string, std::string> published;
    PublishedRelease last;
};

TEST_F(PatchUpdateTest, EachPlayerGetsThePatchFromTheReleaseItHas) {
    const std::string v1 = random_bytes(3 << 20, 1);
    publish("1.0.0", v1);
    EXPECT_EQ(last.patches, 0u);
    const fs::path on_first = dir / "first";
    update(on_first);

    publish("1.1.0", changed(v1, 2));
    EXPECT_EQ(last.patches, 1u);
    const fs::path on_second = dir / "second";
    update(on_second);  // from nothing: whole files
    ASSERT_EQ(read_text(on_second / "Content/big.pak"), published["1.1.0"]);
    fs::copy(on_second, dir / "edited", fs::copy_options::recursive);
    write_text(dir / "edited/Content/big.pak", changed(published["1.1.0"], 9));

    publish("1.2.0", changed(published["1.1.0"], 3));
    // One patch from each of the last two releases, both small beside the file.
    const auto patches = platform_manifest("1.2.0")["patches"]["Content/big.pak"];
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[0]["from"], sha256_hex(published["1.1.0"]));
    EXPECT_EQ(patches[1]["from"], sha256_hex(published["1.0.0"]));
    for (const auto& patch : patches) EXPECT_LT(patch["size"].get<std::int64_t>(), 300000);

    for (const fs::path& install : {on_first, on_second}) {
        SCOPED_TRACE(install.filename().string());
        const Run run = update(install);
        EXPECT_EQ(read_text(install / "Content/big.pak"), published["1.2.0"]);
        EXPECT_TRUE(run.said("Verified Content/big.pak: patch, "));
        EXPECT_NE(run.plan_line.find(" with patches)."), std::string::npos) << run.plan_line;
        EXPECT_EQ(run.result.patched_files, 1);
        EXPECT_EQ(run.result.patched_file_bytes,
                  static_cast<std::int64_t>(published["1.2.0"].size()));
        EXPECT_LT(run.result.patch_bytes, 300000);
    }

    // A file changed by hand is no release's: it gets the whole file.
    const Run edited = update(dir / "edited");
    EXPECT_EQ(read_text(dir / "edited/Content/big.pak"), published["1.2.0"]);
    EXPECT_FALSE(edited.said("Downloading a patch"));
    EXPECT_TRUE(edited.said("Verified Content/big.pak: HTTP, "));
    EXPECT_EQ(edited.plan_line.find("with patches"), std::string::npos);
}

TEST_F(PatchUpdateTest, AFileThatGrewGetsAPatchAndAnUnchangedOneNone) {
    const std::string v1 = random_bytes(2 << 20, 7);
    publish("1.0.0", v1);
    publish("1.1.0", v1 + random_bytes(70000, 8));  // another size: patched while hashed
    EXPECT_EQ(last.patches, 1u);
    // The same bytes again: nothing from 1.1.0, and the patch from 1.0.0 is the one already
    // in the site, listed again but not made again.
    publish("1.2.0", published["1.1.0"]);
    EXPECT_EQ(last.patches, 0u);
    const auto listed = platform_manifest("1.2.0")["patches"]["Content/big.pak"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], platform_manifest("1.1.0")["patches"]["Content/big.pak"][0]);
    const fs::path install = dir / "player";
    fs::create_directories(install / "Content");
    write_text(install / "Content/big.pak", v1);
    publish("1.3.0", changed(published["1.1.0"], 9));
    // The patch from 1.1.0 is made again for 1.3.0; the player on 1.0.0 has none and takes
    // the whole file.
    const auto patches = platform_manifest("1.3.0")["patches"]["Content/big.pak"];
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0]["from"], sha256_hex(published["1.1.0"]));
    const Run run = update(install);
    EXPECT_EQ(read_text(install / "Content/big.pak"), published["1.3.0"]);
    EXPECT_FALSE(run.said("Downloading a patch"));
}

TEST_F(PatchUpdateTest, AStoppedPatchDownloadGoesOnWhereItStopped) {
    const fs::path install = player_on_first_release(3 << 20, 11);
    // What a stopped run keeps: the first part of the patch, under the patch's own name.
    const auto entry = platform_manifest("1.1.0")["patches"]["Content/big.pak"][0];
    const std::string patch = read_text(site / patch_path("1.1.0").substr(1));
    ASSERT_GT(patch.size(), 20000u);
    const fs::path kept =
        install / "Content" / staging_file_name("big.pak", entry["sha256"].get<std::string>());
    write_text(kept, patch.substr(0, patch.size() / 2));

    const Run run = update(install);
    EXPECT_EQ(read_text(install / "Content/big.pak"), published["1.1.0"]);
    EXPECT_TRUE(run.said("Resuming Content/big.pak at ")) << ::testing::PrintToString(run.log);
    EXPECT_TRUE(run.said("Verified Content/big.pak: patch, "));
    EXPECT_FALSE(fs::exists(kept));
}

TEST_F(PatchUpdateTest, APatchThatCannotBeUsedFallsBackToTheWholeFile) {
    const fs::path install = player_on_first_release(2 << 20, 4);
    const std::string& v1 = published["1.0.0"];
    const fs::path patch = site / patch_path("1.1.0").substr(1);
    const std::string good = read_text(patch);
    fs::copy(install, dir / "template", fs::copy_options::recursive);

    // A well-formed patch that builds other bytes, listed with its own size and digest.
    const fs::path other = dir / "other.pak";
    write_text(other, changed(v1, 6));
    const fs::path evil = dir / "evil.zst";
    make_patch(install / "Content/big.pak", other, evil, 3);
    const std::string evil_bytes = read_text(evil);
    const nlohmann::json original_manifest = platform_manifest("1.1.0");

    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    std::string flipped = good;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x11);
    const std::vector<Case> cases{
        {"corrupt", [&] { write_text(patch, flipped); }},
        {"another size", [&] { write_text(patch, good + "tail"); }},
        {"missing", [&] { fs::remove(patch); }},
        {"builds other bytes",
         [&] {
             write_text(patch, evil_bytes);
             nlohmann::json manifest = original_manifest;
             auto& entry = manifest["patches"]["Content/big.pak"][0];
             entry["size"] = evil_bytes.size();
             entry["sha256"] = sha256_hex(evil_bytes);
             write_text(served_platform_manifest(), manifest.dump());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        fs::copy(dir / "template", install, fs::copy_options::recursive);
        c.spoil();
        const Run run = update(install);
        EXPECT_EQ(read_text(install / "Content/big.pak"), published["1.1.0"]);
        EXPECT_TRUE(run.said("Patch for Content/big.pak not used ("));
        EXPECT_TRUE(run.said("Verified Content/big.pak: HTTP, "));
        EXPECT_EQ(run.result.patched_files, 0);
        // Nothing of the attempt stays beside the game's files.
        for (const auto& entry : fs::directory_iterator(install / "Content")) {
            EXPECT_EQ(entry.path().filename(), "big.pak");
        }
        write_text(patch, good);
        write_text(served_platform_manifest(), original_manifest.dump());
    }
}

}  // namespace
}  // namespace kestrane
