// The publisher as a studio meets it: the kestrane-publish program itself, its help, its
// refusals and what it says after each command.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::random_bytes;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// Runs the kestrane-publish program through the shell and checks its exit status, its exact
// messages and the JSON files it writes. publish() waits for a command to end and returns its
// merged output in a CliRun, whose status stays -1 if there was no normal exit. The tests that
// need a site build one in a TempDir by a chain of commands, so their order matters: a patch needs
// the release before it, and a news item can be removed only after it was added.
struct CliRun {
    int status = -1;
    std::string output;  // standard output and error, in the order written
};

// Runs kestrane-publish with the arguments (each quoted for the shell).
CliRun publish(const std::vector<std::string>& args) {
    // Single quotes make the shell pass blanks and special characters on unchanged. An argument
    // must not contain a single quote itself, since that would end the quoting.
    std::string command = "'" KESTRANE_PUBLISH "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    // Sends errors into the same pipe as normal output, so messages from both can be checked in
    // one text.
    command += " 2>&1";
    CliRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    // Reads until nothing more comes. The pipe has to be emptied before pclose waits, or a program
    // with much output would block on a full pipe and never end.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        run.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(PublishCli, EveryCommandExplainsItselfAndUnknownWordsAreRefused) {
    for (const char* command : {"release", "launcher", "news", "seed", "keygen", "trust-root",
                                "resign", "prune", "verify"}) {
        SCOPED_TRACE(command);
        const CliRun help = publish({command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.output.rfind(std::string("usage: kestrane-publish ") + command + " ", 0), 0u)
            << help.output;
        EXPECT_NE(help.output.find("\noptions:\n  --"), std::string::npos) << help.output;
    }
    const CliRun release_help = publish({"release", "--site", "x", "--help"});
    EXPECT_NE(release_help.output.find("(default 1048576)"), std::string::npos);
    EXPECT_NE(publish({"trust-root", "--help"}).output.find("(default 365)"), std::string::npos);

    const CliRun bare = publish({});
    EXPECT_EQ(bare.status, 2);
    for (const char* command : {"release", "launcher", "news", "seed", "keygen", "trust-root",
                                "resign", "prune", "verify"}) {
        EXPECT_NE(bare.output.find(std::string("\n  ") + command + " "), std::string::npos)
            << command;
    }
    EXPECT_EQ(publish({"--help"}).status, 0);
    const CliRun unknown = publish({"publish"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.output.rfind("kestrane-publish: unknown command publish\n", 0), 0u);
    const CliRun typo = publish({"release", "--sign-key", "game.key"});
    EXPECT_EQ(typo.status, 1);
    EXPECT_EQ(typo.output,
              "kestrane-publish: Unknown option --sign-key for release (see "
              "kestrane-publish release --help)\n");
}

TEST(PublishCli, ReleasesSayWhatTheyLackAndWhatTheyReused) {
    TempDir dir;
    const std::string site = (dir / "site").string();
    const std::string origin = "https://127.0.0.1:9";
    const std::string first = random_bytes(256 * 1024, 7);
    std::string second = first;
    second.replace(1000, 64, std::string(64, 'x'));
    auto release = [&](const std::string& version, const std::string& data, bool executable) {
        const fs::path source = dir / ("game-" + version);
        write_text(source / "Vantrel.sh", "#!/bin/sh\n");
        write_text(source / "Content" / "big.pak", data);
        std::vector<std::string> args = {"release", "--site",    site,    "--origin",
                                         origin,    "--version", version, "--patch-threshold",
                                         "1000"};
        if (executable) args.insert(args.end(), {"--executable", "Vantrel.sh"});
        args.push_back(source.string());
        return publish(args);
    };
    const CliRun plain = release("1.0.0", first, false);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.output.rfind("kestrane-publish: warning: no --executable: launchers mark no "
                                 "file of this release as a program, so a game that must be "
                                 "started as one will not start\n",
                                 0),
              0u)
        << plain.output;
    EXPECT_NE(release("1.1.0", second, true).output.find("2 files, 0 torrents, 1 patch\n"),
              std::string::npos);
    // The same bytes again: the patch from 1.0.0 exists already and is listed, not made.
    const CliRun again = release("1.2.0", second, true);
    EXPECT_NE(again.output.find("2 files, 0 torrents, 1 patch (reused)\n"), std::string::npos)
        << again.output;
    EXPECT_EQ(again.output.find("warning"), std::string::npos) << again.output;

    // Retention: the live release and what it names stay; what only the older ones needed goes,
    // once nobody has named it for the grace period.
    const CliRun within = publish({"prune", "--site", site, "--keep", "1", "--grace", "7"});
    EXPECT_EQ(within.output, "removed 0 objects, 0.0 MiB given back\n");
    const CliRun trial =
        publish({"prune", "--site", site, "--keep", "1", "--grace", "0", "--dry-run", "yes"});
    EXPECT_NE(trial.output.find("would remove releases/dev/1.0.0: 4 objects, "), std::string::npos)
        << trial.output;
    EXPECT_TRUE(fs::exists(dir / "site/releases/dev/1.0.0"));
    const CliRun pruned = publish({"prune", "--site", site, "--keep", "1", "--grace", "0"});
    EXPECT_EQ(pruned.status, 0) << pruned.output;
    EXPECT_NE(pruned.output.find("removed releases/dev/1.1.0: 4 objects, "), std::string::npos)
        << pruned.output;
    EXPECT_FALSE(fs::exists(dir / "site/releases/dev/1.0.0"));
    EXPECT_FALSE(fs::exists(dir / "site/releases/dev/1.1.0"));
    EXPECT_TRUE(fs::exists(dir / "site/releases/dev/1.2.0/linux/files/Content/big.pak"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "site/api/patcher/dev/patches"),
                            fs::directory_iterator()),
              1);  // the one 1.2.0 lists

    // News items come and go by their link.
    for (const char* link : {"https://example.test/a", "https://example.test/b"}) {
        EXPECT_EQ(publish({"news", "--site", site, "--title", "Item", "--date", "2026-12-15",
                           "--link", link})
                      .status,
                  0);
    }
    EXPECT_EQ(publish({"news", "--site", site, "--remove", "https://example.test/a"}).status, 0);
    const auto feed = nlohmann::json::parse(read_text(dir / "site/api/patcher/dev/news.json"));
    ASSERT_EQ(feed["items"].size(), 1u);
    EXPECT_EQ(feed["items"][0]["link"], "https://example.test/b");
    EXPECT_EQ(publish({"news", "--site", site, "--remove", "https://example.test/a"}).output,
              "kestrane-publish: No item of the dev news links to https://example.test/a\n");

    // A site checked under another origin says so, not "404".
    write_text(dir / "root.json", "{}");
    EXPECT_EQ(publish({"verify", "--site", site, "--origin", "https://127.0.0.1:10", "--trust-root",
                       (dir / "root.json").string()})
                  .output,
              "kestrane-publish: The site's dev manifest names its files under " + origin +
                  ", not https://127.0.0.1:10 (--origin)\n");
}

// A Windows setup program is published as an installer, which launchers choose over a portable
// build of their system; a build without the mark stays portable.
TEST(PublishCli, ALauncherBuildMarkedInstallerIsListedAsOne) {
    TempDir dir;
    write_text(dir / "Kestrane.AppImage", "appimage");
    write_text(dir / "kestrane-launcher-setup-0.2.0.exe", "setup");
    // A build is given as system, architecture and path, with the word installer before the path
    // where it applies.
    const CliRun run =
        publish({"launcher", "--site", (dir / "site").string(), "--origin", "https://127.0.0.1:9",
                 "--version", "0.2.0", "linux:x64:" + (dir / "Kestrane.AppImage").string(),
                 "windows:x64:installer:" + (dir / "kestrane-launcher-setup-0.2.0.exe").string()});
    // Stops here on failure and shows the output, since the manifest read next would not be there.
    ASSERT_EQ(run.status, 0) << run.output;
    const nlohmann::json manifest = nlohmann::json::parse(
        read_text(dir / "site" / "launcher" / "latest" / "launcher-manifest.json"));
    ASSERT_EQ(manifest["artifacts"].size(), 2u);
    // Entries follow the order of the arguments. A portable build has no "kind" at all, so readers
    // must take its absence to mean portable.
    EXPECT_FALSE(manifest["artifacts"][0].contains("kind"));
    EXPECT_EQ(manifest["artifacts"][1]["file"], "kestrane-launcher-setup-0.2.0.exe");
    EXPECT_EQ(manifest["artifacts"][1]["kind"], "installer");
    // The address is made of the origin, the version's folder and the bare file name; the local
    // folder does not appear in it.
    EXPECT_EQ(manifest["artifacts"][1]["url"],
              "https://127.0.0.1:9/launcher/0.2.0/kestrane-launcher-setup-0.2.0.exe");
}

}  // namespace
}  // namespace kestrane
