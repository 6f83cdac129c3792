// kestrane-publish: publishes game releases and launcher builds into a static site folder that
// an HTTPS server serves as the distribution server, and seeds a published release.
//
//   kestrane-publish release --site DIR --origin https://HOST[:PORT] --version V
//                            [--channel dev|prod] [--platform linux|windows|mac]
//                            [--executable PATH] [--torrent-threshold BYTES] SOURCE_DIR
//   kestrane-publish launcher --site DIR --origin URL --version V OS:ARCH:FILE...
//   kestrane-publish seed --site DIR --origin https://HOST[:PORT] [--channel dev|prod]
//                         [--upload-limit KIB]
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "file_util.h"
#include "p2p/torrent_transport.h"
#include "patcher/patcher.h"
#include "publish/publisher.h"

namespace {

using namespace kestrane;

volatile std::sig_atomic_t stop_requested = 0;

struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
};

Arguments parse(int argc, char** argv) {
    Arguments args;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc) throw PublishError("Missing value for " + arg);
            args.options[arg.substr(2)] = argv[++i];
        } else {
            args.positional.push_back(arg);
        }
    }
    return args;
}

std::string required(const Arguments& args, const std::string& name) {
    const auto it = args.options.find(name);
    if (it == args.options.end() || it->second.empty()) {
        throw PublishError("Missing --" + name);
    }
    return it->second;
}

std::string optional_or(const Arguments& args, const std::string& name, std::string fallback) {
    const auto it = args.options.find(name);
    return it == args.options.end() ? fallback : it->second;
}

int release(const Arguments& args) {
    if (args.positional.size() != 1) throw PublishError("Name exactly one release folder");
    ReleaseOptions options;
    options.source = args.positional[0];
    options.site = required(args, "site");
    options.origin = required(args, "origin");
    options.version = required(args, "version");
    options.channel = optional_or(args, "channel", "dev");
    options.platform = optional_or(args, "platform", "linux");
    if (args.options.contains("executable")) options.executable = args.options.at("executable");
    if (args.options.contains("torrent-threshold")) {
        options.torrent_threshold = std::stoll(args.options.at("torrent-threshold"));
    }
    const PublishedRelease published = publish_release(options);
    std::printf("published %s %s: %zu files, %zu torrents\n%s\n", options.channel.c_str(),
                options.version.c_str(), published.files, published.torrents,
                published.root_manifest_url.c_str());
    return 0;
}

int launcher(const Arguments& args) {
    LauncherOptions options;
    options.site = required(args, "site");
    options.origin = required(args, "origin");
    options.version = required(args, "version");
    for (const std::string& build : args.positional) {
        const auto first = build.find(':');
        const auto second = build.find(':', first == std::string::npos ? 0 : first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            throw PublishError("A build is OS:ARCH:FILE, not " + build);
        }
        options.builds.push_back({build.substr(0, first),
                                  build.substr(first + 1, second - first - 1),
                                  build.substr(second + 1)});
    }
    std::printf("%s\n", publish_launcher(options).c_str());
    return 0;
}

// Seeds every file of the channel's published release that travels as a torrent, until
// SIGINT or SIGTERM.
int seed(const Arguments& args) {
    const std::filesystem::path site = required(args, "site");
    const std::string origin = required(args, "origin");
    const std::string channel = optional_or(args, "channel", "dev");
    const auto root_text = read_file(root_manifest_path(site, channel));
    if (!root_text) throw PublishError("Nothing published on the " + channel + " channel");
    const auto root = nlohmann::json::parse(*root_text);
    std::string platform_url;
    for (const auto& [key, entry] : root.at("platforms").items()) {
        platform_url = entry.at("manifestUrl").get<std::string>();
    }
    const std::string relative = platform_url.substr(origin.size() + 1);
    const Manifest manifest =
        Manifest::from_dict(nlohmann::json::parse(*read_file(site / relative)));
    TorrentTransport::Options options;
    options.channel = channel;
    options.distribution_host = origin_host(origin);
    options.upload_limit_kib = std::stoi(optional_or(args, "upload-limit", "102400"));
    TorrentTransport transport(options);
    const std::filesystem::path files = site / relative;
    std::size_t seeding = 0;
    for (const ManifestFile& file : manifest.files) {
        if (!file.has_torrent()) continue;
        transport.seed(
            file, files.parent_path() / manifest.platform.value_or("linux") / "files" / file.path);
        ++seeding;
    }
    std::printf("seeding %zu files of %s %s\n", seeding, channel.c_str(),
                manifest.release_version.value_or(manifest.version).c_str());
    std::fflush(stdout);
    std::signal(SIGINT, [](int) { stop_requested = 1; });
    std::signal(SIGTERM, [](int) { stop_requested = 1; });
    while (stop_requested == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (const auto figures = transport.snapshot()) {
        std::printf("seeded %lld bytes to peers\n", static_cast<long long>(figures->uploaded));
    }
    transport.close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    kestrane::export_ca_bundle_path();  // while this is the only thread
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        const Arguments args = parse(argc, argv);
        if (command == "release") return release(args);
        if (command == "launcher") return launcher(args);
        if (command == "seed") return seed(args);
        std::fprintf(stderr,
                     "usage: kestrane-publish release|launcher|seed ... (see the README)\n");
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kestrane-publish: %s\n", error.what());
        return 1;
    }
}
