#include "net/s3_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "base/sha256.h"
#include "base/text_util.h"
#include "net/http_client.h"
#include "platform/file.h"
#include "platform/folders.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Each path segment percent-encoded as SigV4 wants it; the "/" between them kept.
std::string encode_key(std::string_view key) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : key) {
        if (unreserved(c) || c == '/') {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The body of a request: bytes in memory, or a file read as it is sent.
struct Upload {
    std::string_view bytes;
    platform::File* file = nullptr;
    std::int64_t offset = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& upload = *static_cast<Upload*>(user);
    const std::size_t room = size * count;
    if (upload.file != nullptr) {
        try {
            const std::size_t n = upload.file->read_at(buffer, room, upload.offset);
            upload.offset += static_cast<std::int64_t>(n);
            return n;
        } catch (const std::exception&) {
            return CURL_READFUNC_ABORT;
        }
    }
    const std::size_t n = std::min(room, upload.bytes.size());
    std::copy_n(upload.bytes.data(), n, buffer);
    upload.bytes.remove_prefix(n);
    return n;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& headers = *static_cast<HttpHeaders*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) headers.items.clear();  // a new answer (after 100 Continue)
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        headers.items.emplace_back(std::string(trim_view(line.substr(0, colon))),
                                   std::string(trim_view(line.substr(colon + 1))));
    }
    return size * count;
}

struct Answer {
    long status = 0;
    HttpHeaders headers;
    std::string body;
};

std::string unquoted(std::string etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
        etag = etag.substr(1, etag.size() - 2);
    }
    return etag;
}

}  // namespace

S3Credentials S3Credentials::from_environment() {
    const auto access = environment("AWS_ACCESS_KEY_ID");
    const auto secret = environment("AWS_SECRET_ACCESS_KEY");
    if (access && secret) return {*access, *secret};
    const auto named = environment("AWS_SHARED_CREDENTIALS_FILE");
    const fs::path file = named ? fs::path(*named) : platform::home_dir() / ".aws" / "credentials";
    if (auto found = from_file(file)) return *found;
    throw S3Error(
        "No S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give "
        "a credentials file (AWS_SHARED_CREDENTIALS_FILE, default ~/.aws/credentials)",
        0);
}

std::optional<S3Credentials> S3Credentials::from_file(const fs::path& file,
                                                      const std::string& profile) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    S3Credentials found;
    std::string line;
    bool in_profile = false;
    while (std::getline(in, line)) {
        const std::string_view text = trim_view(line);
        if (text.empty() || text.front() == '#' || text.front() == ';') continue;
        if (text.front() == '[') {
            in_profile = text == "[" + profile + "]";
            continue;
        }
        const auto equals = text.find('=');
        if (!in_profile || equals == std::string_view::npos) continue;
        const std::string_view name = trim_view(text.substr(0, equals));
        const std::string value(trim_view(text.substr(equals + 1)));
        if (name == "aws_access_key_id") found.access_key = value;
        if (name == "aws_secret_access_key") found.secret_key = value;
    }
    if (found.access_key.empty() || found.secret_key.empty()) return std::nullopt;
    return found;
}

S3Client::S3Client(S3Location location, S3Credentials credentials)
    : location_(std::move(location)), credentials_(std::move(credentials)) {
    location_.endpoint = std::string(rstrip_slashes(location_.endpoint));
}

std::string S3Client::object_url(const std::string& key) const {
    return location_.endpoint + "/" + location_.bucket + "/" + encode_key(key);
}

namespace {

// One signed request. `payload_sha256`: the body's digest, which the gateway checks; a message
// names the method and key, never the credentials.
Answer send(const std::string& method, const std::string& url, const std::string& what,
            const S3Credentials& credentials, const std::string& region,
            const std::vector<std::string>& extra_headers, Upload* upload,
            std::optional<std::int64_t> upload_size, const std::string& payload_sha256) {
    ensure_curl_initialised();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw S3Error("Could not start an S3 request for " + what, 0);
    CURL* c = curl.get();
    Answer answer;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add = [&](const std::string& header) {
        headers.reset(curl_slist_append(headers.release(), header.c_str()));
    };
    add("x-amz-content-sha256: " + payload_sha256);
    // No "Expect:" header to switch 100 Continue off: libcurl would sign the empty header it
    // then leaves out, and the gateway refuses the signature.
    for (const std::string& header : extra_headers) add(header);
    const std::string sigv4 = "aws:amz:" + region + ":s3";
    const std::string user = credentials.access_key + ":" + credentials.secret_key;
    const std::string bundle = ca_bundle_path();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(c, CURLOPT_USERPWD, user.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer.headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
    if (method == "PUT") {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
        curl_easy_setopt(c, CURLOPT_READDATA, upload);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*upload_size));
    } else if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    const CURLcode result = curl_easy_perform(c);
    if (result != CURLE_OK) {
        throw S3Error(method + " " + what + " failed: " + curl_easy_strerror(result), 0);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

[[noreturn]] void refuse(const std::string& method, const std::string& what, const Answer& a) {
    // S3 names the kind of refusal in <Code>; the rest of the body is not repeated.
    std::string code;
    if (const auto start = a.body.find("<Code>"); start != std::string::npos) {
        const auto end = a.body.find("</Code>", start);
        if (end != std::string::npos) code = a.body.substr(start + 6, end - start - 6);
    }
    const std::string message = method + " " + what + " refused: HTTP " + std::to_string(a.status) +
                                (code.empty() ? "" : " " + code);
    if (a.status == 412) throw S3PreconditionFailed(message, a.status);
    throw S3Error(message, a.status);
}

std::vector<std::string> write_headers(const S3Write& how) {
    std::vector<std::string> headers{"Content-Type: " + how.content_type};
    if (!how.cache_control.empty()) headers.push_back("Cache-Control: " + how.cache_control);
    if (how.condition == S3Write::Condition::absent) headers.emplace_back("If-None-Match: *");
    // The gateway compares the ETag without its quotes.
    if (how.condition == S3Write::Condition::matches) headers.push_back("If-Match: " + how.etag);
    return headers;
}

}  // namespace

std::string S3Client::put(const std::string& key, std::string_view body, const S3Write& how) {
    Upload upload{body};
    const Answer a =
        send("PUT", object_url(key), key, credentials_, location_.region, write_headers(how),
             &upload, static_cast<std::int64_t>(body.size()), sha256_hex(body));
    if (a.status != 200) refuse("PUT", key, a);
    return unquoted(a.headers.get("ETag").value_or(""));
}

std::string S3Client::put_file(const std::string& key, const fs::path& file, const S3Write& how) {
    platform::File in = platform::File::open(file);
    const std::int64_t size = in.status().size;
    Upload upload{{}, &in, 0};
    const Answer a = send("PUT", object_url(key), key, credentials_, location_.region,
                          write_headers(how), &upload, size, sha256_file(file));
    if (a.status != 200) refuse("PUT", key, a);
    return unquoted(a.headers.get("ETag").value_or(""));
}

std::optional<S3Object> S3Client::head(const std::string& key) {
    const Answer a = send("HEAD", object_url(key), key, credentials_, location_.region, {}, nullptr,
                          std::nullopt, sha256_hex(""));
    if (a.status == 404) return std::nullopt;
    if (a.status != 200) refuse("HEAD", key, a);
    S3Object object;
    object.size = std::stoll(a.headers.get("Content-Length").value_or("0"));
    object.etag = unquoted(a.headers.get("ETag").value_or(""));
    object.content_type = a.headers.get("Content-Type");
    object.cache_control = a.headers.get("Cache-Control");
    return object;
}

std::string S3Client::get(const std::string& key) {
    Answer a = send("GET", object_url(key), key, credentials_, location_.region, {}, nullptr,
                    std::nullopt, sha256_hex(""));
    if (a.status != 200) refuse("GET", key, a);
    return std::move(a.body);
}

void S3Client::remove(const std::string& key) {
    const Answer a = send("DELETE", object_url(key), key, credentials_, location_.region, {},
                          nullptr, std::nullopt, sha256_hex(""));
    if (a.status != 204 && a.status != 200 && a.status != 404) refuse("DELETE", key, a);
}

}  // namespace kestrane
