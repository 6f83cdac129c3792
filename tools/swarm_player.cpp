// One player of a release-day simulation (scripts/swarm.sh): the launcher's own update engine
// and peer transport, without a window, with a home link's download and upload limits. It
// updates its install folder from the channel, writes a one-line JSON report, then keeps
// seeding (as a launcher left open does) until its time is up. Not part of the launcher.
//
//   kestrane-swarm-player --root URL --install DIR --report FILE [--download-kib N]
//       [--upload-kib N] [--no-sharing] [--seed-until FILE] [--seed-seconds S]
//       [--distribution-host HOST:PORT] [--preload-until FILE]
// After its update it seeds until FILE exists (or S seconds, 600 at most, have passed).
// With --preload-until it first pre-loads the channel's upcoming release, says so in
// "{report}.preloaded", and waits for FILE (the release went live) before its update, which
// is timed from there.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "net/http_client.h"
#include "net/rate_limiter.h"
#include "p2p/torrent_transport.h"
#include "patcher/patcher.h"

namespace {

using namespace kestrane;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> arguments(int argc, char** argv) {
    std::map<std::string, std::string> out;
    for (int i = 1; i < argc; ++i) {
        std::string key = argv[i];
        if (key.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument " + key);
        key = key.substr(2);
        if (key == "no-sharing") {
            out[key] = "1";
        } else if (i + 1 < argc) {
            out[key] = argv[++i];
        } else {
            throw std::runtime_error("--" + key + " needs a value");
        }
    }
    return out;
}

std::string need(const std::map<std::string, std::string>& args, const std::string& key) {
    const auto it = args.find(key);
    if (it == args.end()) throw std::runtime_error("--" + key + " is required");
    return it->second;
}

long long number(const std::map<std::string, std::string>& args, const std::string& key,
                 long long fallback) {
    const auto it = args.find(key);
    return it == args.end() ? fallback : std::stoll(it->second);
}

// Pre-loads the channel's upcoming release as soon as the root manifest names one, says so in
// "{report}.preloaded", and returns when `live_file` exists: the release went live.
nlohmann::json preload_until_live(Patcher& patcher, const std::string& root,
                                  const std::string& report, const std::string& live_file) {
    const auto begun = Clock::now();
    std::optional<UpcomingRelease> upcoming;
    while (!(upcoming = patcher.fetch_upcoming(root, "linux"))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const PreloadResult held = patcher.preload(*upcoming);
    const nlohmann::json preloaded = {
        {"seconds", std::chrono::duration<double>(Clock::now() - begun).count()},
        {"files", held.fetched_files},
        {"bytes", held.bytes}};
    std::ofstream(report + ".preloaded") << preloaded.dump() << "\n";
    while (!std::filesystem::exists(live_file)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return preloaded;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        export_ca_bundle_path();
        const auto args = arguments(argc, argv);
        const std::string root = need(args, "root");
        const std::filesystem::path install = need(args, "install");
        const bool sharing = !args.contains("no-sharing");
        auto limiter = std::make_shared<RateLimiter>(number(args, "download-kib", 0) * 1024);

        std::shared_ptr<TorrentTransport> transport;
        if (sharing) {
            TorrentTransport::Options options;
            options.upload_limit_kib = static_cast<int>(number(args, "upload-kib", 1024));
            if (const auto host = args.find("distribution-host"); host != args.end()) {
                options.distribution_host = host->second;
            }
            // Every player listens on a port of its own on 127.0.0.1 (development builds keep
            // peers on loopback).
            transport = std::make_shared<TorrentTransport>(options);
            transport->set_download_limiter(limiter);
            transport->prepare({install.string(), root}, true);
        }
        PatcherOptions options;
        options.torrent_transport = transport;
        options.download_limiter = limiter;
        // Files that came from peers, and peer attempts that ended on HTTPS (said in the log):
        // pieces received count for nothing when their file could not be installed.
        std::mutex statuses_lock;
        int peer_files = 0;
        int peer_failures = 0;
        options.observer = log_lines([&](const std::string& text) {
            std::lock_guard lock(statuses_lock);
            if (text.find(": torrent (CDN/peers)") != std::string::npos) ++peer_files;
            if (text.find("P2P unavailable") != std::string::npos) {
                ++peer_failures;
                std::fprintf(stderr, "%s\n", text.c_str());
            }
        });
        Patcher patcher(install, options);
        // What peers have delivered so far, twice a second while the update runs, for the
        // simulation's plot of the peers' rate (wall-clock times, as in the host's access log).
        nlohmann::json timeline = nlohmann::json::array();
        std::jthread sampler;
        if (transport) {
            sampler = std::jthread([&transport, &timeline](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    if (const auto figures = transport->snapshot(false)) {
                        const double now = std::chrono::duration<double>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count();
                        timeline.push_back({now, figures->downloaded - figures->host_downloaded});
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                }
            });
        }
        nlohmann::json preloaded;
        if (const auto live = args.find("preload-until"); live != args.end()) {
            preloaded = preload_until_live(patcher, root, need(args, "report"), live->second);
        }
        const auto start = Clock::now();
        const UpdateResult result = patcher.update_from_distribution(root, "linux");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (sampler.joinable()) {
            sampler.request_stop();
            sampler.join();
        }

        nlohmann::json report{{"seconds", seconds},
                              {"files", result.files_downloaded},
                              {"bytes", result.bytes_to_download},
                              {"sharing", sharing},
                              {"peer_files", peer_files},
                              {"peer_failures", peer_failures}};
        if (!preloaded.is_null()) report["preload"] = preloaded;
        // Every file was verified before it was installed; the check here confirms the whole
        // installation once more.
        const UpdatePlan after = patcher.plan_update(result.manifest);
        report["verified"] = after.files.empty();
        if (transport) {
            std::optional<TransferSnapshot> figures;
            for (int i = 0; i < 50 && !figures; ++i) {
                figures = transport->snapshot(false);
                if (!figures) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (figures) {
                report["host_bytes"] = figures->host_downloaded;
                report["peer_bytes"] = figures->downloaded - figures->host_downloaded;
                timeline.push_back({std::chrono::duration<double>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count(),
                                    figures->downloaded - figures->host_downloaded});
            }
            report["peer_timeline"] = timeline;
        } else {
            report["host_bytes"] = result.bytes_to_download;
            report["peer_bytes"] = 0;
        }
        {
            std::ofstream out(need(args, "report"));
            out << report.dump() << "\n";
        }
        // A launcher left open goes on sharing what it installed.
        if (transport) {
            const auto until = Clock::now() + std::chrono::seconds(std::min(
                                                  number(args, "seed-seconds", 600), 600LL));
            const auto stop = args.find("seed-until");
            while (Clock::now() < until &&
                   (stop == args.end() || !std::filesystem::exists(stop->second))) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            transport->close();
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "swarm player: %s\n", error.what());
        return 1;
    }
}
