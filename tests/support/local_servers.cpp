/*
 * Runs the project's server scripts and reads back where the servers can be reached. Distribution
 * forks a child that stays alive as the script, and takes the origin and CA from its output
 * through a pipe. ObjectStore instead runs a start command to its end, loads the NAME=value lines
 * it printed, and later runs the matching stop command on the same folder.
 */
#include "support/local_servers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace kestrane::testing {

namespace fs = std::filesystem;

int free_port() {
    std::random_device device;
    // A remainder of 1234 gives port 21234.
    return 20000 + static_cast<int>(device() % 10000);
}

Distribution::Distribution(const fs::path& site, int port, const DistributionOptions& options) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::setpgid(0, 0);
        // An empty option leaves the variable as the child inherited it.
        if (!options.caches.empty()) ::setenv("KESTRANE_DIST_CACHES", options.caches.c_str(), 1);
        if (!options.bucket.empty()) ::setenv("KESTRANE_DIST_BUCKET", options.bucket.c_str(), 1);
        const std::string script =
            std::string(KESTRANE_SOURCE_DIR) + "/scripts/local_distribution.sh";
        const std::string port_text = std::to_string(port);
        ::execl("/bin/bash", "bash", script.c_str(), site.c_str(), port_text.c_str(), "--", "sleep",
                "170", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    char line[1024];
    // Blocks until the script prints a line or its output closes. The parent's own write end had
    // to be closed first, or a script that exits early would never produce end of file here.
    while (std::fgets(line, sizeof line, lines) != nullptr) {
        const std::string text = line;
        if (text.rfind("distribution: https://", 0) == 0) {
            origin = text.substr(14, text.find(' ', 14) - 14);
        } else if (text.rfind("distribution: CA ", 0) == 0) {
            // The text after the 17-character prefix, up to the first semicolon. Reading stops
            // here, so the origin line has to come before this one.
            ca = text.substr(17, text.find(';') - 17);
            break;
        }
    }
    std::fclose(lines);
    if (origin.empty() || ca.empty()) throw std::runtime_error("the distribution did not start");
}

Distribution::~Distribution() {
    ::kill(pid_, SIGTERM);  // the script's trap stops nginx and opentracker
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

ObjectStore::ObjectStore()
    : script_(std::string(KESTRANE_SOURCE_DIR) + "/scripts/object_store.sh") {
    // Two neighbouring ports are used: 20500 for S3 means 20501 for the monitor.
    const int port = free_port();
    const fs::path out = dir_ / "env";
    const std::string command = "\"" + script_ + "\" start \"" + (dir_ / "store").string() +
                                "\" --s3-port " + std::to_string(port) + " --mon-port " +
                                std::to_string(port + 1) + " --lifetime 600 > \"" + out.string() +
                                "\"";
    // Returns only when the script has finished, so the file read below is complete.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("no object store");
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        // Splits at the first "=", so a value may contain more of them.
        if (equals != std::string::npos) values_[line.substr(0, equals)] = line.substr(equals + 1);
    }
}

ObjectStore::~ObjectStore() {
    // dir_ still exists here, because members are destroyed after this body.
    const std::string command = "\"" + script_ + "\" stop \"" + (dir_ / "store").string() + "\"";
    std::system(command.c_str());
}

S3Client ObjectStore::client() const {
    return S3Client({endpoint(), bucket()}, *S3Credentials::from_file(credentials_file()));
}

}  // namespace kestrane::testing
