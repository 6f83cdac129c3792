#pragma once

// A loopback HTTPS server for tests, with a certificate from the test CA that SSL_CERT_FILE
// names. It serves files and canned responses, counts requests, and can redirect, delay,
// truncate a body or answer with any status. It stops when destroyed.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace kestrane::testing {

class TestCa;

struct Route {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};         // before answering
    std::optional<std::string> redirect_to;     // answer 302 with this Location
    std::optional<std::size_t> truncate_after;  // announce the whole length, send only this much
    // Answers a range request with the whole body and 200, as some servers do (others get
    // 206 with the part asked for).
    bool ignore_ranges = false;
    // Handed each request before anything else; may block, may fill the response itself and
    // return true to say it answered.
    std::function<bool(const httplib::Request&, httplib::Response&)> handler;
};

class HttpsServer {
  public:
    // Serves with a certificate from `ca` (the trusted test CA by default).
    explicit HttpsServer(const TestCa* ca = nullptr);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Stops serving and waits for running handlers; the destructor does the same. Fixtures whose
    // handlers use other members call it first.
    void stop();

    // Keeps idle connections open this long (by default they close at once; stopping then
    // waits for them). For benchmarks that measure what connection reuse saves.
    void keep_connections_alive(std::chrono::seconds idle);

    int port() const { return port_; }
    // "https://localhost:{port}{path}"
    std::string url(const std::string& path) const;
    // "localhost:{port}"
    std::string host() const;

    void serve(const std::string& path, Route route);
    void serve_body(const std::string& path, std::string body, int status = 200);
    // GETs of this path stream `size` bytes produced by `byte_at(offset)` in 256 KiB chunks.
    void serve_generated(const std::string& path, std::uint64_t size,
                         std::function<char(std::uint64_t)> byte_at);
    void remove(const std::string& path);
    // Serves the files below `folder` at `prefix` (before any route), as a static server does.
    void mount(const std::string& prefix, const std::filesystem::path& folder);

    // Requests received for a (decoded) path, and in all.
    std::size_t request_count(const std::string& path) const;
    std::size_t total_requests() const;
    // Body bytes sent for a path (served routes and generated bodies).
    std::uint64_t bytes_sent(const std::string& path) const;

  private:
    void handle(const httplib::Request& request, httplib::Response& response);
    void count_sent(const std::string& path, std::uint64_t bytes);

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::map<std::string, std::size_t> counts_;
    std::map<std::string, std::uint64_t> sent_;
    std::size_t total_ = 0;
};

}  // namespace kestrane::testing
