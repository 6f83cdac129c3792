// kestrane-publish: publishes game releases and launcher builds into a static site folder that
// an HTTPS server serves as the distribution server, or into an S3 bucket behind a cache; signs
// them, checks a site, prunes old releases, and seeds a published release. `kestrane-publish
// COMMAND --help` says each command's options and defaults; the table below is where they are
// written down.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file_util.h"
#include "net/site_layout.h"
#include "p2p/torrent_transport.h"
#include "patcher/patcher.h"
#include "publish/channel_seeder.h"
#include "publish/prune.h"
#include "publish/publish_checks.h"
#include "publish/publisher.h"
#include "publish/release_signing.h"
#include "publish/schedule.h"
#include "publish/site.h"

namespace {

using namespace kestrane;

// Set to 1 by seed()'s handlers for SIGINT and SIGTERM and polled by its loop. volatile
// sig_atomic_t is the type the standard lets a signal handler write, so a handler must do no more
// than this assignment: no printing, no locking, no call into the seeder.
volatile std::sig_atomic_t stop_requested = 0;

// One row of a command's help. The pointers refer to string literals, so copies of an Option are
// cheap and nothing is freed. `value` is the placeholder shown in the help; parse() compares
// `name` and leaves the other two fields alone.
struct Option {
    const char* name;  // without "--"
    const char* value;
    const char* meaning;  // with the default, when there is one
};

// Ties a command word to its help and to the options it accepts. main() looks the name up here
// first, so a command without a row is unknown even if a function for it exists.
struct Command {
    const char* name;
    const char* synopsis;
    const char* what;
    // Serves twice: usage() prints it, and parse() refuses any option that is not in it. Code that
    // reads a new option therefore needs a row here as well, or the option can never be given.
    std::vector<Option> options;
};

const Option kSite{"site", "DIR|s3://BUCKET[/PREFIX]",
                   "the site folder the HTTPS server serves, or the bucket behind the cache "
                   "(required)"};
const Option kEndpoint{"s3-endpoint", "URL",
                       "the S3 interface of an s3:// site; its keys come from AWS_ACCESS_KEY_ID "
                       "and AWS_SECRET_ACCESS_KEY, or the AWS credentials file"};
const Option kCacheSeconds{"cache-seconds", "N",
                           "how long caches keep an s3:// site's manifests, signatures, trust "
                           "roots and news (default 60); what never changes is kept a year"};
const Option kOrigin{"origin", "https://HOST[:PORT]", "the server's origin (required)"};
const Option kSignKeys{"sign-keys", "KEY,...",
                       "private key files that sign; required on a site with a trust root"};
// Goes with the commands that sign through signing_options(args, 90). The trust-root command
// writes its own expires-days row because its default is 365, so changing one text does not change
// the other.
const Option kExpires{"expires-days", "N", "days until the signature expires (default 90)"};
const Option kTrustRoot{"trust-root", "ROOT.json",
                        "the trust root your launchers pin, to check the site's chain from "
                        "(default: the site's trust/root/1.json)"};

// Built on the first call and kept until the program ends, which is why find_command() may hand
// out pointers into it. The defaults and the "(required)" notes are plain text: the values that
// apply are those in the command functions, for example 60 for cache-seconds in
// open_command_site(), so change both together.
const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"release",
         "release --site DIR --origin URL --version V [options] GAME_FOLDER",
         "Publishes one platform's game files as the channel's release.",
         {kSite,
          kEndpoint,
          kCacheSeconds,
          kOrigin,
          {"version", "V",
           "the release's semantic version, newer than the published one "
           "(required)"},
          {"channel", "dev|prod", "the channel (default dev)"},
          {"platform", "linux|windows|mac", "the platform (default linux)"},
          {"executable", "PATH",
           "the file that gets the execute bit, relative to the folder "
           "(without it the publisher warns: the game would not start)"},
          {"torrent-threshold", "BYTES",
           "files of at least this size also travel as private "
           "torrents (default: none do)"},
          {"patch-threshold", "BYTES|none",
           "changed files of at least this size get patches "
           "(default 1048576)"},
          {"patch-history", "K", "patches from the last K releases (default 2)"},
          {"live-at", "YYYY-MM-DDTHH:MM:SSZ",
           "publish ahead: the files go up now, the channel keeps its release and names this "
           "one as upcoming, for launchers to pre-load, until go-live"},
          kSignKeys,
          kExpires,
          kTrustRoot}},
        {"launcher",
         "launcher --site DIR --origin URL --version V [options] OS:ARCH[:installer]:FILE...",
         "Publishes launcher builds and the launcher manifest. A build marked \"installer\" "
         "(Windows' setup program) is one that launchers hand over to install themselves.",
         {kSite,
          kEndpoint,
          kCacheSeconds,
          kOrigin,
          {"version", "V", "the launcher's semantic version (required)"},
          kSignKeys,
          kExpires,
          kTrustRoot}},
        {"news",
         "news --site DIR [--channel dev|prod] (--title TEXT --date YYYY-MM-DD --link URL "
         "| --remove URL)",
         "Puts an item at the top of the channel's news feed (the newest ten are kept), or "
         "removes the items with a link.",
         {kSite,
          kEndpoint,
          kCacheSeconds,
          {"channel", "dev|prod", "the channel (default dev)"},
          {"title", "TEXT", "one line, at most 160 bytes"},
          {"date", "YYYY-MM-DD", "the item's date"},
          {"link", "URL", "an https:// address"},
          {"remove", "URL", "remove the items whose link this is"}}},
        {"seed",
         "seed --site DIR --origin URL [options]",
         "Seeds the channel's published release until SIGINT or SIGTERM. For an s3:// site it "
         "reads the channel over HTTPS from the origin (through the cache) and fetches each "
         "release's files into --files.",
         {kSite,
          kOrigin,
          {"files", "DIR", "where an s3:// site's releases are fetched to (required for one)"},
          {"channel", "dev|prod", "the channel (default dev)"},
          {"upload-limit", "KIB", "upload limit in KiB/s (default 102400)"},
          {"keep-previous", "SECONDS", "how long a replaced release stays seeded (default 900)"}}},
        {"keygen",
         "keygen --out KEYFILE",
         "Makes an Ed25519 key: KEYFILE (private, 0600) and KEYFILE.pub. Refuses when either "
         "exists.",
         {{"out", "KEYFILE", "the private key file to create (required)"}}},
        {"trust-root",
         "trust-root --site DIR --version N --root-keys A.pub,B.pub --game-keys "
         "G.pub --launcher-keys L.pub --sign-keys A.key,B.key [options]",
         "Writes trust root N (trust/root/N.json), signed by its root keys and, from version 2 "
         "on, by those of N-1; names the live releases it leaves unverifiable.",
         {kSite,
          kEndpoint,
          kCacheSeconds,
          {"version", "N", "the next version of the site's trust root (required)"},
          {"root-keys", "A.pub,...", "root public keys (required)"},
          {"root-threshold", "N", "root signatures needed (default 2)"},
          {"game-keys", "G.pub,...", "game-release public keys (required)"},
          {"game-threshold", "N", "game-release signatures needed (default 1)"},
          {"launcher-keys", "L.pub,...", "launcher-release public keys (required)"},
          {"launcher-threshold", "N", "launcher-release signatures needed (default 1)"},
          {"expires-days", "N", "days until the trust root expires (default 365)"},
          {"sign-keys", "KEY,...", "the root private keys that sign it (required)"},
          kTrustRoot}},
        {"resign",
         "resign --site DIR --channel dev|prod|launcher --sign-keys KEY,... [options]",
         "Signs exactly what was signed again, with a later expiry and the next sequence; "
         "refuses when the site no longer holds what the signature in place pins.",
         {kSite,
          kEndpoint,
          kCacheSeconds,
          {"channel", "dev|prod|launcher", "what to sign again (required)"},
          kSignKeys,
          kExpires,
          kTrustRoot}},
        {"go-live",
         "go-live --site DIR --channel dev|prod [--sign-keys KEY,...]",
         "Makes the channel's upcoming release its release: launchers that pre-loaded it "
         "install it by renaming what they hold.",
         {kSite,
          kEndpoint,
          kCacheSeconds,
          {"channel", "dev|prod", "the channel (default dev)"},
          kSignKeys,
          kExpires,
          kTrustRoot}},
        {"schedule",
         "schedule --site DIR --channel dev|prod (--live-at TIME | --withdraw yes) "
         "[--sign-keys KEY,...]",
         "Moves the hour the channel's upcoming release goes live, or withdraws it (its files "
         "stay until pruned).",
         {kSite,
          kEndpoint,
          kCacheSeconds,
          {"channel", "dev|prod", "the channel (default dev)"},
          {"live-at", "YYYY-MM-DDTHH:MM:SSZ", "the new hour, in UTC"},
          {"withdraw", "yes", "take the upcoming release out of the channel"},
          kSignKeys,
          kExpires,
          kTrustRoot}},
        {"prune",
         "prune --site DIR --keep K --grace DAYS [--dry-run yes]",
         "Removes what no channel needs: each channel keeps its last K releases and what they "
         "name, and whatever a channel named within DAYS days. Says what it removed and the "
         "space it gave back.",
         {kSite,
          kEndpoint,
          {"keep", "K", "releases kept per channel, the live one among them (default 3)"},
          {"grace", "DAYS", "what was named within this many days stays (default 7)"},
          {"dry-run", "yes", "say what would be removed, remove nothing"}}},
        {"verify",
         "verify --site DIR --origin URL --trust-root ROOT.json",
         "Checks the site as a launcher pinning ROOT.json would: the trust root chain, each "
         "channel's signed release with its manifests and files, the launcher manifest and its "
         "builds.",
         {kSite,
          kEndpoint,
          kCacheSeconds,
          {"origin", "https://HOST[:PORT]", "the origin the site is published under (required)"},
          {"trust-root", "ROOT.json", "the trust root your launchers pin (required)"}}},
    };
    return table;
}

// Compares whole names, case included. The result points into the static table and needs no
// freeing; nullptr, also the answer to an empty name, makes main() print the list of commands.
const Command* find_command(const std::string& name) {
    for (const Command& command : commands()) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

std::string usage(const Command& command) {
    std::string text = "usage: kestrane-publish " + std::string(command.synopsis) + "\n\n" +
                       command.what + "\n\noptions:\n";
    for (const Option& option : command.options) {
        text += "  --" + std::string(option.name) + " " + option.value + "\n      " +
                option.meaning + "\n";
    }
    return text;
}

// Lists the commands in table order, one line each. main() sends it to stdout when help was asked
// for and to stderr when the command is missing or unknown.
std::string overview() {
    std::string text =
        "usage: kestrane-publish COMMAND [options]; kestrane-publish COMMAND "
        "--help for its options\n\n";
    for (const Command& command : commands()) {
        // Pads names to a column of 12: "seed" gets 8 spaces, "trust-root" gets 2. The subtraction
        // is unsigned, so a name longer than 12 characters would wrap round to a huge count and
        // make the string constructor throw; keep names to 11 at most, so that a space remains.
        text += "  " + std::string(command.name) +
                std::string(12 - std::strlen(command.name), ' ') + command.what + "\n";
    }
    return text;
}

// The command line after the command word. Option names are stored without their dashes, one value
// each, and positional arguments keep their order, which launcher() relies on for its list of
// builds.
struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
};

// Checks names, not values: whether an option is required, numeric or in conflict with another is
// decided later by the command function. It starts at 2 because argv[1] is the command itself, and
// help requests have been answered by main() before this runs.
Arguments parse(const Command& command, int argc, char** argv) {
    Arguments args;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            const std::string name = arg.substr(2);
            const bool known = std::any_of(command.options.begin(), command.options.end(),
                                           [&](const Option& o) { return name == o.name; });
            if (!known) {
                throw PublishError("Unknown option " + arg + " for " + command.name +
                                   " (see kestrane-publish " + command.name + " --help)");
            }
            // Each option takes a value, so there are no bare switches; that is why the table has
            // "--dry-run yes" and "--withdraw yes". The check keeps the read below from running
            // past the last argument.
            if (i + 1 >= argc) throw PublishError("Missing value for " + arg);
            // Takes the next argument as the value whatever it looks like, and moves i past it so
            // that it is not read again as an option or a positional. An option given twice keeps
            // its last value.
            args.options[name] = argv[++i];
        } else {
            args.positional.push_back(arg);
        }
    }
    return args;
}

// Treats an empty value like an absent option, so `--site ""` also ends in "Missing --site".
// Callers can count on a string that is not empty, though nothing else about it has been checked.
std::string required(const Arguments& args, const std::string& name) {
    const auto it = args.options.find(name);
    if (it == args.options.end() || it->second.empty()) {
        throw PublishError("Missing --" + name);
    }
    return it->second;
}

// The fallback stands in for an absent option only. An option given with an empty value returns
// that empty string, unlike in required(), which refuses it.
std::string optional_or(const Arguments& args, const std::string& name, std::string fallback) {
    const auto it = args.options.find(name);
    return it == args.options.end() ? fallback : it->second;
}

// "a,b,c" as paths; empty gives none.
std::vector<std::filesystem::path> path_list(const Arguments& args, const std::string& name) {
    std::vector<std::filesystem::path> paths;
    const auto it = args.options.find(name);
    if (it == args.options.end()) return paths;
    // For "a,,b" the commas are at 1 and 2: the first pass takes "a", the second finds an empty
    // item and skips it, the third finds no comma, takes "b" and stops. After a trailing comma,
    // start equals the size, which substr still accepts, giving an empty item that is dropped.
    std::string::size_type start = 0;
    while (start <= it->second.size()) {
        const auto end = it->second.find(',', start);
        const std::string item =
            it->second.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!item.empty()) paths.emplace_back(item);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return paths;
}

int number_or(const Arguments& args, const std::string& name, int fallback) {
    const auto it = args.options.find(name);
    if (it == args.options.end()) return fallback;
    // stoi throws invalid_argument when no number can be read and out_of_range when it does not
    // fit an int. Both become one message that names the option and shows what was typed, instead
    // of the library's bare text.
    try {
        return std::stoi(it->second);
    } catch (const std::exception&) {
        throw PublishError("--" + name + " takes a number, not " + it->second);
    }
}

// Gathers the three signing options for release, launcher, resign, go-live and schedule. Without
// --sign-keys the key list is empty, and without --trust-root that field stays as SigningOptions
// sets it, so the functions that receive this must handle both cases.
SigningOptions signing_options(const Arguments& args, int default_days) {
    SigningOptions signing;
    signing.keys = path_list(args, "sign-keys");
    signing.expires_days = number_or(args, "expires-days", default_days);
    if (args.options.contains("trust-root")) signing.trust_root = args.options.at("trust-root");
    return signing;
}

// Warnings go to stderr, which keeps stdout for a command's results when that is piped or
// captured. An empty optional prints nothing, so callers can pass on a returned warning without
// testing it.
void say_warning(const std::optional<std::string>& warning) {
    if (warning) std::fprintf(stderr, "kestrane-publish: %s\n", warning->c_str());
}

std::unique_ptr<Site> open_command_site(const Arguments& args) {
    SiteOptions options;
    options.site = required(args, "site");
    if (args.options.contains("s3-endpoint")) options.s3_endpoint = args.options.at("s3-endpoint");
    options.document_cache_seconds = number_or(args, "cache-seconds", 60);
    // Looks at whether --cache-seconds was given and not at its value, because by now the value is
    // 60 either way. Naming a bucket-only option for a plain folder is an error here, so a
    // mistyped --site does not pass unnoticed.
    if (!is_bucket_site(options.site) &&
        (options.s3_endpoint || args.options.contains("cache-seconds"))) {
        throw PublishError("--s3-endpoint and --cache-seconds are for an s3:// site");
    }
    return open_site(options);
}

// Puts what a command wrote into the site and says so (a bucket's figures).
void commit(Site& site) {
    for (const std::string& line : site.commit()) std::printf("%s\n", line.c_str());
}

// Needs no site, so it does not go through open_command_site(). The key id printed is the one
// generate_key_files() returns.
int keygen(const Arguments& args) {
    const std::filesystem::path out = required(args, "out");
    const std::string key_id = generate_key_files(out);
    // The private key stays in its file; only what may be shared is said.
    std::printf("key %s\nprivate key: %s (keep it offline)\npublic key: %s.pub\n", key_id.c_str(),
                out.string().c_str(), out.string().c_str());
    return 0;
}

int trust_root(const Arguments& args) {
    const auto site = open_command_site(args);
    TrustRootOptions options;
    options.site = site->folder();
    options.version = static_cast<std::uint64_t>(number_or(args, "version", 0));
    options.root_keys = path_list(args, "root-keys");
    options.root_threshold = number_or(args, "root-threshold", 2);
    options.game_keys = path_list(args, "game-keys");
    options.game_threshold = number_or(args, "game-threshold", 1);
    options.launcher_keys = path_list(args, "launcher-keys");
    options.launcher_threshold = number_or(args, "launcher-threshold", 1);
    options.expires_days = number_or(args, "expires-days", 365);
    options.signing_keys = path_list(args, "sign-keys");
    // Held until the function returns, so it covers writing the root, reading the chain back and
    // the commit. It must stay a named variable: an unnamed temporary would release the lock at
    // the end of its own statement.
    const SiteLock lock(options.site);
    const std::filesystem::path written = publish_trust_root(options);
    // The chain as a launcher follows it, and the live releases the new root leaves behind.
    std::optional<std::filesystem::path> anchor;
    if (args.options.contains("trust-root")) anchor = args.options.at("trust-root");
    // Reads the chain back after the new root was written and before the commit, so a chain that
    // cannot be read throws before commit() runs. Without --trust-root the anchor stays empty.
    const SiteTrust trust = read_site_trust(options.site, anchor);
    std::printf("trust root %llu: %s\n", static_cast<unsigned long long>(options.version),
                written.lexically_relative(options.site).generic_string().c_str());
    // Collected before the commit but printed after it, so the warnings are the last thing the
    // maintainer sees. They do not change the exit status.
    const std::vector<std::string> warnings = releases_left_unverifiable(options.site, trust);
    commit(*site);
    for (const std::string& warning : warnings) say_warning(warning);
    return 0;
}

int resign_command(const Arguments& args) {
    const auto site = open_command_site(args);
    // The channel is required here, with no fallback to dev as in release or news, because
    // "launcher" is a choice too and a forgotten option should not sign the wrong thing.
    const auto warning =
        resign(site->folder(), required(args, "channel"), signing_options(args, 90));
    commit(*site);
    say_warning(warning);
    std::printf("signed again\n");
    return 0;
}

int verify(const Arguments& args) {
    // The pinned root is read from the path on the command line, before the site is opened, and
    // handed over as contents. The check thus starts from what the maintainer supplied and not
    // from a root found in the site.
    const auto pinned = read_file(required(args, "trust-root"));
    if (!pinned) throw PublishError("Cannot read the trust root " + required(args, "trust-root"));
    const auto site = open_command_site(args);
    for (const std::string& line :
         verify_site(site->folder(), required(args, "origin"), *pinned,
                     [&site](const std::string& relative) { return site->fetch(relative); })) {
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

// "2 patches", "1 patch (reused)", "3 patches (1 reused)": patches listed in the manifest, and
// how many of them an earlier release had made already.
std::string patches_text(const PublishedRelease& published) {
    // published.patches counts the newly made ones alone, so the total is the sum. 2 new and 1
    // reused give "3 patches (1 reused)"; 0 new and 1 reused give "1 patch (reused)".
    const std::size_t listed = published.patches + published.reused_patches;
    std::string text = std::to_string(listed) + (listed == 1 ? " patch" : " patches");
    // With no patches at all, 0 == 0 would hold as well; the test for listed > 0 keeps that case
    // at a plain "0 patches".
    if (published.reused_patches == listed && listed > 0) return text + " (reused)";
    if (published.reused_patches > 0) {
        text += " (" + std::to_string(published.reused_patches) + " reused)";
    }
    return text;
}

int release(const Arguments& args) {
    // Checked before the site is opened, so a forgotten folder, or a path with unquoted spaces
    // that arrives as several arguments, fails at once.
    if (args.positional.size() != 1) throw PublishError("Name exactly one release folder");
    const auto site = open_command_site(args);
    ReleaseOptions options;
    options.source = args.positional[0];
    options.site = site->folder();
    options.fetch = [&site](const std::string& relative) { return site->fetch(relative); };
    options.origin = required(args, "origin");
    options.version = required(args, "version");
    options.channel = optional_or(args, "channel", "dev");
    options.platform = optional_or(args, "platform", "linux");
    if (args.options.contains("executable")) options.executable = args.options.at("executable");
    if (args.options.contains("torrent-threshold")) {
        options.torrent_threshold = std::stoll(args.options.at("torrent-threshold"));
    }
    if (args.options.contains("patch-threshold")) {
        const std::string& value = args.options.at("patch-threshold");
        // "none" empties the optional, while "2048" sets it to 2048. The explicit optional type is
        // needed because nullopt and a plain number have no common type for the conditional.
        // Without the option, the default in ReleaseOptions is left alone.
        options.patch_threshold =
            value == "none" ? std::nullopt : std::optional<std::int64_t>(std::stoll(value));
    }
    if (args.options.contains("patch-history")) {
        options.patch_history = std::stoi(args.options.at("patch-history"));
    }
    if (args.options.contains("live-at")) options.live_at = args.options.at("live-at");
    options.signing = signing_options(args, 90);
    // Said before publishing starts, so it appears even when publish_release() throws. It is a
    // warning and not an error: the release still goes out.
    if (!options.executable) {
        say_warning(
            "warning: no --executable: launchers mark no file of this release as a "
            "program, so a game that must be started as one will not start");
    }
    const PublishedRelease published = publish_release(options);
    commit(*site);
    say_warning(published.warning);
    // Picks the noun by number: 1 gives "1 file", 0 and 2 give "0 files" and "2 files". The
    // temporary strings live until the printf statement ends, so their c_str() pointers stay valid
    // for it.
    const auto count = [](std::size_t n, const char* noun, const char* plural) {
        return std::to_string(n) + " " + (n == 1 ? noun : plural);
    };
    std::printf("published %s %s: %s, %s, %s\n%s\n", options.channel.c_str(),
                options.version.c_str(), count(published.files, "file", "files").c_str(),
                count(published.torrents, "torrent", "torrents").c_str(),
                patches_text(published).c_str(), published.root_manifest_url.c_str());
    if (options.live_at) {
        std::printf(
            "upcoming: goes live at %s (kestrane-publish go-live); launchers pre-load it "
            "meanwhile\n",
            options.live_at->c_str());
    }
    return 0;
}

int launcher(const Arguments& args) {
    const auto site = open_command_site(args);
    LauncherOptions options;
    options.site = site->folder();
    options.origin = required(args, "origin");
    options.version = required(args, "version");
    for (const std::string& build : args.positional) {
        const auto first = build.find(':');
        // Only the first two colons split, so a FILE may contain colons itself:
        // "windows:x64:C:\out\app.exe" keeps "C:\out\app.exe" whole. If the first colon is
        // missing, so is the second, and the build is refused below.
        const auto second = build.find(':', first == std::string::npos ? 0 : first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            throw PublishError("A build is OS:ARCH:FILE, not " + build);
        }
        options.signing = signing_options(args, 90);
        LauncherBuild entry{build.substr(0, first), build.substr(first + 1, second - first - 1),
                            build.substr(second + 1)};
        const std::string kind_prefix = "installer:";
        // In "windows:x64:installer:setup.exe" the colons are at 7 and 11, so the comparison
        // starts at 12, matches the 10 characters of "installer:", and the file is taken from 22.
        // When the second colon ends the text, the position equals the size, which compare
        // accepts.
        if (build.compare(second + 1, kind_prefix.size(), kind_prefix) == 0) {
            entry.file = build.substr(second + 1 + kind_prefix.size());
            entry.installer = true;
        }
        options.builds.push_back(std::move(entry));
    }
    const std::string manifest = publish_launcher(options);
    commit(*site);
    std::printf("%s\n", manifest.c_str());
    return 0;
}

int news(const Arguments& args) {
    const auto site = open_command_site(args);
    NewsOptions options;
    options.site = site->folder();
    options.channel = optional_or(args, "channel", "dev");
    // --remove wins: when it is given, a title, date or link on the same command line is not read.
    // Otherwise all three are required.
    if (args.options.contains("remove")) {
        options.remove_link = args.options.at("remove");
    } else {
        options.title = required(args, "title");
        options.date = required(args, "date");
        options.link = required(args, "link");
    }
    publish_news(options);
    commit(*site);
    // For a bucket the address is made from the site's name, since options.site is merely the
    // folder the command worked in. `site::` names the namespace although a local variable is also
    // called site, because the lookup before :: ignores variables.
    const std::string where = is_bucket_site(site->name())
                                  ? site->name() + site::news_feed(options.channel)
                                  : news_feed_path(options.site, options.channel).string();
    std::printf("news: %s\n", where.c_str());
    return 0;
}

int go_live_command(const Arguments& args) {
    const auto site = open_command_site(args);
    // Filled by position, so the order of folder, channel and signing must match the fields of
    // ScheduleOptions; schedule() builds the same struct in the same way.
    ScheduleOptions options{site->folder(), optional_or(args, "channel", "dev"),
                            signing_options(args, 90)};
    const std::string version = go_live(options);
    commit(*site);
    std::printf("%s %s is live\n", options.channel.c_str(), version.c_str());
    return 0;
}

int schedule(const Arguments& args) {
    const auto site = open_command_site(args);
    ScheduleOptions options{site->folder(), optional_or(args, "channel", "dev"),
                            signing_options(args, 90)};
    const bool withdraw = optional_or(args, "withdraw", "no") == "yes";
    // Equal means both or neither were given, and both cases are refused. Past this point exactly
    // one holds, so the at("live-at") calls in the else branch cannot throw. Any --withdraw value
    // other than "yes" counts as not withdrawing.
    if (withdraw == args.options.contains("live-at")) {
        throw PublishError("Give either --live-at TIME or --withdraw yes");
    }
    if (withdraw) {
        const std::string version = withdraw_upcoming(options);
        commit(*site);
        std::printf("%s %s withdrawn\n", options.channel.c_str(), version.c_str());
    } else {
        move_upcoming(options, args.options.at("live-at"));
        commit(*site);
        std::printf("%s upcoming release goes live at %s\n", options.channel.c_str(),
                    args.options.at("live-at").c_str());
    }
    return 0;
}

int prune(const Arguments& args) {
    const auto site = open_command_site(args);
    PruneOptions options;
    options.keep = number_or(args, "keep", 3);
    options.grace_days = number_or(args, "grace", 7);
    options.dry_run = optional_or(args, "dry-run", "no") == "yes";
    // Receives the Site itself and not just its folder, and no commit() follows. With --dry-run
    // the wording printed here changes, but it is prune_site() that has to honour options.dry_run.
    const PruneResult result = prune_site(*site, options);
    const char* verb = options.dry_run ? "would remove" : "removed";
    for (const std::string& line : result.lines) std::printf("%s %s\n", verb, line.c_str());
    // Bytes are divided as doubles so that the fraction survives: 1572864 bytes print as 1.5 MiB.
    std::printf("%s %zu %s, %.1f MiB given back\n", verb, result.objects,
                result.objects == 1 ? "object" : "objects",
                static_cast<double>(result.bytes) / (1024.0 * 1024.0));
    return 0;
}

// Seeds the channel's published release, following each newly published one, until SIGINT or
// SIGTERM.
int seed(const Arguments& args) {
    SeederOptions options;
    options.site = required(args, "site");
    options.origin = required(args, "origin");
    if (is_bucket_site(options.site.string())) {
        // An empty site is what tells ChannelSeeder to read the channel over HTTPS from the
        // origin. It then needs a folder to fetch into, so --files is required in this case and
        // not read for a plain folder.
        options.site.clear();
        options.files = required(args, "files");
    }
    options.channel = optional_or(args, "channel", "dev");
    options.upload_limit_kib = std::stoi(optional_or(args, "upload-limit", "102400"));
    options.keep_previous =
        std::chrono::seconds(std::stoll(optional_or(args, "keep-previous", "900")));
    ChannelSeeder seeder(options);
    // Installed once the seeder exists and before the first look. A signal that comes during a
    // look only sets the flag, so the look finishes and the code after the loop still runs. The
    // lambdas capture nothing, which lets them convert to the plain function pointer that signal()
    // takes.
    std::signal(SIGINT, [](int) { stop_requested = 1; });
    std::signal(SIGTERM, [](int) { stop_requested = 1; });
    auto look = [&] {
        for (const std::string& line : seeder.refresh()) std::printf("seed: %s\n", line.c_str());
        // stdout is usually block-buffered when it goes to a file or pipe; without the flush these
        // lines could stay hidden for as long as the seeder runs.
        std::fflush(stdout);
    };
    look();
    // A new release is noticed within two seconds: reading one small file costs nothing.
    for (int tick = 0; stop_requested == 0; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Ten sleeps of 200 ms make the two seconds: looks come at ticks 9, 19, 29 and so on. The
        // short sleeps let a stop request be seen in about 200 ms, unless a look is under way.
        if (tick % 10 == 9) look();
    }
    // Reports follow the library's own, one behind: ask once, give it a moment, then read.
    seeder.transport().snapshot(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (const auto figures = seeder.transport().snapshot(false)) {
        std::printf("seed: seeded %lld bytes to peers\n",
                    static_cast<long long>(figures->uploaded));
    }
    // Comes after the figures are read, since they are asked of the same transport.
    seeder.transport().close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    kestrane::export_ca_bundle_path();  // while this is the only thread
    const std::string command = argc > 1 ? argv[1] : "";
    const Command* known = find_command(command);
    // Runs before parse(), so help works without the required options and "--help" is never
    // refused as unknown. It finds the flag anywhere on the line: after a known command it prints
    // that command's options, otherwise the list of commands.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs((known != nullptr ? usage(*known) : overview()).c_str(), stdout);
            return 0;
        }
    }
    // Exit status 2 means that no known command was named, while 1 means that a command failed.
    // With no command at all the list is printed without the "unknown command" line.
    if (known == nullptr) {
        if (!command.empty())
            std::fprintf(stderr, "kestrane-publish: unknown command %s\n\n", command.c_str());
        std::fputs(overview().c_str(), stderr);
        return 2;
    }
    try {
        const Arguments args = parse(*known, argc, argv);
        // Each name in the table needs a branch here. A row without one would pass the lookup and
        // parse(), then end at the return 2 below with no message.
        if (command == "release") return release(args);
        if (command == "launcher") return launcher(args);
        if (command == "seed") return seed(args);
        if (command == "news") return news(args);
        if (command == "keygen") return keygen(args);
        if (command == "trust-root") return trust_root(args);
        if (command == "resign") return resign_command(args);
        if (command == "verify") return verify(args);
        if (command == "prune") return prune(args);
        if (command == "go-live") return go_live_command(args);
        if (command == "schedule") return schedule(args);
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kestrane-publish: %s\n", error.what());
        return 1;
    }
}
