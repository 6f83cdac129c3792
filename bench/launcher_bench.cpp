// Speed and memory figures of the update engine, each against a baseline measured in the same
// run. Run through ./bench.sh, which prepares the data, starts nginx and sets the environment:
//   KESTRANE_BENCH_DIR   folder with big.bin (1 GiB) and part1.bin..part4.bin (256 MiB each)
//   KESTRANE_BENCH_URL   https://localhost:PORT serving that folder
//   SSL_CERT_FILE        the certificate nginx serves with
//   KESTRANE_BENCH_ACCESS_LOG  nginx's log of "{uri} {body bytes sent}" lines
//   KESTRANE_BENCH_S3_ENDPOINT, KESTRANE_BENCH_S3_BUCKET, KESTRANE_BENCH_S3_CURL_CONFIG
//                        the local cluster's gateway, its bucket, and a curl configuration that
//                        signs for it (AWS_SHARED_CREDENTIALS_FILE names its keys)
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/file_util.h"
#include "base/sha256.h"
#include "bench_support.h"
#include "net/rate_limiter.h"
#include "patcher/callbacks.h"
#include "patcher/patcher.h"
#include "publish/publisher.h"
#include "publish/release_signing.h"
#include "publish/schedule.h"
#include "publish/site.h"
#include "signing/release_verifier.h"
#include "support/https_fixture.h"
#include "support/studio_keys.h"
#include "support/test_ca.h"

namespace kestrane::bench {
namespace {

namespace fs = std::filesystem;

// main exits before any benchmark runs when this variable is unset, so getenv does not return null
// here. Code that runs ahead of that check must not call this.
fs::path data_dir() {
    return fs::path(std::getenv("KESTRANE_BENCH_DIR"));
}
// Covered by the same check in main as data_dir. Callers append "/" and a name themselves, so the
// value must come without a trailing slash.
std::string base_url() {
    return std::getenv("KESTRANE_BENCH_URL");
}
// For building shell commands: the single quotes keep spaces and characters such as $ literal. The
// path itself must contain no single quote.
std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Runs a shell command and returns how long it took.
double timed_command(const std::string& command) {
    // The time covers starting the shell and the tool as well as the tool's work.
    const double start = now_seconds();
    // std::system returns 0 only when the command ran and exited with 0, so a failed download or
    // digest throws instead of counting as a very fast baseline. In a command joined by && a
    // failure of either half is caught.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    return now_seconds() - start;
}

// Runs the callable once and returns wall seconds. An exception passes straight through, so a
// failed run never yields a time.
template <class F>
double timed(F&& run) {
    const double start = now_seconds();
    run();
    return now_seconds() - start;
}

// Runs one figure's rounds as the benchmark's single iteration.
template <class Body>
void measure(benchmark::State& state, Body&& body) {
    // The loop body runs once, because the registrations ask for Iterations(1), and that one pass
    // contains every round, its set-up and the warm-up. The time Google Benchmark reports itself
    // is therefore not the figure; the figures are the counters that store_rounds writes.
    for (auto _ : state) {
        try {
            store_rounds(state, body());
        } catch (const std::exception& error) {
            // An exception leaving a benchmark function would end the whole program, since main
            // catches nothing. Turning it into an error on this run lets the remaining benchmarks
            // go on.
            state.SkipWithError(error.what());
        }
    }
}

// ---- hash_1gib ------------------------------------------------------------------------------

void hash_1gib(benchmark::State& state) {
    Patcher patcher(data_dir());
    const fs::path file = data_dir() / "big.bin";
    measure(state, [&] {
        return run_rounds(
            5, [&] { return timed([&] { benchmark::DoNotOptimize(patcher.local_sha256(file)); }); },
            {[&] {
                return timed_command("openssl dgst -sha256 " + quoted(file) + " >/dev/null");
            }});
    });
}
// Iterations(1) stops the library from repeating the function to calibrate it, as run_rounds does
// the repeating. Real time is needed because a baseline run as a child process uses almost no CPU
// time of this process.
BENCHMARK(hash_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- publish_1gib ---------------------------------------------------------------------------

// Publishing a release of one 1 GiB file that also travels as a torrent: copy, SHA-256 and
// torrent creation, into a site folder on the same disk.
void publish_1gib(benchmark::State& state) {
    // A folder holding nothing but big.bin makes a release of exactly one file. The hard link
    // avoids a second 1 GiB copy, and requires the folder to be on the same file system as the
    // data.
    const fs::path source = data_dir() / "publish-source";
    fs::create_directories(source);
    // Creating a link over an existing name fails, and the folder outlives the run and is shared
    // with publish_s3_1gib, so an existing link is kept.
    if (!fs::exists(source / "big.bin"))
        fs::create_hard_link(data_dir() / "big.bin", source / "big.bin");
    const fs::path site = data_dir() / "publish-site";
    measure(state, [&] {
        return run_rounds(3,
                          [&] {
                              // Clearing the last round's site and flushing it to disk happen
                              // before the timer starts. Otherwise the deletion and the pending
                              // writes would be charged to this round.
                              fs::remove_all(site);
                              ::sync();
                              ReleaseOptions options;
                              options.source = source;
                              options.site = site;
                              options.origin = "https://127.0.0.1:8443";
                              options.version = "1.0.0";
                              // With the threshold this low, big.bin counts as large enough for a
                              // torrent, so creating one is part of the timed work.
                              options.torrent_threshold = 1;
                              return timed([&] { publish_release(options); });
                          },
                          {[&] {
                              return timed_command("openssl dgst -sha256 " +
                                                   quoted(data_dir() / "big.bin") + " >/dev/null");
                          }});
    });
    // Frees the published copy. The source folder can stay, since its hard link takes no further
    // data space.
    fs::remove_all(site);
}
BENCHMARK(publish_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- publish_s3_1gib ------------------------------------------------------------------------

// Publishing a release of one 1 GiB file into a bucket of the local cluster (its digest, the
// working copy, the upload in parts, the checks, the manifests), against curl sending the same
// bytes to the same bucket in one signed PUT without a payload digest.
void publish_s3_1gib(benchmark::State& state) {
    const char* endpoint = std::getenv("KESTRANE_BENCH_S3_ENDPOINT");
    const char* bucket = std::getenv("KESTRANE_BENCH_S3_BUCKET");
    const char* curl_config = std::getenv("KESTRANE_BENCH_S3_CURL_CONFIG");
    // Unlike the two variables main insists on, these are optional: a machine without an object
    // store skips this benchmark only.
    if (endpoint == nullptr || bucket == nullptr || curl_config == nullptr) {
        state.SkipWithError("no object store");
        // SkipWithError does not leave the function. Without the return, the code below would
        // build strings from null pointers.
        return;
    }
    const fs::path source = data_dir() / "publish-source";
    fs::create_directories(source);
    if (!fs::exists(source / "big.bin"))
        fs::create_hard_link(data_dir() / "big.bin", source / "big.bin");
    // Counts every call of our side, the warm-up included, so three counted rounds use the
    // prefixes bench-1 to bench-4.
    int round = 0;
    // Opens the bucket under a prefix. Each round calls it twice: inside the timer for publishing,
    // and again outside it for cleaning up.
    const auto open = [&](const std::string& prefix) {
        SiteOptions options;
        options.site = "s3://" + std::string(bucket) + "/" + prefix;
        options.s3_endpoint = endpoint;
        return open_site(options);
    };
    measure(state, [&] {
        return run_rounds(
            3,
            [&] {
                // A prefix of its own each round: nothing is in place already.
                const std::string prefix = "bench-" + std::to_string(++round);
                ::sync();
                // Opening the site, publishing into its folder and committing are timed together,
                // so the figure covers the whole way into the bucket and not just the local part.
                const double seconds = timed([&] {
                    const auto site = open(prefix);
                    ReleaseOptions options;
                    options.source = source;
                    options.site = site->folder();
                    options.origin = "https://127.0.0.1:8443";
                    options.version = "1.0.0";
                    publish_release(options);
                    // The commit has to follow publish_release, which fills the folder that the
                    // site then brings into the bucket.
                    site->commit();
                });
                // Removes the round's objects after the time is taken, so the bucket does not gain
                // another 1 GiB with every round.
                const auto site = open(prefix);
                for (const StoredObject& object : site->list("")) site->remove(object.relative);
                return seconds;
            },
            {[&] {
                // The baseline uses the same key in each round, which is why the object is deleted
                // again below.
                const std::string url =
                    std::string(endpoint) + "/" + bucket + "/bench-curl/big.bin";
                ::sync();
                // With -f curl exits with an error on an HTTP failure status, which makes
                // timed_command throw. Without it, a rejected upload would look like a quick
                // success.
                const double seconds =
                    timed_command("curl -sf -o /dev/null -K " + quoted(curl_config) +
                                  " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD'"
                                  " -H 'Content-Type: application/octet-stream' -T " +
                                  quoted(data_dir() / "big.bin") + " '" + url + "'");
                // Uses timed_command only for its failure check. The returned time is dropped, so
                // deleting is not part of the baseline.
                timed_command("curl -sf -o /dev/null -K " + quoted(curl_config) +
                              " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -X DELETE '" + url +
                              "'");
                return seconds;
            }});
    });
}
BENCHMARK(publish_s3_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- preload_switch_1gib ---------------------------------------------------------------------

// A release that adds 1 GiB, pre-loaded, then named current by the channel: from there to the
// installation verified and playable (the update moves what the pre-load holds), against
// downloading the same change at 50 MB/s (nginx's limited location).
void preload_switch_1gib(benchmark::State& state) {
    const fs::path work = data_dir() / "preload";
    const fs::path site = work / "site";
    testing::TestCa ca{"Kestrane Bench Preload CA"};
    const fs::path bundle = data_dir() / "preload-bundle.pem";
    // This process has to trust two servers through one variable: nginx and the test server whose
    // certificate comes from this CA. The bundle holds both certificates, and the temporary stream
    // is closed at the end of the statement, so the file is complete before SSL_CERT_FILE points
    // to it.
    std::ofstream(bundle) << read_file(std::getenv("SSL_CERT_FILE")).value_or("") << ca.pem();
    // Copied into a string because the setenv that follows may invalidate the pointer getenv
    // returned. The copy serves the curl baseline and restores the variable at the end, for the
    // benchmarks that read it later.
    const std::string nginx_ca = std::getenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    testing::HttpsServer server(&ca);
    const std::string origin = "https://" + server.host();
    const std::string root = origin + "/api/patcher/dev/latest/manifest.json";
    int round = 0;
    measure(state, [&] {
        return run_rounds(
            3,
            [&] {
                // Every round starts from an empty folder: both releases, the site and the
                // installation are built anew, so nothing pre-loaded in an earlier round can help
                // this one.
                fs::remove_all(work);
                fs::create_directories(site);
                server.mount("/", site);
                const fs::path small = work / "game-1.0.0";
                const fs::path large = work / "game-1.1.0";
                fs::create_directories(small);
                fs::create_directories(large);
                // The script has the same bytes in both releases, so big.bin is the only file the
                // second one adds.
                write_file_atomically(small / "Vantrel.sh", "#!/bin/sh\n");
                write_file_atomically(large / "Vantrel.sh", "#!/bin/sh\n");
                fs::create_hard_link(data_dir() / "big.bin", large / "big.bin");
                ReleaseOptions options;
                options.site = site;
                options.origin = origin;
                options.source = small;
                options.version = "1.0.0";
                publish_release(options);
                // The installation must exist at 1.0.0 before 1.1.0 is published, or the timed
                // step would be a first installation instead of an update.
                const fs::path install = work / ("install-" + std::to_string(++round));
                Patcher(install).update_from_distribution(root, "linux");
                // The options are reused: site and origin stay, while source, version and live_at
                // change for the second release.
                options.source = large;
                options.version = "1.1.0";
                // Announces 1.1.0 ahead of time without making it current. fetch_upcoming can then
                // find it, and go_live below makes the switch.
                options.live_at = "2027-01-20T18:00:00Z";
                publish_release(options);
                {
                    // The patcher that pre-loads is destroyed at the end of this block, and the
                    // timed update builds its own. What was pre-loaded must therefore be found on
                    // disk, not in the memory of an object.
                    Patcher patcher(install);
                    patcher.preload(*patcher.fetch_upcoming(root, "linux"));
                }
                go_live({site, "dev", {}});
                // Publishing, pre-loading and go_live all lie before this point. The timer sees
                // only what a player waits for once the release is current.
                const double seconds = timed([&] {
                    const UpdateResult result =
                        Patcher(install).update_from_distribution(root, "linux");
                    // An update that did nothing would be fast as well. Checking the version and
                    // the size of big.bin makes such a round an error instead of an excellent
                    // ratio.
                    if (result.release_version != "1.1.0" ||
                        fs::file_size(install / "big.bin") != fs::file_size(large / "big.bin")) {
                        throw std::runtime_error("the pre-loaded release was not installed");
                    }
                });
                fs::remove_all(install);
                return seconds;
            },
            {[&] {
                // At 50 MB/s 1 GiB takes roughly 20 s, so the target of 0.05 in main leaves the
                // switch about one second.
                return timed_command("curl -sSf --cacert " + quoted(fs::path(nginx_ca)) +
                                     " -o /dev/null " + base_url() + "/limited/big.bin");
            }});
    });
    // The server stops before the folder it serves is deleted.
    server.stop();
    fs::remove_all(work);
    ::setenv("SSL_CERT_FILE", nginx_ca.c_str(), 1);
}
BENCHMARK(preload_switch_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- plan_warm_20k --------------------------------------------------------------------------

struct PlanTree {
    // A tree of small files with the manifest that describes it. The absolute paths are stored
    // ready-made, in manifest order, so that the stat baseline does not spend its time joining
    // strings.
    fs::path root;
    Manifest manifest;
    std::vector<std::string> absolute_paths;
};

const PlanTree& plan_tree() {
    // Built on the first call and kept for the life of the process, so plan_warm_20k and
    // verify_release share one tree and pay for it once.
    static const PlanTree tree = [] {
        PlanTree made;
        made.root = data_dir() / "plan-20k";
        // The marker is written after the last file, so a run that was interrupted leaves none and
        // the next run writes every file again. The manifest is built each time, marker or not.
        const bool exists = fs::exists(made.root / ".complete");
        // 20 packs x 10 folders x 100 files make the 20,000 files.
        for (int a = 0; a < 20; ++a) {
            for (int b = 0; b < 10; ++b) {
                for (int c = 0; c < 100; ++c) {
                    const std::string relative = "Content/pack" + std::to_string(a) + "/dir" +
                                                 std::to_string(b) + "/file" + std::to_string(c) +
                                                 ".dat";
                    // The content includes the path, so each file has a digest of its own. Size
                    // and digest come from this string and not from the disk:
                    // "Content/pack0/dir0/file0.dat" is 28 characters, which with the 11 of
                    // "content of " gives a size of 39.
                    const std::string content = "content of " + relative;
                    const fs::path path = made.root / relative;
                    if (!exists) {
                        fs::create_directories(path.parent_path());
                        std::ofstream(path, std::ios::binary) << content;
                    }
                    ManifestFile file;
                    file.path = relative;
                    file.size = static_cast<std::int64_t>(content.size());
                    file.sha256 = sha256_hex(content);
                    made.manifest.files.push_back(std::move(file));
                    made.absolute_paths.push_back(path.string());
                }
            }
        }
        std::ofstream(made.root / ".complete") << "ok";
        return made;
    }();
    return tree;
}

// One digest cache for the tree, warmed by the first check that uses it.
std::shared_ptr<HashCache> tree_cache() {
    // verify_release builds a new Patcher for every check. The digests stay warm between checks
    // only because they all share this one cache.
    static const auto cache = std::make_shared<HashCache>();
    return cache;
}

// Each side of a round plans (or stats) the tree ten times.
void plan_warm_20k(benchmark::State& state) {
    const PlanTree& tree = plan_tree();
    PatcherOptions options;
    // A cache of its own, so the result does not depend on whether verify_release ran first.
    options.hash_cache = std::make_shared<HashCache>();
    Patcher patcher(tree.root, options);
    // This first plan does two jobs: it fills the digest cache, and it shows that the tree matches
    // the manifest, as an up-to-date tree needs no files. After SkipWithError the loop in measure
    // does not run its body, so no return is needed.
    if (!patcher.plan_update(tree.manifest).files.empty()) state.SkipWithError("tree not current");
    measure(state, [&] {
        return run_rounds(9,
                          [&] {
                              return timed([&] {
                                  for (int i = 0; i < 10; ++i)
                                      benchmark::DoNotOptimize(patcher.plan_update(tree.manifest));
                              });
                          },
                          {[&] {
                              return timed([&] {
                                  for (int i = 0; i < 10; ++i) {
                                      std::int64_t total = 0;
                                      // The least work that could notice a changed file: one stat
                                      // per path, 200,000 in a round. Summing the sizes gives
                                      // DoNotOptimize a result to keep.
                                      for (const std::string& path : tree.absolute_paths) {
                                          struct stat st;
                                          if (::stat(path.c_str(), &st) == 0) total += st.st_size;
                                      }
                                      benchmark::DoNotOptimize(total);
                                  }
                              });
                          }});
    });
}
BENCHMARK(plan_warm_20k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- verify_release ----------------------------------------------------------------------------

// A whole check of a 20,000-file release served by nginx (root and platform manifests, then the
// plan with a warm digest cache), signed against unsigned: what the signature file, the trust
// root chain and the record of accepted releases add.
void verify_release(benchmark::State& state) {
    const PlanTree& tree = plan_tree();
    // nginx serves the data folder, so a release published straight into it is reachable under
    // base_url.
    const fs::path site = data_dir();
    const fs::path keys = data_dir() / "verify-keys";
    // Only what an earlier run of this benchmark published is removed. The site folder also holds
    // big.bin, the parts and the plan tree, so it must not be cleared as a whole.
    for (const char* folder : {"trust", "releases", "api", "verify-keys"}) {
        fs::remove_all(site / folder);
    }
    testing::make_studio_keys_and_trust_root(site, keys);
    ReleaseOptions release;
    release.source = tree.root;
    release.site = site;
    release.origin = base_url();
    release.version = "1.0.0";
    release.signing.keys = {keys / "game.key"};
    // The plan tree's marker file is no game file.
    const fs::path marker = tree.root / ".complete";
    // publish_release takes the folder as it is, so the marker has to be gone while it runs. It is
    // put back afterwards so that the next run need not write the 20,000 files again.
    fs::remove(marker);
    publish_release(release);
    std::ofstream(marker) << "ok";
    const std::string root_url = base_url() + "/api/patcher/dev/latest/manifest.json";
    const fs::path state_file = data_dir() / "verify-state" / "signed-releases.json";
    // Starts without a record of accepted releases from an earlier run, whose keys and trust root
    // have just been replaced.
    fs::remove_all(state_file.parent_path());

    // Both sides go through the same steps and differ only in the verifier and the channel.
    // Patcher and verifier are new on each call; what carries over is the digest cache and the
    // state file.
    auto check = [&](bool signed_release) {
        PatcherOptions options;
        options.hash_cache = tree_cache();
        if (signed_release) {
            // The first trust root is read from the local disk, not fetched, and is the starting
            // point for the verifier's checks.
            options.release_verifier = std::make_shared<ReleaseVerifier>(VerifierSettings{
                *read_file(site / "trust" / "root" / "1.json"), base_url(), state_file, {}});
            options.channel = "dev";
        }
        Patcher patcher(tree.root, options);
        const Manifest manifest = patcher.fetch_platform_manifest(root_url, "linux");
        // The plan must come out empty. A check that found files to fetch would be timing
        // different work, so it ends the figure with an error.
        if (!patcher.plan_update(manifest).files.empty()) throw std::runtime_error("not current");
    };
    check(false);  // the digest cache is warm for both sides
    measure(state, [&] {
        return run_rounds(9, [&] { return timed([&] { check(true); }); },
                          {[&] { return timed([&] { check(false); }); }});
    });
}
BENCHMARK(verify_release)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- http_1gib and http_4x256mib ------------------------------------------------------------

Manifest download_manifest(const std::vector<std::string>& names) {
    // Digests are remembered by name for the whole process. Each source file is hashed once,
    // however many rounds and benchmarks ask for it, so these files must not change during a run.
    static std::map<std::string, std::string> digests;
    Manifest manifest;
    for (const std::string& name : names) {
        const fs::path source = data_dir() / name;
        if (!digests.contains(name)) {
            Patcher hasher(data_dir());
            digests[name] = *hasher.local_sha256(source);
        }
        ManifestFile file;
        file.path = name;
        file.size = static_cast<std::int64_t>(fs::file_size(source));
        file.sha256 = digests[name];
        file.url = base_url() + "/" + name;
        manifest.files.push_back(std::move(file));
    }
    return manifest;
}

// Every timed download starts from the same state: the previous output gone and written back,
// so that one run's dirty pages do not slow the next (ours or the baseline alike).
void settle() {
    // A failed removal is ignored here, but create_directories below still throws if the folder
    // cannot be made.
    std::error_code ignored;
    fs::remove_all(data_dir() / "download", ignored);
    fs::create_directories(data_dir() / "download");
    ::sync();
}

// Our download of the files, timed from a settled disk; notes the peak RSS growth.
double our_download(const std::vector<std::string>& names, long long& growth) {
    // The order matters: building the manifest may hash 1 GiB, so it comes before the reset of the
    // peak and outside the timer.
    const Manifest manifest = download_manifest(names);
    settle();
    Patcher patcher(data_dir() / "download");
    const long long before = reset_peak_rss();
    const double seconds = timed([&] { patcher.download(manifest, manifest.files); });
    // The baseline is the resident size at the reset. With 40 MiB before and a peak of 52 MiB the
    // growth is 12 MiB. The maximum keeps the worst round, the warm-up included.
    growth = std::max(growth, peak_rss() - before);
    return seconds;
}

double curl_download(bool and_hash) {
    settle();
    const fs::path out = data_dir() / "download" / "curl.bin";
    std::string command = "curl -sSf --cacert " + quoted(std::getenv("SSL_CERT_FILE")) + " -o " +
                          quoted(out) + " " + base_url() + "/big.bin";
    // Joined by &&, so the digest runs only after a complete download and its time adds to the
    // transfer's.
    if (and_hash) command += " && openssl dgst -sha256 " + quoted(out) + " >/dev/null";
    return timed_command(command);
}

// Against curl alone (the transfer itself) and curl followed by openssl dgst (a transfer
// verified the obvious way, reading the file back).
void http_1gib(benchmark::State& state) {
    long long growth = 0;
    measure(state, [&] {
        // The order of the baselines is what main refers to: 0 is curl alone, 1 is curl followed
        // by the digest.
        return run_rounds(
            7, [&] { return our_download({"big.bin"}, growth); },
            {[] { return curl_download(false); }, [] { return curl_download(true); }});
    });
    state.counters["rss_growth_mib"] = static_cast<double>(growth) / (1024.0 * 1024.0);
}
BENCHMARK(http_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void http_4x256mib(benchmark::State& state) {
    long long growth = 0;
    measure(state, [&] {
        // Our own code is on both sides, moving 1 GiB each time: four files of 256 MiB against a
        // single one. The ratio shows what splitting the bytes over several files costs or gains.
        return run_rounds(
            3,
            [&] {
                return our_download({"part1.bin", "part2.bin", "part3.bin", "part4.bin"}, growth);
            },
            {[&] { return our_download({"big.bin"}, growth); }});
    });
}
BENCHMARK(http_4x256mib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- http_limit and resume_1gib ---------------------------------------------------------------

// A download of part1.bin (256 MiB) under a limit of 40 MiB/s: the rate it kept, against the
// limit. Connection set-up and the final rename count against it.
void http_limit(benchmark::State& state) {
    // 41,943,040 bytes per second, at which the 256 MiB of part1.bin take 6.4 s.
    constexpr std::int64_t limit = 40LL * 1024 * 1024;
    for (auto _ : state) {
        try {
            const Manifest manifest = download_manifest({"part1.bin"});
            settle();
            PatcherOptions options;
            options.download_limiter = std::make_shared<RateLimiter>(limit);
            Patcher patcher(data_dir() / "download", options);
            const double seconds = timed([&] { patcher.download(manifest, manifest.files); });
            const double rate = static_cast<double>(manifest.files[0].size) / seconds;
            // There is no baseline to alternate with, so this benchmark does without run_rounds
            // and sets the counter itself. A download of 6.4 s gives 1.0; one of 8 s gives 32
            // MiB/s and 0.8.
            state.counters["ratio0"] = rate / static_cast<double>(limit);
            state.counters["rate_mib"] = rate / (1024.0 * 1024.0);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
        }
    }
}
BENCHMARK(http_limit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The body bytes nginx sent for the last request of `name`, from its access log.
std::int64_t last_bytes_sent(const std::string& name) {
    std::ifstream log(std::getenv("KESTRANE_BENCH_ACCESS_LOG"));
    std::string uri;
    std::int64_t bytes = 0;
    // -1 stands for "not seen", because 0 is a possible byte count.
    std::int64_t last = -1;
    while (log >> uri >> bytes) {
        // The URI must match exactly, so a request for /limited/big.bin does not count as one for
        // big.bin. Later lines overwrite earlier ones, so call this right after the request in
        // question and before another for the same name.
        if (uri == "/" + name) last = bytes;
    }
    if (last < 0) throw std::runtime_error("no request for " + name + " in nginx's log");
    return last;
}

// An update of big.bin stopped once half of it has arrived; returns what the staging file kept.
std::int64_t stop_at_the_middle(const Manifest& manifest) {
    settle();
    // Atomic, so the observer may write it and the cancel check read it from different threads.
    std::atomic<std::int64_t> received{0};
    PatcherOptions options;
    // For big.bin this becomes true at 536,870,912 bytes. What is kept can differ from that, so
    // callers use the returned size and never assume a half.
    options.cancelled = [&] { return received.load() >= manifest.files[0].size / 2; };
    options.observer = [&](const UpdateEvent& event) {
        // The value is stored, not added up: done is taken as the running total.
        if (event.phase == UpdatePhase::progress) received.store(event.done);
    };
    Patcher patcher(data_dir() / "download", options);
    try {
        patcher.download(manifest, manifest.files);
    } catch (const P2PCancelled&) {
    }
    const fs::path staging =
        data_dir() / "download" / staging_file_name("big.bin", manifest.files[0].sha256);
    // Throws if no staging file is there, so a round with nothing to resume becomes an error
    // instead of a time.
    const auto kept = static_cast<std::int64_t>(fs::file_size(staging));
    ::sync();
    return kept;
}

// The resumed update (hashing the kept half again from the disk, fetching the rest with a
// range, verifying, renaming) against curl fetching the rest with a range plus openssl dgst
// over the kept half: what resuming costs beyond its two unavoidable parts.
void resume_1gib(benchmark::State& state) {
    const Manifest manifest = download_manifest({"big.bin"});
    double fetched_ratio = 0;
    measure(state, [&] {
        return run_rounds(
            3,
            [&] {
                // Each side prepares its own half-finished download, outside the timer, because
                // the other side's round changes or removes what it left.
                const std::int64_t kept = stop_at_the_middle(manifest);
                // A new patcher without the cancel option, on the same folder. Calling settle()
                // here would delete the staging file that is to be resumed.
                Patcher patcher(data_dir() / "download");
                const double seconds = timed([&] { patcher.download(manifest, manifest.files); });
                const auto left = static_cast<double>(manifest.files[0].size - kept);
                // With half of 1 GiB kept, 536,870,912 bytes are left. A resume that requests only
                // those gives 1.0, while starting over would send the whole file and give 2.0. The
                // maximum keeps the worst round.
                fetched_ratio =
                    std::max(fetched_ratio, static_cast<double>(last_bytes_sent("big.bin")) / left);
                return seconds;
            },
            {[&] {
                const std::int64_t kept = stop_at_the_middle(manifest);
                const fs::path staging = data_dir() / "download" /
                                         staging_file_name("big.bin", manifest.files[0].sha256);
                // The range "N-" asks for everything from byte N to the end. The digest then reads
                // only the kept part, matching the hashing a resume has to repeat.
                return timed_command("curl -sSf --cacert " + quoted(std::getenv("SSL_CERT_FILE")) +
                                     " -r " + std::to_string(kept) + "- -o " +
                                     quoted(data_dir() / "download" / "rest.bin") + " " +
                                     base_url() + "/big.bin && openssl dgst -sha256 " +
                                     quoted(staging) + " >/dev/null");
            }});
    });
    state.counters["fetched_ratio"] = fetched_ratio;
}
BENCHMARK(resume_1gib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Always passes both values; a format that uses only the first is fine, as printf ignores surplus
// arguments. Text beyond 255 characters is cut off.
std::string fmt(const char* format, double a, double b) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, a, b);
    return buffer;
}

}  // namespace
}  // namespace kestrane::bench

// Runs the benchmarks, then judges the collected counters. The exit status is 0 when every printed
// target was met, 1 when one was missed and 2 when the environment is not set up.
int main(int argc, char** argv) {
    using namespace kestrane::bench;
    if (std::getenv("KESTRANE_BENCH_DIR") == nullptr ||
        std::getenv("KESTRANE_BENCH_URL") == nullptr) {
        std::fprintf(stderr, "run through ./bench.sh\n");
        return 2;
    }
    // Takes the library's own flags out of argv, such as the filter that selects benchmarks.
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n");
    // Starts as true, and a figure that was not measured leaves it alone, so a filtered run can
    // still succeed.
    bool all = true;
    auto figure = [&](const std::string& bench, const std::string& name, int base, double target,
                      bool higher_is_better, const char* raw) {
        // Tests whether there is a result at all, not whether it passed; the verdict is *pass.
        if (const auto pass =
                print_rounds_figure(reporter, bench, name, base, target, higher_is_better, raw)) {
            all &= *pass;
        }
    };
    // For a figure where higher is better the ratio is turned round: openssl at 0.60 s and ours at
    // 0.50 s give 1.2, above the 0.9 asked for.
    figure("hash_1gib", "hash_1gib", 0, 0.9, true,
           "local_sha256 %1$.3f s, openssl dgst %2$.3f s per GiB");
    figure("publish_1gib", "publish_1gib", 0, 1.5, false,
           "publish (copy, SHA-256, torrent) %1$.2f s, openssl dgst %2$.2f s per GiB");
    figure("publish_s3_1gib", "publish_s3_1gib", 0, 1.3, false,
           "publish into the bucket %1$.2f s, curl --aws-sigv4 -T %2$.2f s per GiB");
    figure("preload_switch_1gib", "preload_switch_1gib", 0, 0.05, false,
           "going live with 1 GiB pre-loaded %1$.3f s, the same change at 50 MB/s %2$.2f s");
    figure("plan_warm_20k", "plan_warm_20k", 0, 1.5, false,
           "10 x plan_update %1$.3f s, 10 x stat loop %2$.3f s for 20000 files");
    figure("verify_release", "verify_release", 0, 1.05, false,
           "signed check %1$.3f s, unsigned check %2$.3f s (20000 files, warm digests)");
    figure("http_1gib", "http_1gib", 0, 1.1, false,
           "download (transfer, verification, rename) %1$.2f s, curl %2$.2f s");
    // A second figure from the same rounds, against baseline 1. Verifying while downloading has to
    // beat downloading and then reading the file back.
    figure("http_1gib", "http_1gib_vs_curl_dgst", 1, 0.8, false,
           "download %1$.2f s, curl + openssl dgst %2$.2f s");
    if (reporter.ran("http_1gib")) {
        const double growth = reporter.counter("http_1gib", "rss_growth_mib");
        // The limit of 32 MiB becomes a ratio with target 1.0, so 24 MiB of growth prints as 0.75.
        // With &= the call is made even after an earlier failure; && would skip it and its line.
        all &= print_figure("http_1gib_rss", growth / 32.0, 1.0, false,
                            fmt("peak RSS growth %.1f MiB (limit %.0f MiB)", growth, 32.0));
    }
    figure("http_4x256mib", "http_4x256mib", 0, 1.0, false,
           "4 x 256 MiB %1$.2f s, 1 x 1 GiB %2$.2f s");
    if (reporter.ran("http_limit")) {
        const double ratio = reporter.counter("http_limit", "ratio0");
        // The band has two sides, which print_figure cannot express, so the line is printed here.
        // At 38 MiB/s the ratio is 0.95 and passes; 45 MiB/s gives 1.125 and fails, because
        // exceeding the limit is as wrong as falling short of it.
        const bool pass = ratio >= 0.9 && ratio <= 1.1;
        std::printf("bench: http_limit ratio=%.3f target=0.90..1.10 %s\n", ratio,
                    pass ? "PASS" : "FAIL");
        std::printf("       256 MiB over HTTPS at %.1f MiB/s under a limit of 40 MiB/s\n",
                    reporter.counter("http_limit", "rate_mib"));
        all &= pass;
    }
    if (reporter.ran("resume_1gib")) {
        const double fetched = reporter.counter("resume_1gib", "fetched_ratio");
        // The target of 1.05 leaves room for about 26 MiB beyond the 512 MiB still missing after a
        // stop at the middle.
        all &= print_figure("resume_1gib_bytes", fetched, 1.05, false,
                            fmt("after a stop at the middle, %.4f x the bytes left were fetched "
                                "again (worst of %.0f rounds)",
                                fetched, reporter.counter("resume_1gib", "rounds")));
    }
    figure("resume_1gib", "resume_1gib", 0, 1.1, false,
           "resumed update %1$.2f s, curl of the rest + openssl dgst of the kept half %2$.2f s");
    if (reporter.ran("p2p_limit")) {
        const double limit_kib = reporter.counter("p2p_limit", "rate_kib");
        // The seeder's limit is 1024 KiB/s, so 1000 KiB/s gives 0.977. The same two-sided band
        // applies as for http_limit.
        const double limit_ratio = limit_kib / 1024.0;
        const bool limit_pass = limit_ratio >= 0.9 && limit_ratio <= 1.1;
        std::printf("bench: p2p_limit ratio=%.3f target=0.90..1.10 %s\n", limit_ratio,
                    limit_pass ? "PASS" : "FAIL");
        std::printf(
            "       one loopback peer received %.0f KiB/s from a seeder limited to 1024 KiB/s\n",
            limit_kib);
        all &= limit_pass;
    }
    figure("p2p_overhead", "p2p_overhead", 0, 0.85, true,
           "transport download %1$.2f s, bare libtorrent session %2$.2f s for 256 MiB");
    figure("p2p_first_byte", "p2p_first_byte", 0, 1.1, false,
           "transport download %1$.3f s, bare libtorrent session %2$.3f s to the first payload "
           "byte from a seeding libtorrent session");
    // Printed for comparison only: it has no target and leaves the exit status alone.
    if (reporter.ran("p2p_first_byte_aria2")) {
        std::printf("bench: p2p_first_byte_aria2 (for information)\n");
        std::printf(
            "       from an aria2 seeder: transport download %.3f s, bare libtorrent "
            "session (its default settings) %.3f s to the first payload byte (medians)\n",
            reporter.counter("p2p_first_byte_aria2", "ours_s"),
            reporter.counter("p2p_first_byte_aria2", "base0_s"));
    }
    if (reporter.ran("patch_1gib")) {
        // For a 1 GiB file the target of 0.03 allows a patch of about 30.7 MiB.
        const double bytes = reporter.counter("patch_1gib", "bytes_ratio");
        all &= print_figure("patch_1gib_bytes", bytes, 0.03, false,
                            fmt("an update of 1 GiB with 1 %% changed fetched a patch of %.1f MiB "
                                "(%.4f x the file)",
                                reporter.counter("patch_1gib", "patch_mib"), bytes));
    }
    figure("patch_1gib", "patch_1gib", 0, 0.25, false,
           "update with the patch %1$.2f s, with the whole file %2$.2f s, from nginx at 50 MB/s");
    // These extra loopback and heap numbers explain the figure above and are not judged.
    if (reporter.ran("patch_1gib")) {
        std::printf(
            "       on loopback without a limit: with the patch %.2f s, the whole file %.2f s;"
            " heap growth at most %.1f MiB\n",
            reporter.counter("patch_1gib", "loopback_patch_s"),
            reporter.counter("patch_1gib", "loopback_whole_s"),
            reporter.counter("patch_1gib", "heap_growth_mib"));
    }
    figure("publish_patch_1gib", "publish_patch_1gib", 0, 1.2, false,
           "publishing the release with its patch %1$.2f s, zstd --patch-from -T0 %2$.2f s");
    return all ? 0 : 1;
}
