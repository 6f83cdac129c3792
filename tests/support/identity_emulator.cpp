/*
 * Runs the Firebase identity emulator as a child process group and puts an HTTPS front before it.
 * The constructor picks a port, forks the start script, polls until the emulator answers over
 * plain HTTP, and only then registers the forwarding routes. Calls from the launcher's settings go
 * through the front, while account creation and administration go straight to the emulator's port.
 * The destructor shuts down the front first, then the process group.
 */
#include "support/identity_emulator.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace kestrane::testing {

namespace {

constexpr const char* kProject = "demo-kestrane";

// A port nobody listens on now: the system's choice for a socket that is closed again.
int free_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in `address` is zero, so bind lets the system choose one and getsockname writes it
    // back. The result is kept in a flag so that the socket is closed before a failure throws.
    const bool bound = probe >= 0 &&
                       ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (probe >= 0) ::close(probe);
    if (!bound) throw std::runtime_error("no free port for the identity emulator");
    return ntohs(address.sin_port);
}

}  // namespace

IdentityEmulator::IdentityEmulator() : port_(free_port()) {
    const std::string tools = KESTRANE_FIREBASE_TOOLS_DIR;
    if (!std::filesystem::exists(tools + "/node_modules/.bin/firebase")) {
        throw std::runtime_error("firebase-tools is not installed in '" + tools +
                                 "': ./test.sh installs it");
    }
    const std::string script = std::string(KESTRANE_SOURCE_DIR) + "/scripts/identity_emulator.sh";
    const std::string state = state_.path().string();
    const std::string port = std::to_string(port_);
    const std::string log = (state_.path() / "emulator.log").string();
    // Parent and child both call setpgid because either may run first after the fork. The group
    // must exist before the destructor signals it, as the script's own children have to be reached
    // too.
    group_ = ::fork();
    if (group_ < 0) throw std::runtime_error("cannot start the identity emulator");
    // In the child, execl returns only on failure. _exit then ends it without running the test
    // process's exit handlers or flushing its copied output buffers.
    if (group_ == 0) {
        ::setpgid(0, 0);
        std::freopen(log.c_str(), "w", stdout);
        std::freopen(log.c_str(), "a", stderr);
        // Stops by itself even if this test never gets to stop it.
        ::execl("/usr/bin/timeout", "timeout", "300", "/bin/bash", script.c_str(), tools.c_str(),
                (state + "/emulator").c_str(), port.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(group_, group_);
    httplib::Client probe("127.0.0.1", port_);
    probe.set_connection_timeout(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Any HTTP answer ends the loop, even an error status; the result is false only when no
    // response arrived.
    while (!probe.Get("/")) {
        int status = 0;
        // Notices a script that has already ended, so a failed start is reported at once instead
        // of after 120 seconds.
        if (::waitpid(group_, &status, WNOHANG) == group_) {
            group_ = 0;
            throw std::runtime_error("the identity emulator ended at start; see " + log);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the identity emulator did not answer; see " + log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The front forwards the launcher's three calls as they are, query string included.
    Route forward;
    forward.handler = [port = port_](const httplib::Request& request, httplib::Response& response) {
        // Each request gets its own client, since the front may run this handler on several
        // threads at once.
        httplib::Client emulator("127.0.0.1", port);
        const std::string type = request.get_header_value("Content-Type");
        // `target` still holds the query string, which `path` lacks; the front finds its route by
        // `path`, so a key in the query does not prevent a match.
        const auto answer = emulator.Post(request.target, request.body, type);
        if (!answer) {
            response.status = 502;
            return true;
        }
        response.status = answer->status;
        response.set_content(answer->body, answer->get_header_value("Content-Type"));
        return true;
    };
    for (const char* path : {"/identitytoolkit.googleapis.com/v1/accounts:signUp",
                             "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword",
                             "/securetoken.googleapis.com/v1/token"}) {
        front.serve(path, forward);
    }
}

IdentityEmulator::~IdentityEmulator() {
    // Stopped first, so that no forwarded call is still running when the emulator goes away.
    front.stop();
    // The guard matters because kill with a process id of 0 would signal the test's own group.
    if (group_ <= 0) return;
    ::kill(-group_, SIGTERM);
    // Allows about ten seconds, 100 waits of 100 ms, for an orderly end before SIGKILL. The
    // waitpid calls also reap the child, so no zombie remains.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(group_, &status, WNOHANG) == group_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-group_, SIGKILL);
    ::waitpid(group_, nullptr, 0);
}

IdentitySettings IdentityEmulator::settings() const {
    // The first address is a base to which the client adds the call, such as "/accounts:signUp";
    // the second is the complete token address.
    return IdentitySettings{"demo-key", front.url("/identitytoolkit.googleapis.com/v1"),
                            front.url("/securetoken.googleapis.com/v1/token"), std::nullopt};
}

nlohmann::json IdentityEmulator::admin(const std::string& action,
                                       const nlohmann::json& body) const {
    httplib::Client emulator("127.0.0.1", port_);
    // The emulator accepts this fixed bearer value as its administrator.
    const httplib::Headers owner = {{"Authorization", "Bearer owner"}};
    // The action "update", for example, gives ".../projects/demo-kestrane/accounts:update". No
    // answer or a status other than 200 throws.
    const auto answer = emulator.Post(("/identitytoolkit.googleapis.com/v1/projects/" +
                                       std::string(kProject) + "/accounts:" + action)
                                          .c_str(),
                                      owner, body.dump(), "application/json");
    if (!answer || answer->status != 200) {
        throw std::runtime_error("emulator administration failed: " + action);
    }
    return nlohmann::json::parse(answer->body);
}

std::string IdentityEmulator::create_account(const std::string& email,
                                             const std::string& password) const {
    // Posts directly to the emulator, so creating accounts does not add to the front's request
    // counts.
    httplib::Client emulator("127.0.0.1", port_);
    const auto answer = emulator.Post(
        "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=demo-key",
        nlohmann::json{{"email", email}, {"password", password}, {"returnSecureToken", true}}
            .dump(),
        "application/json");
    if (!answer || answer->status != 200) throw std::runtime_error("cannot create " + email);
    return nlohmann::json::parse(answer->body).at("localId").get<std::string>();
}

}  // namespace kestrane::testing
