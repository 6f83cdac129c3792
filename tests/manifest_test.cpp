#include <gtest/gtest.h>

#include "net/news_feed.h"
#include "patcher/patcher.h"
#include "support/https_fixture.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using nlohmann::json;
using testing::HttpsServer;
using testing::Route;
using testing::TempDir;

const std::string kDigest(64, 'a');

json file_entry(const std::string& path) {
    return {{"path", path}, {"size", 1}, {"sha256", kDigest}};
}

class ManifestTest : public ::testing::Test {
  protected:
    std::string fails_with(const std::string& root_url) {
        try {
            patcher.fetch_platform_manifest(root_url, "linux");
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(no failure)";
    }

    TempDir dir;
    HttpsServer server;
    Patcher patcher{dir / "install"};
};

TEST_F(ManifestTest, TwoLevelRootResolvesThePlatformManifest) {
    server.serve_body("/api/patcher/dev/latest/manifest.json",
                      json{{"releaseVersion", "  1.4.2 "},
                           {"platforms", {{"linux", {{"path", "linux/manifest.json"}}}}}}
                          .dump());
    server.serve_body("/api/patcher/dev/latest/linux/manifest.json",
                      json{{"version", 12},
                           {"releaseVersion", "ignored"},
                           {"baseUrl", server.url("/files")},
                           {"files", {file_entry("a.pak")}},
                           {"platform", "linux"},
                           {"executable", "Vantrel.sh"}}
                          .dump());
    const Manifest manifest = patcher.fetch_platform_manifest(
        server.url("/api/patcher/dev/latest/manifest.json"), "linux");
    EXPECT_EQ(manifest.release_version, "1.4.2");
    EXPECT_EQ(manifest.version, "12");
    ASSERT_EQ(manifest.files.size(), 1u);
    EXPECT_EQ(manifest.files[0].path, "a.pak");
    EXPECT_EQ(manifest.executable, "Vantrel.sh");
}

TEST_F(ManifestTest, SingleLevelRootIsItsOwnPlatformManifest) {
    server.serve_body("/root.json",
                      json{{"latestVersion", "2.0"}, {"files", json::array()}}.dump());
    const Manifest manifest = patcher.fetch_platform_manifest(server.url("/root.json"), "linux");
    EXPECT_EQ(manifest.release_version, "2.0");
    EXPECT_TRUE(manifest.files.empty());
    EXPECT_EQ(manifest.version, "0");
}

TEST_F(ManifestTest, RedirectToTheManifestIsFollowed) {
    server.serve_body("/real.json", json{{"version", "3"}, {"files", json::array()}}.dump());
    Route redirect;
    redirect.redirect_to = server.url("/real.json");
    server.serve("/root.json", redirect);
    EXPECT_EQ(patcher.fetch_platform_manifest(server.url("/root.json"), "linux").release_version,
              "3");
}

TEST_F(ManifestTest, RefusalsCarryTheirExactMessages) {
    const std::string linux_ok = R"("linux": {"path": "l.json"})";
    struct Case {
        std::string root;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"([1, 2])", "Manifest at {url} is not a JSON object"},
        {R"({"releaseVersion": "1"})", "Root manifest does not contain a platforms map"},
        {R"({"releaseVersion": "1", "platforms": []})",
         "Root manifest does not contain a platforms map"},
        {R"({"releaseVersion": "1", "platforms": {}})",
         "Platform linux is not available in the distribution manifest"},
        {R"({"releaseVersion": "1", "platforms": {"linux": {}}})",
         "Platform linux is not available in the distribution manifest"},
        {R"({"releaseVersion": "1", "platforms": {"linux": "l.json"}})",
         "Platform linux is not available in the distribution manifest"},
        {R"({"releaseVersion": "1", "platforms": {"linux": {"path": "l.json", "available": false}}})",
         "Platform linux is marked unavailable in the distribution manifest"},
        {R"({"releaseVersion": "1", "platforms": {"linux": {"manifestUrl": ""}}})",
         "Platform linux is marked unavailable in the distribution manifest"},
        {R"({"releaseVersion": "1", "platforms": {"linux": {"available": true}}})",
         "Platform linux does not provide a manifest URL"},
        {R"({"releaseVersion": "1", "platforms": {"linux": {"available": true, "path": "  "}}})",
         "Platform linux does not provide a manifest URL"},
        {R"({"releaseVersion": "1", "platforms": {"linux": {"manifestUrl": 5}}})",
         "Platform linux does not provide a manifest URL"},
        {"{\"platforms\": {" + linux_ok + "}}", "Root manifest does not provide releaseVersion"},
        {"{\"releaseVersion\": 7, \"latestVersion\": \"1\", \"platforms\": {" + linux_ok + "}}",
         "Root manifest does not provide releaseVersion"},
        {"{\"releaseVersion\": \"  \", \"platforms\": {" + linux_ok + "}}",
         "Root manifest does not provide releaseVersion"},
        // The release version is settled before the platform manifest is located.
        {R"({"platforms": []})", "Root manifest does not provide releaseVersion"},
        {R"({"files": [], "version": "1", "available": null})",
         "Platform linux is marked unavailable"},
        {R"({"files": [], "version": "1", "platform": "windows"})",
         "Manifest platform windows does not match this client platform linux"},
        {R"({"files": []})", "Root manifest does not provide releaseVersion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        server.serve_body("/root.json", c.root);
        std::string expected = c.message;
        if (const auto at = expected.find("{url}"); at != std::string::npos) {
            expected.replace(at, 5, server.url("/root.json"));
        }
        EXPECT_EQ(fails_with(server.url("/root.json")), expected);
    }
}

TEST_F(ManifestTest, PlatformManifestRefusals) {
    server.serve_body(
        "/root.json",
        json{{"version", "1"}, {"platforms", {{"linux", {{"path", "p.json"}}}}}}.dump());
    struct Case {
        json platform_manifest;
        std::string message;
    };
    const std::vector<Case> cases = {
        {json{{"available", false}}, "Platform linux is marked unavailable"},
        {json{{"platform", "mac"}},
         "Manifest platform mac does not match this client platform linux"},
    };
    for (const Case& c : cases) {
        server.serve_body("/p.json", c.platform_manifest.dump());
        EXPECT_EQ(fails_with(server.url("/root.json")), c.message);
    }
    // These fail with the reader's own description; only the failure matters.
    for (const std::string& body :
         {std::string("[]"), std::string("not json"),
          json{{"files", {json{{"path", "a"}, {"size", 1}}}}}.dump(),
          json{{"files", {json{{"path", "a"}, {"size", 1}, {"sha256", kDigest}, {"mode", 1}}}}}
              .dump(),
          json{{"files", {"a.pak"}}}.dump()}) {
        server.serve_body("/p.json", body);
        EXPECT_NE(fails_with(server.url("/root.json")), "(no failure)") << body;
    }
    server.serve_body("/p.json", json{{"platform", ""}}.dump());
    EXPECT_EQ(fails_with(server.url("/root.json")), "(no failure)");
}

TEST_F(ManifestTest, ErrorStatusesAndBrokenBodiesFail) {
    server.serve_body("/gone.json", "gone", 404);
    EXPECT_EQ(fails_with(server.url("/gone.json")),
              "404 Client Error: Not Found for url: " + server.url("/gone.json"));
    server.serve_body("/error.json", "oops", 503);
    EXPECT_EQ(fails_with(server.url("/error.json")),
              "503 Server Error: Service Unavailable for url: " + server.url("/error.json"));
    server.serve_body("/html.json", "<html>");
    EXPECT_NE(fails_with(server.url("/html.json")), "(no failure)");
}

TEST(PlatformManifestUrl, ResolvesLikeRelativeReferences) {
    TempDir dir;
    Patcher patcher(dir / "install");
    const std::string root_url = "https://patch.example.test/api/patcher/dev/latest/manifest.json";
    auto resolve = [&](json entry, json base = nullptr) {
        json root = {{"platforms", {{"linux", entry}}}};
        if (!base.is_null()) root["baseUrl"] = base;
        return patcher._platform_manifest_url(root_url, root, "linux");
    };
    EXPECT_EQ(resolve({{"path", " linux/manifest.json "}}),
              "https://patch.example.test/api/patcher/dev/latest/linux/manifest.json");
    EXPECT_EQ(resolve({{"path", "/other/m.json"}}), "https://patch.example.test/other/m.json");
    EXPECT_EQ(resolve({{"path", "../m.json"}}),
              "https://patch.example.test/api/patcher/dev/m.json");
    EXPECT_EQ(resolve({{"path", "https://cdn.example.test/x.json"}}),
              "https://cdn.example.test/x.json");
    for (const char* base : {"https://cdn.example.test/rel", "https://cdn.example.test/rel/",
                             " https://cdn.example.test/rel/// "}) {
        EXPECT_EQ(resolve({{"path", "linux/m.json"}}, base),
                  "https://cdn.example.test/rel/linux/m.json");
    }
    EXPECT_EQ(resolve({{"path", "linux/m.json"}}, "   "),
              "https://patch.example.test/api/patcher/dev/latest/linux/m.json");
    EXPECT_EQ(resolve({{"path", "p.json"}, {"manifestUrl", " https://x.example.test/m.json "}},
                      "https://cdn.example.test/"),
              "https://x.example.test/m.json");
}

TEST(ManifestFromDict, TorrentEntriesVersionsAndAvailability) {
    json data = {{"files",
                  {json{{"path", "Bin/a.pak"},
                        {"size", 1},
                        {"sha256", kDigest},
                        {"torrent", {{"url", "own"}}}},
                   json{{"path", "b.pak"},
                        {"size", nullptr},
                        {"sha256", kDigest},
                        {"url", "https://u.example.test/b"}}}}};
    Manifest manifest = Manifest::from_dict(data);
    EXPECT_FALSE(
        manifest.files[0].has_torrent());  // no "torrents": the file's own entry is dropped
    EXPECT_EQ(manifest.files[1].size, 0);
    EXPECT_EQ(manifest.version, "0");
    EXPECT_TRUE(manifest.available);

    data["torrents"] = {{"Bin\\a.pak", {{"url", "x"}}}, {"b.pak", {{"url", "y"}, {"sha256", "z"}}}};
    manifest = Manifest::from_dict(data);
    EXPECT_FALSE(manifest.files[0].has_torrent());  // separators must match exactly
    EXPECT_TRUE(manifest.files[1].has_torrent());

    data["torrents"] = "not a map";
    EXPECT_TRUE(Manifest::from_dict(data).files[0].has_torrent());  // own entry survives

    for (const json& empty :
         {json(nullptr), json(false), json(0), json(""), json::array(), json::object()}) {
        data["torrents"] = {{"b.pak", empty}};
        EXPECT_FALSE(Manifest::from_dict(data).files[1].has_torrent()) << empty;
    }
    EXPECT_EQ(Manifest::from_dict({{"version", 12}}).version, "12");
    EXPECT_EQ(Manifest::from_dict({{"version", 1.5}}).version, "1.5");
    EXPECT_FALSE(Manifest::from_dict({{"available", nullptr}}).available);
    EXPECT_FALSE(Manifest::from_dict({{"available", json::array()}}).available);
    EXPECT_TRUE(Manifest::from_dict({{"available", "yes"}}).available);
}

TEST(ManifestFromDict, PatchesAreReadBesideTheFilesAndBadEntriesLeftOut) {
    const std::string other(64, 'b');
    const json good = {
        {"from", other}, {"url", "https://h.test/p.zst"}, {"size", 10}, {"sha256", kDigest}};
    auto with = [&](const char* key, const json& value) {
        json entry = good;
        entry[key] = value;
        return entry;
    };
    json data = {{"files", {file_entry("a.pak"), file_entry("b.pak")}},
                 {"patches",
                  {{"a.pak",
                    {good, with("from", "short"), with("from", std::string(64, 'B')),
                     with("url", "http://h.test/p.zst"), with("size", -1), with("size", "10"),
                     with("sha256", nullptr), json("not an entry")}},
                   {"b.pak", "not a list"}}}};
    const Manifest manifest = Manifest::from_dict(data);
    ASSERT_EQ(manifest.files[0].patches.size(), 1u);
    EXPECT_EQ(manifest.files[0].patches[0].from, other);
    EXPECT_EQ(manifest.files[0].patches[0].url, "https://h.test/p.zst");
    EXPECT_EQ(manifest.files[0].patches[0].size, 10);
    EXPECT_TRUE(manifest.files[1].patches.empty());
    data["patches"] = "not a map";
    EXPECT_TRUE(Manifest::from_dict(data).files[0].patches.empty());
}

TEST(ResolveUrl, FileUrlsAndBaseUrlJoins) {
    TempDir dir;
    Patcher patcher(dir / "install");
    Manifest manifest;
    ManifestFile file;
    file.path = "Bin\\Game.exe";
    EXPECT_THROW(
        {
            try {
                patcher._resolve_url(manifest, file);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "File has no URL and manifest.baseUrl not provided");
                throw;
            }
        },
        std::runtime_error);
    manifest.base_url = "https://cdn.example.test/game//";
    EXPECT_EQ(patcher._resolve_url(manifest, file), "https://cdn.example.test/game/Bin/Game.exe");
    file.path = "Saved Maps/a#1?.pak";
    EXPECT_EQ(patcher._resolve_url(manifest, file),
              "https://cdn.example.test/game/Saved%20Maps/a%231%3F.pak");
    file.path = "caf\xc3\xa9 100%.pak";
    EXPECT_EQ(patcher._resolve_url(manifest, file),
              "https://cdn.example.test/game/caf%C3%A9%20100%25.pak");
    file.url = "https://own.example.test/x?sig=1";
    EXPECT_EQ(patcher._resolve_url(manifest, file), "https://own.example.test/x?sig=1");
}

TEST(PatcherCancellation, CheckCancelledThrowsTheCancellationKind) {
    TempDir dir;
    bool cancelled = false;
    PatcherOptions options;
    options.cancelled = [&] { return cancelled; };
    Patcher patcher(dir / "deep/install", options);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "deep/install"));
    EXPECT_NO_THROW(patcher._check_cancelled());
    cancelled = true;
    try {
        patcher._check_cancelled();
        FAIL();
    } catch (const P2PCancelled& error) {
        EXPECT_STREQ(error.what(), "Game update cancelled");
    }
}

// The channel's news feed comes from outside: what is kept is few items, titles on one line,
// and links only where they are HTTPS addresses for the browser.
TEST(NewsFeed, KeepsOnlyWhatThePanelMayShow) {
    EXPECT_EQ(news_feed_url("https://h:8443/api/patcher/dev/latest/manifest.json"),
              "https://h:8443/api/patcher/dev/news.json");
    for (const char* broken :
         {"", "[]", "{}", "{\"items\": {}}", "not json", "{\"items\": [1, 2]"}) {
        EXPECT_FALSE(parse_news_feed(broken).has_value()) << broken;
    }
    const auto feed = parse_news_feed(R"({"items": [
        {"title": "  Patch\n1.1.0\tis out  ", "date": "2026-12-14",
         "link": "https://kestrane.example/news/1.1.0"},
        {"title": "Plain HTTP", "link": "http://kestrane.example/x"},
        {"title": "With a password", "link": "https://user:pass@kestrane.example/x"},
        {"title": "", "link": "https://kestrane.example/untitled"},
        7,
        {"title": "Fourth kept is one too many"},
        {"title": "Fifth"}
    ]})");
    ASSERT_TRUE(feed.has_value());
    const std::vector<NewsItem> expected = {
        {"Patch 1.1.0 is out", "2026-12-14", "https://kestrane.example/news/1.1.0"},
        {"Plain HTTP", "", ""},
        {"With a password", "", ""}};
    EXPECT_EQ(*feed, expected);
    const auto long_title =
        parse_news_feed("{\"items\": [{\"title\": \"" + std::string(300, 'x') + "\"}]}");
    ASSERT_TRUE(long_title && long_title->size() == 1);
    EXPECT_EQ(long_title->front().title, std::string(160, 'x') + "\u2026");
}

}  // namespace
}  // namespace kestrane
