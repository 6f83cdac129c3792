// Peer-to-peer figures on loopback: the upload limit held for a local peer, and what the
// transport's checks and bookkeeping cost against a bare libtorrent session. uTP is off here:
// on loopback its UDP buffers overflow and it measures the kernel, not the launcher.
#include <stdlib.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "bench_support.h"
#include "file_util.h"
#include "p2p/torrent_transport.h"
#include "sha256.h"
#include "support/https_fixture.h"
#include "support/test_ca.h"
#include "support/torrents.h"

namespace kestrane::bench {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace std::chrono_literals;

SessionSettings bench_settings() {
    SessionSettings settings = testing::loopback_session_settings();
    settings["enable_outgoing_utp"] = false;
    settings["enable_incoming_utp"] = false;
    return settings;
}

// The tracker and metadata server, and the torrent of part1.bin (256 MiB).
struct Swarm {
    Swarm() {
        // One bundle trusts both nginx (HTTP figures) and this server.
        const fs::path bundle = data_dir() / "bench-bundle.pem";
        std::ofstream(bundle) << read_file(std::getenv("SSL_CERT_FILE")).value_or("") << ca.pem();
        ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        server = std::make_unique<testing::HttpsServer>(&ca);
        tracker = std::make_unique<testing::Tracker>(*server);
        torrent = testing::make_torrent(payload(), tracker->url());
        server->serve_body("/api/patcher/dev/torrents/part1.torrent", torrent);
        file.path = "part1.bin";
        file.size = static_cast<std::int64_t>(fs::file_size(payload()));
        file.sha256 = sha256_file(payload());
        file.torrent = {{"url", server->url("/api/patcher/dev/torrents/part1.torrent")},
                        {"sha256", sha256_hex(torrent)}};
    }
    ~Swarm() { server->stop(); }  // before the tracker its handler uses is gone
    static fs::path data_dir() { return fs::path(std::getenv("KESTRANE_BENCH_DIR")); }
    static fs::path payload() { return data_dir() / "part1.bin"; }

    std::unique_ptr<TorrentTransport> transport(std::optional<int> limit_kib) {
        TorrentTransport::Options options;
        options.session_settings = bench_settings();
        if (limit_kib) {
            options.upload_limit_kib = *limit_kib;
        } else {
            options.session_settings["upload_rate_limit"] = 0;  // unlimited
        }
        options.distribution_host = server->host();
        return std::make_unique<TorrentTransport>(options);
    }

    // A plain session with the same settings, as a downloader.
    std::unique_ptr<lt::session> bare_session() {
        lt::settings_pack pack;
        for (const auto& [name, value] : bench_settings()) {
            const int index = lt::setting_by_name(name);
            if (const auto* b = std::get_if<bool>(&value)) pack.set_bool(index, *b);
            if (const auto* i = std::get_if<int>(&value)) pack.set_int(index, *i);
            if (const auto* s = std::get_if<std::string>(&value)) pack.set_str(index, *s);
        }
        pack.set_bool(lt::settings_pack::validate_https_trackers, true);
        pack.set_int(lt::settings_pack::connections_limit, 60);
        pack.set_int(lt::settings_pack::alert_mask,
                     static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::status)));
        return std::make_unique<lt::session>(lt::session_params(pack));
    }
    lt::torrent_handle add(lt::session& session, const fs::path& folder) {
        lt::add_torrent_params params;
        params.ti = std::make_shared<lt::torrent_info>(
            lt::span<char const>(torrent.data(), static_cast<long>(torrent.size())), lt::from_span);
        params.save_path = folder.string();
        params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
        return session.add_torrent(std::move(params));
    }

    testing::TestCa ca{"Kestrane Bench CA"};
    std::unique_ptr<testing::HttpsServer> server;
    std::unique_ptr<testing::Tracker> tracker;
    std::string torrent;
    ManifestFile file;
};

Swarm& swarm() {
    static Swarm instance;
    return instance;
}

void wait_until_seeding(TorrentTransport& transport) {
    for (int i = 0; i < 600; ++i) {
        if (auto snap = transport.snapshot(); snap && snap->seeds == 1) return;
        std::this_thread::sleep_for(50ms);
    }
}

void p2p_limit(benchmark::State& state) {
    Swarm& s = swarm();
    auto seeder = s.transport(1024);
    seeder->seed(s.file, Swarm::payload());
    wait_until_seeding(*seeder);
    double rate = 0;
    for (auto _ : state) {
        const fs::path folder = Swarm::data_dir() / "p2p-limit";
        fs::create_directories(folder);
        auto session = s.bare_session();
        const lt::torrent_handle handle = s.add(*session, folder);
        // Measured over 20 seconds from the first payload byte.
        std::int64_t first = 0;
        auto first_time = std::chrono::steady_clock::now();
        while ((first = handle.status().total_payload_download) == 0) {
            std::this_thread::sleep_for(5ms);
            first_time = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(20s);
        const std::int64_t last = handle.status().total_payload_download;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - first_time).count();
        rate = static_cast<double>(last - first) / seconds;
        state.SetIterationTime(seconds);
        session.reset();
        fs::remove_all(folder);
    }
    state.counters["rate_kib"] = rate / 1024.0;
    seeder->close();
}
BENCHMARK(p2p_limit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

struct Seeder {
    Seeder() : transport(swarm().transport(std::nullopt)) {
        transport->seed(swarm().file, Swarm::payload());
        wait_until_seeding(*transport);
    }
    std::unique_ptr<TorrentTransport> transport;
};

Seeder& unlimited_seeder() {
    static Seeder seeder;
    return seeder;
}

void p2p_transport_256mib(benchmark::State& state) {
    unlimited_seeder();
    const fs::path folder = Swarm::data_dir() / "p2p-download";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder);
        fs::create_directories(folder);
        auto downloader = swarm().transport(std::nullopt);
        state.ResumeTiming();
        if (!downloader->download(swarm().file, folder / "part1.bin.part", {}, "")) {
            state.SkipWithError("download declined");
        }
        state.PauseTiming();
        downloader->close();
        state.ResumeTiming();
    }
    fs::remove_all(folder);
}
BENCHMARK(p2p_transport_256mib)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void p2p_bare_256mib(benchmark::State& state) {
    unlimited_seeder();
    const fs::path folder = Swarm::data_dir() / "p2p-bare";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder);
        fs::create_directories(folder);
        state.ResumeTiming();
        // Like the transport, the bare download starts from no session at all.
        auto session = swarm().bare_session();
        const lt::torrent_handle handle = swarm().add(*session, folder);
        bool finished = false;
        while (!finished) {
            session->wait_for_alert(lt::milliseconds(500));
            std::vector<lt::alert*> alerts;
            session->pop_alerts(&alerts);
            for (lt::alert* alert : alerts)
                finished |= lt::alert_cast<lt::torrent_finished_alert>(alert) != nullptr;
        }
        state.PauseTiming();
        session.reset();
        state.ResumeTiming();
    }
    fs::remove_all(folder);
}
BENCHMARK(p2p_bare_256mib)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace kestrane::bench
