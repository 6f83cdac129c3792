/*
 * Runs an HTTPS server on a loopback port, in its own thread, answering from a table of routes
 * that a test may change while it runs. The constructor returns once the server is listening, so
 * url() can be used at once. GET and POST requests reach handle(), which counts them, copies the
 * matching route and answers from the copy; files in mounted folders are answered by httplib
 * itself. Routes and counters are shared between the test and httplib's workers, under mutex_.
 */
#include "support/https_fixture.h"

#include <httplib.h>

#include <stdexcept>

#include "support/test_ca.h"

namespace kestrane::testing {

HttpsServer::HttpsServer(const TestCa* ca) {
    // Without a CA of its own, the server uses the trusted one (which points SSL_CERT_FILE at it).
    const TestCa& issuer = ca != nullptr ? *ca : TestCa::trusted();
    TestCa::Issued issued = issuer.issue_server_certificate();
    server_ = std::make_unique<httplib::SSLServer>(issued.certificate.get(), issued.key.get());
    if (!server_->is_valid()) throw std::runtime_error("test HTTPS server is not valid");
    // httplib takes ownership of the pool. A connection holds its worker while it is kept alive,
    // so at most 16 are served at once.
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_->set_keep_alive_max_count(1000);
    // As a production server does: an answer's head and body go out in separate writes, and
    // with Nagle's algorithm the body would wait for the client's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    // The launcher's client keeps idle connections for reuse; a server waits that long for the
    // next request on one, and its shutdown waits for that wait.
    server_->set_keep_alive_timeout(1);
    auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server_->Get(".*", dispatch);
    server_->Post(".*", dispatch);
    // Files served from a mounted folder count as requests too.
    server_->set_file_request_handler([this](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(mutex_);
        ++counts_[request.path];
        ++total_;
    });
    // Binding happens before the thread starts, so port_ is known and no longer changes when
    // requests arrive.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test HTTPS server could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpsServer::keep_connections_alive(std::chrono::seconds idle) {
    server_->set_keep_alive_timeout(static_cast<time_t>(idle.count()));
}

HttpsServer::~HttpsServer() {
    stop();
}

// May be called early by a test and again by the destructor: the joinable() test skips a second
// join. Listening ends only after the workers finish, so no handler uses this object after the
// join.
void HttpsServer::stop() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://" + host() + path;
}

std::string HttpsServer::host() const {
    return "localhost:" + std::to_string(port_);
}

// Replaces an earlier route for the path; a request already being answered keeps its own copy of
// the old one.
void HttpsServer::serve(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

void HttpsServer::serve_body(const std::string& path, std::string body, int status) {
    Route route;
    route.body = std::move(body);
    route.status = status;
    serve(path, std::move(route));
}

void HttpsServer::serve_generated(const std::string& path, std::uint64_t size,
                                  std::function<char(std::uint64_t)> byte_at) {
    Route route;
    // `byte_at` is copied into the handler and runs on worker threads, so it must depend on the
    // offset alone and tolerate parallel calls.
    route.handler = [this, path, size, byte_at](const httplib::Request&,
                                                httplib::Response& response) {
        // A range request gets 206 with the part asked for (httplib applies the range).
        response.set_content_provider(
            static_cast<std::size_t>(size), "application/octet-stream",
            [this, path, byte_at](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // httplib calls again until the length is covered, so a large body never sits in
                // memory whole: 600000 bytes go out as 262144, 262144 and 75712.
                std::string chunk(std::min<std::size_t>(length, 262144), '\0');
                for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = byte_at(offset + i);
                count_sent(path, chunk.size());
                return sink.write(chunk.data(), chunk.size());
            });
        // True tells handle() the answer is complete, so the route's delay, headers and status are
        // not applied.
        return true;
    };
    serve(path, std::move(route));
}

// Mounted files are looked up before the routes, so a file wins over a route of the same path on
// GET. They add to request counts but not to bytes_sent().
void HttpsServer::mount(const std::string& prefix, const std::filesystem::path& folder) {
    if (!server_->set_mount_point(prefix, folder.string())) {
        throw std::runtime_error("Cannot serve a missing folder: " + folder.string());
    }
}

// Later requests get 404, while the counts for the path remain.
void HttpsServer::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    routes_.erase(path);
}

std::size_t HttpsServer::request_count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

// Counts body bytes when they are handed over for sending, not when the client has received them.
std::uint64_t HttpsServer::bytes_sent(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = sent_.find(path);
    return it == sent_.end() ? 0 : it->second;
}

// Takes mutex_ itself, so it must not be called with the lock held.
void HttpsServer::count_sent(const std::string& path, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    sent_[path] += bytes;
}

std::size_t HttpsServer::total_requests() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void HttpsServer::handle(const httplib::Request& request, httplib::Response& response) {
    Route route;
    {
        std::lock_guard lock(mutex_);
        // Counted before the lookup, so requests that end in 404 count too.
        ++counts_[request.path];
        ++total_;
        const auto it = routes_.find(request.path);
        if (it == routes_.end()) {
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        }
        // The copy lets the lock go before handlers, delays and sending, so a slow route does not
        // block others and a handler may call serve() or the counters.
        route = it->second;
    }
    // A handler that returns false falls through to the fixed answer below.
    if (route.handler && route.handler(request, response)) return;
    if (route.delay.count() > 0) std::this_thread::sleep_for(route.delay);
    for (const auto& [name, value] : route.headers) response.set_header(name, value);
    if (route.redirect_to) {
        response.set_redirect(*route.redirect_to);
        return;
    }
    response.status = route.status;
    if (route.status == 200 && !request.ranges.empty() && !route.truncate_after) {
        const std::string body = route.body;
        if (route.ignore_ranges) {
            count_sent(request.path, body.size());
            // A chunked answer has no declared length to cut a range from, so the client gets the
            // whole body with status 200.
            response.set_chunked_content_provider(
                route.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
                    if (offset == 0) sink.write(body.data(), body.size());
                    sink.done();
                    return true;
                });
            return;
        }
        // The status is left to httplib, which answers 206 with the part asked for (or 416).
        response.status = -1;
        // httplib gives a missing start as -1, which would become a huge size_t without the max.
        // For a 1000-byte body, a range starting at 600 counts 400 bytes; a start past the end
        // counts 0.
        const auto first = static_cast<std::size_t>(std::max<ssize_t>(0, request.ranges[0].first));
        count_sent(request.path, first < body.size() ? body.size() - first : 0);
        response.set_content(body, route.content_type);
        return;
    }
    if (route.truncate_after) {
        const std::string body = route.body;
        // The headers still promise the full size: with a 1000-byte body cut after 300, the client
        // sees the connection end 700 bytes short. A limit beyond the body is lowered to its size.
        const std::size_t keep = std::min(*route.truncate_after, body.size());
        count_sent(request.path, keep);
        response.set_content_provider(
            body.size(), route.content_type,
            [body, keep](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset < keep) sink.write(body.data() + offset, keep - offset);
                return false;  // end the connection early: the body is cut short
            });
        return;
    }
    count_sent(request.path, route.body.size());
    response.set_content(route.body, route.content_type);
}

}  // namespace kestrane::testing
