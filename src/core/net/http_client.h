#pragma once

// The launcher's one HTTP(S) client, on libcurl. Certificates are always verified against
// ca_bundle_path(). Failure messages carry libcurl's own description and never the query
// string of the URL (identity calls put their API key there).

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane {

// libcurl's process-wide set-up, once, before the first request of any client.
void ensure_curl_initialised();

// The certificate-authority bundle every HTTPS connection trusts: the file SSL_CERT_FILE names
// when it is set, else the system's bundle. The torrent transport hands the same path on.
std::string ca_bundle_path();

// Sets SSL_CERT_FILE to ca_bundle_path() unless it is set already, so that libtorrent's HTTPS
// trackers and web seeds trust the same bundle. Called once at start-up, before any thread
// exists: changing the environment while other threads read it is undefined.
void export_ca_bundle_path();

struct HttpHeaders {
    std::vector<std::pair<std::string, std::string>> items;
    // The first value of the header, compared without regard to letter case.
    std::optional<std::string> get(std::string_view name) const;
};

struct HttpResponseHead {
    long status = 0;
    std::string reason;
    std::string final_url;
    HttpHeaders headers;
};

struct HttpResponse : HttpResponseHead {
    std::string body;
};

struct HttpOptions {
    std::chrono::milliseconds connect_timeout{30000};
    // Longest wait for the next byte of the response.
    std::chrono::milliseconds read_timeout{30000};
    // Longest time for the whole request, connection included; absent: no limit. Small
    // documents have one, so that a server dribbling a byte at a time cannot hold a check.
    std::optional<std::chrono::milliseconds> deadline;
    bool follow_redirects = true;
    // Largest piece of body handed to a chunk callback at once.
    std::size_t chunk_size = 64 * 1024;
    // Largest body that get() and post() collect in memory (streamed bodies are the caller's).
    std::size_t max_body_bytes = 64 * 1024 * 1024;
    // Called often while the request runs (also while it waits for the server); an exception it
    // throws ends the request and reaches the caller unchanged.
    std::function<void()> poll;
    // Asks for the body from this byte on (a Range request); a server may ignore it and send
    // the whole body with status 200.
    std::optional<std::int64_t> range_from;
};

// The whole-transfer limit of manifests, signature files, trust roots and the news feed.
inline constexpr std::chrono::milliseconds kDocumentDeadline{60000};

// A failed request. `status` is the HTTP status when a server answered with an error, else 0
// (no answer: connection, TLS, time-out). `url` is the request's address without its query,
// when known, and `reason` says in which way it failed, for the player's explanation.
class HttpError : public std::runtime_error {
  public:
    enum class Reason { answered, unreachable, timed_out, broken_off, untrusted, other };
    HttpError(const std::string& message, long status, std::string url = {},
              Reason reason = Reason::other)
        : std::runtime_error(message),
          status_(status),
          url_(std::move(url)),
          reason_(status != 0 ? Reason::answered : reason) {}
    long status() const { return status_; }
    const std::string& url() const { return url_; }
    Reason reason() const { return reason_; }

  private:
    long status_;
    std::string url_;
    Reason reason_;
};

// A collected body (get, post) that outgrew HttpOptions::max_body_bytes.
class HttpBodyTooLarge : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Rethrows a failed download's error so that it says what was being fetched: a failure without
// an answer (connection, TLS, time-out) gains " while fetching {what}"; an error status already
// names its URL and passes unchanged. Not for identity calls, whose URLs stay out of messages.
[[noreturn]] void throw_naming_download(const HttpError& error, const std::string& what);

// Throws HttpError for a status from 400 to 599, naming the URL without its query string.
void raise_for_status(const HttpResponseHead& head, std::string_view url);

class HttpClient {
  public:
    using HeadHandler = std::function<void(const HttpResponseHead&)>;
    using ChunkHandler = std::function<void(std::string_view)>;

    virtual ~HttpClient() = default;

    // GET with the body streamed: `on_head` runs once, with the final response's status and
    // headers, before the first chunk; `on_chunk` then receives the body in pieces of at most
    // options.chunk_size bytes. An exception from either handler ends the request and is
    // rethrown unchanged. Returns the head.
    virtual HttpResponseHead get_stream(const std::string& url, const HttpOptions& options,
                                        const HeadHandler& on_head,
                                        const ChunkHandler& on_chunk) = 0;

    // POST with the given body and content type; the whole response body is returned.
    virtual HttpResponse post(const std::string& url, std::string_view content_type,
                              std::string_view body, const HttpOptions& options) = 0;

    // GET collecting the whole body.
    HttpResponse get(const std::string& url, const HttpOptions& options);
    HttpResponse post_json(const std::string& url, std::string_view json_text,
                           const HttpOptions& options);
    HttpResponse post_form(const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& fields,
                           const HttpOptions& options);
};

class CurlHttpClient final : public HttpClient {
  public:
    HttpResponseHead get_stream(const std::string& url, const HttpOptions& options,
                                const HeadHandler& on_head, const ChunkHandler& on_chunk) override;
    HttpResponse post(const std::string& url, std::string_view content_type, std::string_view body,
                      const HttpOptions& options) override;
};

// The process-wide client (stateless, safe to use from any thread).
HttpClient& default_http_client();

// "scheme://host/path" of a URL as messages show it: its query string, fragment and any
// "user:password@" removed.
std::string url_without_query(std::string_view url);

}  // namespace kestrane
