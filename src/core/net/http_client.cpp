/*
 * Runs HTTP and HTTPS requests through libcurl and turns its callbacks and result codes into a
 * response head, a body and exceptions. A Transfer carries one request: its constructor sets the
 * handle up, set_range() or set_post() may follow, and perform() then blocks until the end. While
 * it blocks, libcurl calls back into the same object with header lines, body bytes and progress.
 * Exceptions thrown in handlers are stored there and rethrown by perform(), since they must not
 * unwind through C code. Error statuses are returned like any other answer; raise_for_status() is
 * what turns them into exceptions. Requests share connections, TLS sessions and name lookups
 * across threads.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include "platform/system.h"

namespace kestrane {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The sizes must be compared first: this form of std::equal takes no end for b and would read
    // past a shorter one. The casts matter because std::tolower is undefined for negative char
    // values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The result is a view into the caller's text, valid only as long as that text. Line ends are
// stripped at the back alone, where libcurl's header lines carry them.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Connections, TLS sessions and name lookups shared by every request of the process: the
// torrent metadata that follows a manifest, or the next file from the same server, reuses the
// connection instead of paying a new TLS handshake (about 5 ms of a download's first contact).
class SharedConnections {
  public:
    SharedConnections() : share_(curl_share_init()) {
        // Without a share handle the object stays usable: handle() returns null, and Transfer then
        // runs its request on connections of its own.
        if (share_ == nullptr) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedConnections::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedConnections::unlock);
        // The lock callbacks get this pointer back, so the object must keep its address for as
        // long as the share handle is in use.
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    CURLSH* handle() const { return share_; }

  private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<SharedConnections*>(self)->mutexes_[slot(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<SharedConnections*>(self)->mutexes_[slot(data)].unlock();
    }
    // Gives each kind of shared data a mutex of its own, so a name lookup does not wait for the
    // connection pool. The remainder keeps the index inside the array.
    static std::size_t slot(curl_lock_data data) { return static_cast<std::size_t>(data) % kSlots; }
    static constexpr std::size_t kSlots = CURL_LOCK_DATA_LAST;

    CURLSH* share_;
    std::mutex mutexes_[kSlots];
};

CURLSH* shared_connections() {
    // Never destroyed: requests may still run on other threads while the process ends.
    static SharedConnections* const shared = new SharedConnections();
    return shared->handle();
}

// Fills in the reason phrase when the status line has none, as with HTTP/2. Codes not listed give
// an empty text, which raise_for_status() leaves out: 418 becomes "418 Client Error for url: ...".
const char* standard_reason(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// How a request that got no answer failed, in the terms the player is told.
HttpError::Reason failure_reason(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpError::Reason::unreachable;
        // From libcurl this is the connect time-out. The read time-out and the deadline are
        // enforced by progress_callback() and reported by perform() before this function is
        // reached.
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Reason::timed_out;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return HttpError::Reason::broken_off;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
            return HttpError::Reason::untrusted;
        default:
            return HttpError::Reason::other;
    }
}

// One request on one easy handle.
class Transfer {
  public:
    Transfer(const std::string& url, const HttpOptions& options,
             const HttpClient::HeadHandler* on_head, const HttpClient::ChunkHandler& on_chunk)
        : url_(url), options_(options), on_head_(on_head), on_chunk_(on_chunk) {
        ensure_curl_initialised();
        curl_ = curl_easy_init();
        if (curl_ == nullptr) throw HttpError("Could not create an HTTP request", 0);
        // describe() takes a non-empty buffer for libcurl's own message, so it has to start out
        // empty.
        error_buffer_[0] = '\0';
        const std::string bundle = ca_bundle_path();
        const bool secure = url.rfind("https:", 0) == 0;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        if (CURLSH* share = shared_connections()) curl_easy_setopt(curl_, CURLOPT_SHARE, share);
        // Keeps libcurl from using signals for its time-outs, which would not work in a process
        // with several threads.
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_buffer_);
        // libcurl may be built with other schemes too, such as file or ftp; these now fail with
        // CURLE_UNSUPPORTED_PROTOCOL.
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        // An address without a scheme is not taken for plain HTTP.
        curl_easy_setopt(curl_, CURLOPT_DEFAULT_PROTOCOL, "https");
        // An HTTPS request never lets a redirect drop it to plain HTTP.
        curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
        curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 30L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 requires the certificate to match the host name; VERIFYPEER alone only
        // checks the chain up to a trusted root.
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
        if (bundle.empty()) {
            // Windows keeps its trusted roots in its own store, not in a file.
            curl_easy_setopt(curl_, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(curl_, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
        } else {
            curl_easy_setopt(curl_, CURLOPT_CAINFO, bundle.c_str());
        }
        // Switches off libcurl's built-in certificate directory, which would otherwise add roots
        // beside the bundle chosen above.
        curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout.count()));
        // Limits only the receive buffer to what libcurl accepts. With a chunk_size of 100 the
        // buffer is 1024 bytes, and write_callback() still hands the body on in pieces of at most
        // 100.
        const long buffer = static_cast<long>(
            std::clamp<std::size_t>(options.chunk_size, 1024, CURL_MAX_READ_SIZE));
        curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, buffer);
        // These callbacks are static because libcurl takes plain C function pointers; the object
        // itself travels as the data pointer. That pointer is also why a Transfer can be neither
        // copied nor moved.
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
        // The read time-out is kept here rather than by libcurl's low-speed limit, which
        // counts bytes sent as well: a request body would stretch the wait for an answer.
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_callback);
        curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
    }

    ~Transfer() {
        if (request_headers_ != nullptr) curl_slist_free_all(request_headers_);
        curl_easy_cleanup(curl_);
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void set_range(const std::string& range) {
        range_ = range;
        curl_easy_setopt(curl_, CURLOPT_RANGE, range_.c_str());
    }

    // Call before perform(). The header list is kept in the object because libcurl does not copy
    // it; the destructor frees it after the request has ended.
    void set_post(std::string_view content_type, std::string_view body) {
        const std::string header = "Content-Type: " + std::string(content_type);
        request_headers_ = curl_slist_append(request_headers_, header.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, request_headers_);
        curl_easy_setopt(curl_, CURLOPT_POST, 1L);
        // The size has to be set before COPYPOSTFIELDS, which copies that many bytes at once.
        // Otherwise libcurl would measure the body with strlen and stop at a zero byte, or run
        // past a view that has no terminator.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // An empty view may hold a null pointer, which libcurl would not take as an empty body;
        // the literal stands in for it.
        curl_easy_setopt(curl_, CURLOPT_COPYPOSTFIELDS, body.empty() ? "" : body.data());
    }

    // Call once per object, as the flags and the collected head are not reset. The checks after
    // the request go from the most specific cause to the least: a stop made by our own callbacks
    // reaches libcurl's result as a mere write error or abort, so the stored exception and the two
    // time-out flags must be looked at before the code.
    HttpResponseHead perform() {
        started_ = last_byte_ = std::chrono::steady_clock::now();
        const CURLcode code = curl_easy_perform(curl_);
        if (pending_) std::rethrow_exception(pending_);
        if (past_deadline_) {
            // The deadline surely has a value here, since past_deadline_ is set only after testing
            // it. The cast drops fractions: 1500 ms is reported as 1 second.
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(*options_.deadline).count();
            throw HttpError("No complete answer within " + std::to_string(seconds) + " seconds", 0,
                            url_without_query(url_), HttpError::Reason::timed_out);
        }
        if (timed_out_) {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(options_.read_timeout).count();
            throw HttpError("No data received for " + std::to_string(seconds) + " seconds", 0,
                            url_without_query(url_), HttpError::Reason::timed_out);
        }
        // libcurl reports a redirect to a forbidden scheme with the same code as an unknown scheme
        // in the address itself. Only when the effective URL has become plain HTTP was it the
        // downgrade that the redirect setting blocks.
        if (code == CURLE_UNSUPPORTED_PROTOCOL && url_.rfind("https:", 0) == 0) {
            char* effective = nullptr;
            curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &effective);
            if (effective != nullptr && std::string_view(effective).rfind("http:", 0) == 0) {
                throw HttpError(
                    "Refused a redirect from HTTPS to plain HTTP: " + url_without_query(effective),
                    0, url_without_query(url_), HttpError::Reason::untrusted);
            }
        }
        if (code != CURLE_OK) {
            throw HttpError(describe(code), 0, url_without_query(url_), failure_reason(code));
        }
        // A response without a body never reaches write_callback(), so its head is handed over
        // here. The handler may throw in this case too, hence the second look at pending_.
        if (!head_delivered_) {
            deliver_head();
            if (pending_) std::rethrow_exception(pending_);
        }
        return head_;
    }

  private:
    static std::size_t header_callback(char* data, std::size_t size, std::size_t count,
                                       void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        self->last_byte_ = std::chrono::steady_clock::now();
        const std::string_view line(data, size * count);
        // libcurl passes the header lines of every response in a redirect chain. Starting afresh
        // at each status line leaves only the last response's headers in head_.
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response begins (after a redirect or an interim answer).
            self->head_.headers.items.clear();
            self->head_.reason.clear();
            const std::string_view status_line = trim(line);
            // The reason is what follows the second blank. "HTTP/1.1 404 Not Found" has blanks at
            // 8 and 12 and gives "Not Found"; "HTTP/2 200" has just one, so the reason stays empty
            // and deliver_head() fills it in.
            const auto first = status_line.find(' ');
            if (first != std::string_view::npos) {
                const auto second = status_line.find(' ', first + 1);
                if (second != std::string_view::npos) {
                    self->head_.reason = std::string(trim(status_line.substr(second + 1)));
                }
            }
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            self->head_.headers.items.emplace_back(std::string(trim(line.substr(0, colon))),
                                                   std::string(trim(line.substr(colon + 1))));
        }
        return size * count;
    }

    static std::size_t write_callback(char* data, std::size_t size, std::size_t count,
                                      void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        self->last_byte_ = std::chrono::steady_clock::now();
        const std::size_t total = size * count;
        try {
            if (!self->head_delivered_) self->deliver_head();
            // The head handler threw inside deliver_head(), so no body may reach on_chunk_.
            // Returning 0 for a non-empty block makes libcurl end the transfer with a write error.
            if (self->pending_) return 0;
            // A chunk_size of 0 would keep the loop below from advancing, so a piece has at least
            // one byte. For a block of 1024 bytes and a chunk_size of 100 the loop makes ten calls
            // with 100 bytes and one with 24.
            const std::size_t piece = std::max<std::size_t>(1, self->options_.chunk_size);
            for (std::size_t offset = 0; offset < total; offset += piece) {
                self->on_chunk_(std::string_view(data + offset, std::min(piece, total - offset)));
            }
        } catch (...) {
            self->pending_ = std::current_exception();
            return 0;
        }
        return total;
    }

    // libcurl calls this regularly, also while nothing arrives, which makes it the place for the
    // time limits and for poll(). Any result other than 0 aborts the request; the flag or
    // exception stored beforehand tells perform() why.
    static int progress_callback(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Transfer*>(self_ptr);
        const auto now = std::chrono::steady_clock::now();
        // Until the connection is up (TLS included) the connect time-out governs.
        curl_off_t ready = 0;
        curl_easy_getinfo(self->curl_, CURLINFO_PRETRANSFER_TIME_T, &ready);
        // Moves the start of the read time-out along until the request can be sent, so a slow
        // connection is not counted as a silent server. The deadline is measured from started_ and
        // does include this phase.
        if (ready == 0) self->last_byte_ = now;
        if (now - self->last_byte_ > self->options_.read_timeout) {
            self->timed_out_ = true;
            return 1;
        }
        if (self->options_.deadline && now - self->started_ > *self->options_.deadline) {
            self->past_deadline_ = true;
            return 1;
        }
        if (!self->options_.poll) return 0;
        try {
            self->options_.poll();
        } catch (...) {
            self->pending_ = std::current_exception();
            return 1;
        }
        return 0;
    }

    void deliver_head() {
        // Set before the handler runs, so that a handler that throws is not called a second time.
        head_delivered_ = true;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &head_.status);
        char* effective = nullptr;
        curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &effective);
        head_.final_url = effective != nullptr ? effective : url_;
        if (head_.reason.empty()) head_.reason = standard_reason(head_.status);
        // Two kinds of absence are covered: post() passes no pointer, while get() passes a pointer
        // to an empty std::function, which would throw when called.
        if (on_head_ != nullptr && *on_head_) {
            try {
                (*on_head_)(head_);
            } catch (...) {
                pending_ = std::current_exception();
            }
        }
    }

    // Prefers the detailed text in the error buffer to libcurl's general one for the code, then
    // removes the private parts of the URL wherever they occur in it.
    std::string describe(CURLcode code) const {
        std::string message = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
            message.pop_back();
        }
        // Never echo a query string (it may carry a key) nor the URL's credentials.
        if (const auto query = url_.find_first_of("?#"); query != std::string::npos) {
            const std::string secret = url_.substr(query);
            // Each round erases at least the "?" or "#" that the text begins with, so the loop
            // ends.
            for (auto at = message.find(secret); at != std::string::npos;
                 at = message.find(secret)) {
                message.erase(at, secret.size());
            }
        }
        const auto scheme = url_.find("://");
        const auto authority_end =
            scheme == std::string::npos ? std::string::npos : url_.find_first_of("/?#", scheme + 3);
        // The search runs backwards from the end of the authority, so an "@" in the path is not
        // mistaken for the end of the credentials. For "user:pw@host/a" after the scheme,
        // "user:pw@" is removed.
        const auto at = url_.rfind('@', authority_end);
        if (scheme != std::string::npos && at != std::string::npos && at > scheme) {
            const std::string credentials = url_.substr(scheme + 3, at + 1 - (scheme + 3));
            for (auto found = message.find(credentials); found != std::string::npos;
                 found = message.find(credentials)) {
                message.erase(found, credentials.size());
            }
        }
        return message;
    }

    CURL* curl_ = nullptr;
    curl_slist* request_headers_ = nullptr;
    char error_buffer_[CURL_ERROR_SIZE];
    std::string url_;
    std::string range_;  // kept alive for libcurl while the request runs
    // Options and chunk handler are borrowed, not copied, and must outlive the Transfer.
    const HttpOptions& options_;
    const HttpClient::HeadHandler* on_head_;
    const HttpClient::ChunkHandler& on_chunk_;
    HttpResponseHead head_;
    bool head_delivered_ = false;
    // First exception caught in a callback, waiting for perform() to rethrow it; once set, the
    // transfer is being stopped.
    std::exception_ptr pending_;
    std::chrono::steady_clock::time_point last_byte_;
    std::chrono::steady_clock::time_point started_;
    bool timed_out_ = false;
    bool past_deadline_ = false;
};

// Encodes bytes, not characters, for a form body: a blank becomes "+", and "/" (0x2F) becomes
// "%2F" from its high half 2 and low half 15. The loop variable is unsigned so that bytes from
// 0x80 up still give indexes from 0 to 15.
std::string form_escape(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0f];
        }
    }
    return out;
}

}  // namespace

void ensure_curl_initialised() {
    static std::once_flag once;
    // Threads that arrive during the first call wait until it is done, so none creates a handle
    // before the set-up is complete.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string ca_bundle_path() {
    // Read anew on each call, unlike the system bundle below, which is searched for once and then
    // remembered. A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
        return env;
    }
    // Windows has no bundle file: its certificate store is asked instead.
    if (platform::current_system() == platform::System::windows) return {};
    static const std::string system_bundle = [] {
        const char* candidates[] = {
            "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Arch
            "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
            "/etc/ssl/cert.pem",                   // macOS, Alpine
        };
        std::error_code ignored;
        for (const char* candidate : candidates) {
            // The overload with an error code does not throw, so a path that cannot be examined is
            // passed over like a missing one.
            if (std::filesystem::exists(candidate, ignored)) return std::string(candidate);
        }
        // Last resort: the path built into OpenSSL, returned without checking that the file
        // exists.
        return std::string(X509_get_default_cert_file());
    }();
    return system_bundle;
}

void export_ca_bundle_path() {
    const std::string bundle = ca_bundle_path();
    if (!bundle.empty()) platform::set_environment_default("SSL_CERT_FILE", bundle);
}

// Searches in order of arrival. A header that is present but empty gives an empty string, not
// nullopt.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    for (const auto& [key, value] : items) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::string url_without_query(std::string_view url) {
    std::string out(url.substr(0, url.find_first_of("?#")));
    const auto scheme = out.find("://");
    if (scheme != std::string::npos) {
        const auto authority = scheme + 3;
        const auto end = std::min(out.find('/', authority), out.size());
        // Only an "@" between the scheme and the first slash ends credentials, and the last such
        // one counts. After the scheme, "user:pw@host/a?key=1" first loses its query and then
        // becomes "host/a"; an "@" in the path stays.
        const auto at = out.rfind('@', end - 1);
        if (at != std::string::npos && at >= authority && at < end) {
            out.erase(authority, at + 1 - authority);
        }
    }
    return out;
}

void throw_naming_download(const HttpError& error, const std::string& what) {
    if (error.status() != 0) throw error;
    throw HttpError(std::string(error.what()) + " while fetching " + what, 0, error.url(),
                    error.reason());
}

// Statuses outside 400 to 599 pass silently, so a caller that needs exactly 200 must check for it.
// A 404 reads "404 Client Error: Not Found for url: ...".
void raise_for_status(const HttpResponseHead& head, std::string_view url) {
    if (head.status < 400 || head.status > 599) return;
    const char* kind = head.status < 500 ? "Client Error" : "Server Error";
    std::string message = std::to_string(head.status) + " " + kind;
    if (!head.reason.empty()) message += ": " + head.reason;
    message += " for url: " + url_without_query(url);
    throw HttpError(message, head.status, url_without_query(url));
}

namespace {

// Appends to a collected body, refusing to hold more than the request allows.
void collect_body(std::string& body, std::string_view chunk, const HttpOptions& options,
                  const std::string& url) {
    // Checked before appending, so the body never exceeds the limit; a body of exactly that size
    // is accepted. The exception is thrown inside write_callback() and reaches the caller through
    // perform().
    if (body.size() + chunk.size() > options.max_body_bytes) {
        throw HttpBodyTooLarge("Response from " + url_without_query(url) + " is larger than " +
                               std::to_string(options.max_body_bytes / (1024 * 1024)) + " MiB");
    }
    body += chunk;
}

}  // namespace

HttpResponse HttpClient::get(const std::string& url, const HttpOptions& options) {
    HttpResponse response;
    // Assigns only the head part of the response; the body has been filled by the lambda in the
    // meantime and must not be overwritten.
    static_cast<HttpResponseHead&>(response) = get_stream(
        url, options, nullptr,
        [&](std::string_view chunk) { collect_body(response.body, chunk, options, url); });
    return response;
}

HttpResponse HttpClient::post_json(const std::string& url, std::string_view json_text,
                                   const HttpOptions& options) {
    return post(url, "application/json", json_text, options);
}

HttpResponse HttpClient::post_form(const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& fields,
                                   const HttpOptions& options) {
    std::string body;
    for (const auto& [key, value] : fields) {
        // After the first field the body holds at least "=", so this test works even for an empty
        // name. The field "a b" with the value "1&2" gives "a+b=1%262".
        if (!body.empty()) body += '&';
        body += form_escape(key) + "=" + form_escape(value);
    }
    return post(url, "application/x-www-form-urlencoded", body, options);
}

HttpResponseHead CurlHttpClient::get_stream(const std::string& url, const HttpOptions& options,
                                            const HeadHandler& on_head,
                                            const ChunkHandler& on_chunk) {
    Transfer transfer(url, options, &on_head, on_chunk);
    // Zero means the whole body, so no Range header is sent for it. An offset of 1048576 asks for
    // "1048576-", everything from that byte to the end.
    if (options.range_from && *options.range_from > 0) {
        transfer.set_range(std::to_string(*options.range_from) + "-");
    }
    return transfer.perform();
}

HttpResponse CurlHttpClient::post(const std::string& url, std::string_view content_type,
                                  std::string_view body, const HttpOptions& options) {
    HttpResponse response;
    // Must be a named ChunkHandler: Transfer keeps a reference, and a lambda passed directly would
    // be converted to a temporary that is gone before perform() runs.
    const ChunkHandler collect = [&](std::string_view chunk) {
        collect_body(response.body, chunk, options, url);
    };
    Transfer transfer(url, options, nullptr, collect);
    transfer.set_post(content_type, body);
    static_cast<HttpResponseHead&>(response) = transfer.perform();
    return response;
}

HttpClient& default_http_client() {
    // The client has no data of its own: each call builds its own Transfer, and what requests have
    // in common lives behind shared_connections().
    static CurlHttpClient client;
    return client;
}

}  // namespace kestrane
