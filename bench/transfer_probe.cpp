// One timed job of the update engine, built alike for Linux and for Windows, so that ./bench.sh
// can hold the Windows build under Wine against the Linux build on the same data and server:
//   kestrane-transfer-probe hash FILE
//   kestrane-transfer-probe download URL SHA256 SIZE FOLDER   (FOLDER/big.bin, made afresh)
// It prints the seconds the job took. SSL_CERT_FILE names the server's certificate.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "net/http_client.h"
#include "patcher/patcher.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double timed(F&& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrane;
    try {
        export_ca_bundle_path();
        const std::string job = argc > 1 ? argv[1] : "";
        double seconds = 0;
        if (job == "hash" && argc == 3) {
            const std::filesystem::path file = argv[2];
            Patcher patcher(file.parent_path());
            std::optional<std::string> digest;
            seconds = timed([&] { digest = patcher.local_sha256(file); });
            if (!digest) throw std::runtime_error("cannot read " + file.string());
        } else if (job == "download" && argc == 6) {
            ManifestFile file;
            file.path = "big.bin";
            file.url = argv[2];
            file.sha256 = argv[3];
            file.size = std::stoll(argv[4]);
            Manifest manifest;
            manifest.files = {file};
            Patcher patcher(argv[5]);
            seconds = timed([&] { patcher.download(manifest, manifest.files); });
        } else {
            std::fprintf(stderr,
                         "usage: kestrane-transfer-probe hash FILE | download URL SHA256 SIZE "
                         "FOLDER\n");
            return 2;
        }
        std::printf("%.3f\n", seconds);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "transfer probe: %s\n", error.what());
        return 1;
    }
}
