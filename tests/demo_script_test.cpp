// ./run.sh's demo (scripts/demo.sh) before it sets anything up: one demo at a time, and a
// port that something else holds is named. Neither case builds, serves or changes anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// What one run left behind: status stays -1 unless the shell exited by itself, and output holds
// stdout and stderr merged.
struct ScriptRun {
    int status = -1;
    std::string output;
};

// Passes the folder and port as environment assignments in front of bash. The folder is
// single-quoted so that spaces survive, while the arguments stand unquoted, so "--release 1.1.0"
// reaches the script as two words.
ScriptRun run_demo(const fs::path& demo, int port, const std::string& arguments = "") {
    const std::string command = "KESTRANE_DEMO_DIR='" + demo.string() +
                                "' KESTRANE_DEMO_PORT=" + std::to_string(port) + " bash '" +
                                KESTRANE_SOURCE_DIR + "/scripts/demo.sh' " + arguments + " 2>&1";
    ScriptRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::array<char, 4096> buffer{};
    std::size_t read = 0;
    // The pipe is drained to its end before pclose; closing it earlier could end a script that is
    // still writing and change its status.
    while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        run.output.append(buffer.data(), read);
    }
    const int status = ::pclose(pipe);
    // pclose gives a wait status, not an exit code: on Linux exit 1 arrives as 256, and
    // WEXITSTATUS turns it back into 1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A listening socket on a port of the system's choosing, as another program would hold it.
class TakenPort {
  public:
    TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The zeroed address leaves the port at 0, which asks the system for a free one;
        // getsockname below then tells which it chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot hold a port");
        }
        // The port comes in network byte order: without ntohs, 8080 would read as 36895 on a
        // little-endian machine.
        port_ = ntohs(address.sin_port);
    }
    // The port is held only as long as the object lives, so it must outlive the script run it is
    // meant to disturb.
    ~TakenPort() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

// Maps each regular file's relative path to its content and write time, so comparing two listings
// also catches a file rewritten with the same bytes. Folders themselves are not recorded.
std::map<std::string, std::pair<std::string, fs::file_time_type>> listing(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        files[fs::relative(entry.path(), folder).string()] = {read_text(entry.path()),
                                                              entry.last_write_time()};
    }
    return files;
}

TEST(DemoScript, ASecondDemoIsRefusedWithoutTouchingTheFirst) {
    TempDir dir;
    const fs::path demo = dir / "demo";
    // The running demo: its lock held, its CA, site and account in place.
    write_text(demo / "local-distribution-ca.pem", "the running demo's CA");
    write_text(demo / "site" / "api" / "patcher" / "dev" / "latest" / "manifest.json", "{}");
    write_text(demo / "account", "pilot@kestrane.test 0123456789ab\n");
    write_text(demo / "demo.pid", "4242\n");
    // A flock belongs to this opening of the file, so it conflicts with one taken through another
    // opening. O_CLOEXEC keeps the descriptor out of the script's process, which would otherwise
    // share the lock.
    const int lock = ::open((demo / "demo.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // Taken after demo.lock was created, so the lock file belongs to both listings.
    const auto before = listing(demo);
    const TakenPort its_port;  // the running demo serves on it

    // Lock and port are both taken here, yet the expected text speaks only of the running demo:
    // that answer has to win over the one about the port.
    const ScriptRun second = run_demo(demo, its_port.port());
    EXPECT_EQ(second.status, 1) << second.output;
    EXPECT_EQ(second.output, "demo: a demo is already running from " + demo.string() +
                                 " (process 4242).\ndemo: close its launcher first, or publish "
                                 "into it with './run.sh --release VERSION'.\n");
    EXPECT_EQ(listing(demo), before);
    ::close(lock);
}

// A release the publisher would refuse is refused before the demo's game folders change, with
// the version to try instead; with a demo running and without one.
TEST(DemoScript, AReleaseThatIsNotNewerChangesNothingAndNamesTheNextOne) {
    TempDir dir;
    const fs::path demo = dir / "demo";
    write_text(demo / "site" / "api" / "patcher" / "dev" / "latest" / "manifest.json",
               "{\n  \"releaseVersion\": \"1.1.0\",\n  \"platforms\": {}\n}");
    write_text(demo / "game-1.1.0" / "Content" / "version.txt", "release 1.1.0\n");
    write_text(demo / "game-1.0.0" / "Content" / "version.txt", "release 1.0.0\n");
    // Taken before demo.lock exists, which is why that entry is erased from the later listing.
    const auto before = listing(demo);
    const int lock = ::open((demo / "demo.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    // The locked pass comes first and unlocks at its end, so the second pass finds the lock file
    // present but free.
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "a demo running" : "no demo running");
        if (running) {
            ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        }
        for (const char* version : {"1.1.0", "1.0.0"}) {
            const ScriptRun run = run_demo(demo, 1, std::string("--release ") + version);
            EXPECT_EQ(run.status, 1) << run.output;
            // Both versions get the same advice, 1.2.0: it follows from the published 1.1.0, not
            // from the version asked for.
            EXPECT_EQ(run.output, "demo: " + std::string(version) +
                                      " is not newer than the published 1.1.0; try './run.sh "
                                      "--release 1.2.0'.\n");
        }
        if (running) ::flock(lock, LOCK_UN);
    }
    ::close(lock);
    auto after = listing(demo);
    after.erase("demo.lock");
    EXPECT_EQ(after, before);
}

TEST(DemoScript, APortHeldByAnotherProgramIsNamed) {
    TempDir dir;
    const TakenPort taken;
    const ScriptRun run = run_demo(dir / "demo", taken.port());
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(run.output, "demo: port " + std::to_string(taken.port()) +
                              " on 127.0.0.1 is taken by another program; set "
                              "KESTRANE_DEMO_PORT to a free port (for example " +
                              std::to_string(taken.port() + 1) + ").\n");
    // The demo folder did not exist before the run, so a site or CA found here would mean that
    // setup began before the port was checked.
    EXPECT_FALSE(fs::exists(dir / "demo" / "site"));
    EXPECT_FALSE(fs::exists(dir / "demo" / "local-distribution-ca.pem"));
}

}  // namespace
}  // namespace kestrane
