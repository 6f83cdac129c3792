// Peer-to-peer figures on loopback: the upload limit held for a local peer, and what the
// transport's checks and bookkeeping cost against a bare libtorrent session. uTP is off here:
// on loopback its UDP buffers overflow and it measures the kernel, not the launcher.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/file_util.h"
#include "base/sha256.h"
#include "bench_support.h"
#include "p2p/torrent_maker.h"
#include "p2p/torrent_transport.h"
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

// The settings as libtorrent takes them.
lt::settings_pack pack_of(const SessionSettings& settings) {
    lt::settings_pack pack;
    for (const auto& [name, value] : settings) {
        const int index = lt::setting_by_name(name);
        if (const auto* b = std::get_if<bool>(&value)) pack.set_bool(index, *b);
        if (const auto* i = std::get_if<int>(&value)) pack.set_int(index, *i);
        if (const auto* s = std::get_if<std::string>(&value)) pack.set_str(index, *s);
    }
    return pack;
}

// The tracker and metadata server, and the torrent of part1.bin (256 MiB).
struct Swarm {
    Swarm() {
        // One bundle trusts both nginx (HTTP figures) and this server.
        const fs::path bundle = data_dir() / "bench-bundle.pem";
        std::ofstream(bundle) << read_file(std::getenv("SSL_CERT_FILE")).value_or("") << ca.pem();
        ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        server = std::make_unique<testing::HttpsServer>(&ca);
        // As a real distribution server does, so that a client may reuse its connection.
        server->keep_connections_alive(std::chrono::seconds(5));
        tracker = std::make_unique<testing::Tracker>(*server);
        // Made as the maintainers' tool makes it (its piece size), not as the tests' small ones.
        torrent = make_game_torrent(payload(), tracker->url()).bytes;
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
        lt::settings_pack pack = pack_of(bench_settings());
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

double transport_download(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto downloader = swarm().transport(std::nullopt);
    const double start = now_seconds();
    if (!downloader->download(swarm().file, folder / "part1.bin.part", {}, "")) {
        throw std::runtime_error("download declined");
    }
    const double seconds = now_seconds() - start;
    downloader->close();
    return seconds;
}

// Like the transport, the bare download starts from no session at all.
double bare_download(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const double start = now_seconds();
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
    const double seconds = now_seconds() - start;
    session.reset();
    return seconds;
}

void p2p_overhead(benchmark::State& state) {
    unlimited_seeder();
    const fs::path ours = Swarm::data_dir() / "p2p-download";
    const fs::path bare = Swarm::data_dir() / "p2p-bare";
    for (auto _ : state) {
        // Seven rounds: on two cores one download's time swings by a third from round to round,
        // and the median of three followed those swings.
        store_rounds(state, run_rounds(7, [&] { return transport_download(ours); },
                                       {[&] { return bare_download(bare); }}));
    }
    fs::remove_all(ours);
    fs::remove_all(bare);
}
BENCHMARK(p2p_overhead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Seconds from the transport's download() to its first payload byte, read from its transfer
// report (polled every millisecond); the download is then cancelled.
double transport_first_byte(const ManifestFile& file, const fs::path& folder,
                            const SessionSettings& settings) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    TorrentTransport::Options options;
    options.session_settings = settings;
    options.session_settings["upload_rate_limit"] = 0;
    options.distribution_host = swarm().server->host();
    TorrentTransport transport(options);
    const double start = now_seconds();
    std::jthread download([&] {
        try {
            transport.download(file, folder / "payload.part", {}, "");
        } catch (const std::exception&) {
            // cancelled once the first byte is in
        }
    });
    double first = 0;
    while (first == 0 && now_seconds() - start < 60) {
        if (const auto snap = transport.snapshot(); snap && snap->downloaded > 0) {
            first = now_seconds() - start;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    transport.cancel();
    download.join();
    transport.close();
    if (first == 0) throw std::runtime_error("no payload byte in 60 s");
    return first;
}

// The same for a bare session, from its creation, polled as often and as heavily: each poll
// asks what the transfer report asks (alerts, status, peers), since every such question waits
// on the library's network thread and so slows what it measures.
double bare_first_byte(const std::string& torrent, const fs::path& folder,
                       const SessionSettings& settings) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const double start = now_seconds();
    lt::session session{lt::session_params(pack_of(settings))};
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(
        lt::span<char const>(torrent.data(), static_cast<long>(torrent.size())), lt::from_span);
    params.save_path = folder.string();
    params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    const lt::torrent_handle handle = session.add_torrent(std::move(params));
    double first = 0;
    std::vector<lt::alert*> alerts;
    std::vector<lt::peer_info> peers;
    while (first == 0 && now_seconds() - start < 60) {
        session.pop_alerts(&alerts);
        handle.get_peer_info(peers);
        if (handle.status().total_payload_download > 0) {
            first = now_seconds() - start;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    session.abort();
    if (first == 0) throw std::runtime_error("no payload byte in 60 s");
    return first;
}

// The transport's settings as a development build runs them (loopback only): given to the
// transport as its overrides, and the whole of a bare session's settings, so that the two
// differ only in what the transport does around the library.
SessionSettings product_settings() {
    SessionSettings settings = transport_default_settings(true);
    for (const auto& [name, value] : testing::loopback_session_settings()) settings[name] = value;
    return settings;
}

void p2p_first_byte(benchmark::State& state) {
    unlimited_seeder();
    const fs::path folder = Swarm::data_dir() / "p2p-first";
    for (auto _ : state) {
        store_rounds(
            state,
            run_rounds(
                31, [&] { return transport_first_byte(swarm().file, folder, product_settings()); },
                {[&] { return bare_first_byte(swarm().torrent, folder, product_settings()); }}));
    }
    fs::remove_all(folder);
}
BENCHMARK(p2p_first_byte)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// An aria2 process seeding part2.bin (its own torrent, so that no libtorrent seeder joins),
// listening on loopback only; stopped when the benchmark ends.
class Aria2Seeder {
  public:
    Aria2Seeder() {
        Swarm& s = swarm();
        const fs::path payload = Swarm::data_dir() / "part2.bin";
        torrent = make_game_torrent(payload, s.tracker->url()).bytes;
        s.server->serve_body("/api/patcher/dev/torrents/part2.torrent", torrent);
        file.path = "part2.bin";
        file.size = static_cast<std::int64_t>(fs::file_size(payload));
        file.sha256 = sha256_file(payload);
        file.torrent = {{"url", s.server->url("/api/patcher/dev/torrents/part2.torrent")},
                        {"sha256", sha256_hex(torrent)}};
        const fs::path torrent_file = Swarm::data_dir() / "part2.torrent";
        std::ofstream(torrent_file, std::ios::binary) << torrent;
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string ca = std::string("--ca-certificate=") + std::getenv("SSL_CERT_FILE");
            const std::string dir = "--dir=" + Swarm::data_dir().string();
            ::execlp("aria2c", "aria2c", "--quiet=true", "--interface=127.0.0.1",
                     "--disable-ipv6=true", "--enable-dht=false", "--enable-dht6=false",
                     "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                     "--bt-seed-unverified=true", "--seed-ratio=0.0", "--listen-port=16881-16999",
                     "--bt-tracker-interval=1", "--max-upload-limit=0", ca.c_str(), dir.c_str(),
                     torrent_file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until the tracker knows the seeder.
        for (int i = 0; i < 200 && s.tracker->announces() < announces_before_ + 1; ++i) {
            std::this_thread::sleep_for(50ms);
        }
    }
    ~Aria2Seeder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string torrent;
    ManifestFile file;

  private:
    std::size_t announces_before_ = swarm().tracker->announces();
    pid_t pid_ = -1;
};

void p2p_first_byte_aria2(benchmark::State& state) {
    if (std::system("command -v aria2c >/dev/null") != 0) {
        state.SkipWithError("aria2c is not installed");
        return;
    }
    Aria2Seeder seeder;
    const fs::path folder = Swarm::data_dir() / "p2p-aria2";
    // libtorrent's defaults but for loopback: outgoing uTP first, as any client might.
    SessionSettings bare = testing::loopback_session_settings();
    for (auto _ : state) {
        store_rounds(
            state,
            run_rounds(
                3, [&] { return transport_first_byte(seeder.file, folder, product_settings()); },
                {[&] { return bare_first_byte(seeder.torrent, folder, bare); }}));
    }
    fs::remove_all(folder);
}
BENCHMARK(p2p_first_byte_aria2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kestrane::bench
