/*
 * Talks to an S3 gateway over libcurl, which signs each request with SigV4. The S3Client methods
 * fill a Request with the body's digest and pass it to send(), which throws only when no request
 * could be made or the transfer failed; judging the HTTP status is left to the caller, which hands
 * an unwanted one to refuse() to throw. Large files go through PartedUpload, whose upload is first
 * found or begun, then fed parts from several threads, then completed. ETags lose their quotes on
 * the way in and are compared and passed on in that form.
 */
#include "net/s3_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/parallel.h"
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
    // A variable that is set but empty counts as unset, so a blank key falls through to the
    // credentials file.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Each path segment percent-encoded as SigV4 wants it; the "/" between them kept, unless
// `slash` is false (a query value).
std::string encode_key(std::string_view key, bool slash = true) {
    // SigV4 requires upper-case hex digits; lower-case ones would change the text that is signed.
    // A space becomes %20, and "a/b" stays as it is or becomes "a%2Fb" when `slash` is false.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : key) {
        if (unreserved(c) || (slash && c == '/')) {
            out += c;
        } else {
            // Made unsigned before the shift: where char is signed, a UTF-8 byte such as 0xC3
            // would be negative and index outside kHex. Here it gives 12 and 3, hence "%C3".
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
    // Used only while `file` is null. The view shrinks from the front as bytes are sent, so an
    // Upload serves one request.
    std::string_view bytes;
    platform::File* file = nullptr;
    std::int64_t offset = 0;
};

// libcurl's read callback: it copies at most `room` bytes and returns how many, and 0 tells
// libcurl that the body has ended.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& upload = *static_cast<Upload*>(user);
    const std::size_t room = size * count;
    if (upload.file != nullptr) {
        try {
            const std::size_t n = upload.file->read_at(buffer, room, upload.offset);
            upload.offset += static_cast<std::int64_t>(n);
            return n;
        } catch (const std::exception&) {
            // An exception must not pass through libcurl's C code, so a failed read becomes an
            // abort, which send() then reports as a failed transfer.
            return CURL_READFUNC_ABORT;
        }
    }
    const std::size_t n = std::min(room, upload.bytes.size());
    std::copy_n(upload.bytes.data(), n, buffer);
    upload.bytes.remove_prefix(n);
    return n;
}

// libcurl's write callback. Returning anything but the number of bytes it was given would make
// libcurl fail the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& headers = *static_cast<HttpHeaders*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) headers.items.clear();  // a new answer (after 100 Continue)
    // Splits at the first colon only, so values may hold colons themselves. The status line and
    // the blank line that ends the headers have none and are passed over.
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

// Strips one pair of double quotes, so "abc" in quotes becomes abc. A weak tag, which starts with
// W/, is returned unchanged, and the size check keeps a lone quote from being taken for a pair.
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
    // The variables count only as a pair; with just one of them set, both keys are taken from the
    // file instead.
    if (access && secret) return {*access, *secret};
    const auto named = environment("AWS_SHARED_CREDENTIALS_FILE");
    // A named file replaces the default one: if it can't be used, ~/.aws/credentials is not tried
    // after it.
    const fs::path file = named ? fs::path(*named) : platform::home_dir() / ".aws" / "credentials";
    if (auto found = from_file(file)) return *found;
    throw S3Error(
        "No S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give "
        "a credentials file (AWS_SHARED_CREDENTIALS_FILE, default ~/.aws/credentials)",
        0);
}

// Reads the INI-like credentials format and returns nothing unless the profile yields both keys.
// If a key appears twice in the profile, the later value wins.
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
            // The whole trimmed line must equal the bracketed name, so "[name] x" does not open
            // the profile "name". Any other section header closes it.
            in_profile = text == "[" + profile + "]";
            continue;
        }
        // Only the first "=" separates name and value, so a secret that contains "=" itself is
        // kept whole.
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
    // The URLs are built by adding "/" and the bucket to the endpoint; a slash left here would
    // double it and change the path that is signed.
    location_.endpoint = std::string(rstrip_slashes(location_.endpoint));
}

std::string S3Client::object_url(const std::string& key) const {
    // Path-style address: the bucket is the first path segment, not part of the host name. Slashes
    // in the key stay as separators, so "a b/c" ends as "a%20b/c".
    return location_.endpoint + "/" + location_.bucket + "/" + encode_key(key);
}

namespace {

// One signed request. `payload_sha256`: the body's digest, which the gateway checks; a message
// names the method and key, never the credentials.
// A PUT sends `upload` (of `upload_size` bytes), a POST `post_body`.
struct Request {
    // Requests are written as brace lists by position, so the order of these fields matters to
    // every caller. `sink` comes last so that they can leave it out.
    std::string method;
    std::string url;
    std::string what;  // the key, for messages
    std::vector<std::string> headers;
    // Borrowed: the Upload must live until send() returns. Null for the methods that send no
    // upload.
    Upload* upload = nullptr;
    std::int64_t upload_size = 0;
    std::string post_body;
    std::string payload_sha256;
    // Set: the body goes here, with the answer's status, instead of into Answer::body.
    std::function<void(std::string_view, long)> sink = nullptr;
};

struct SinkTarget {
    // Both pointers are borrowed from send(), which keeps the target on its stack for the whole
    // transfer.
    const Request* request;
    CURL* curl;
};

std::size_t sink_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& target = *static_cast<SinkTarget*>(user);
    long status = 0;
    // The status is already known here because the headers arrive before the body. This lets the
    // sink tell an object's bytes from an error answer's.
    curl_easy_getinfo(target.curl, CURLINFO_RESPONSE_CODE, &status);
    try {
        target.request->sink(std::string_view(data, size * count), status);
    } catch (const std::exception&) {
        return 0;  // libcurl stops with a write error
    }
    return size * count;
}

Answer send(const Request& r, const S3Credentials& credentials, const std::string& region) {
    const std::string& method = r.method;
    const std::string& what = r.what;
    // Must come before the first handle is made, since a request may be the first use of libcurl
    // in the process.
    ensure_curl_initialised();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw S3Error("Could not start an S3 request for " + what, 0);
    CURL* c = curl.get();
    Answer answer;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add = [&](const std::string& header) {
        // The append returns the list's head, usually the pointer it was given. Without release(),
        // reset() would free the very list it is about to hold.
        headers.reset(curl_slist_append(headers.release(), header.c_str()));
    };
    // libcurl takes the payload digest for the signature from this header, so it must be the
    // digest of exactly the bytes sent, or of the empty string when there is no body.
    add("x-amz-content-sha256: " + r.payload_sha256);
    // No "Expect:" header to switch 100 Continue off: libcurl would sign the empty header it
    // then leaves out, and the gateway refuses the signature.
    for (const std::string& header : r.headers) add(header);
    const std::string sigv4 = "aws:amz:" + region + ":s3";
    const std::string user = credentials.access_key + ":" + credentials.secret_key;
    const std::string bundle = ca_bundle_path();
    curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(c, CURLOPT_USERPWD, user.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());
    // Keeps libcurl from using signals for its timeouts, which matters because parts are sent from
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    // There is no limit on the total time, so a large object may take as long as it needs. A
    // transfer is given up only after 60 seconds below 1 byte a second.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer.headers);
    SinkTarget target{&r, c};
    if (r.sink) {
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &target);
    } else {
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
    }
    if (method == "PUT") {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
        curl_easy_setopt(c, CURLOPT_READDATA, r.upload);
        // With the length known in advance, libcurl announces it as Content-Length; otherwise it
        // would have to send the body chunked.
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.upload_size));
    } else if (method == "POST") {
        // libcurl keeps this pointer without copying the data, so the body must outlive
        // curl_easy_perform(); it does, as part of `r`. The size is given separately, so the text
        // is not measured up to a null byte.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.post_body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(r.post_body.size()));
    } else if (method == "HEAD") {
        // Without this libcurl would wait for the body that Content-Length announces, which an
        // answer to HEAD never carries.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    const CURLcode result = curl_easy_perform(c);
    if (result != CURLE_OK) {
        // Status 0 marks a failure without a usable HTTP answer, including an exception in the
        // sink or the read callback.
        throw S3Error(method + " " + what + " failed: " + curl_easy_strerror(result), 0);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

[[noreturn]] void refuse(const std::string& method, const std::string& what, const Answer& a) {
    // S3 names the kind of refusal in <Code>; the rest of the body is not repeated.
    std::string code;
    // For a body holding <Code>NoSuchKey</Code> the message ends in "HTTP 404 NoSuchKey"; the 6
    // skips the opening tag. HEAD answers have no body, so theirs ends with the number.
    if (const auto start = a.body.find("<Code>"); start != std::string::npos) {
        const auto end = a.body.find("</Code>", start);
        if (end != std::string::npos) code = a.body.substr(start + 6, end - start - 6);
    }
    const std::string message = method + " " + what + " refused: HTTP " + std::to_string(a.status) +
                                (code.empty() ? "" : " " + code);
    // A failed If-Match or If-None-Match gets its own exception type, so that a caller can tell a
    // lost race from other refusals.
    if (a.status == 412) throw S3PreconditionFailed(message, a.status);
    throw S3Error(message, a.status);
}

std::vector<std::string> write_headers(const S3Write& how) {
    std::vector<std::string> headers{"Content-Type: " + how.content_type};
    if (!how.cache_control.empty()) headers.push_back("Cache-Control: " + how.cache_control);
    // Stored as the object's own metadata, which head() reads back as S3Object::sha256.
    if (!how.sha256.empty()) headers.push_back("x-amz-meta-sha256: " + how.sha256);
    if (how.condition == S3Write::Condition::absent) headers.emplace_back("If-None-Match: *");
    // The gateway compares the ETag without its quotes.
    if (how.condition == S3Write::Condition::matches) headers.push_back("If-Match: " + how.etag);
    return headers;
}

// The few answers S3 gives in XML are lists of elements without attributes: the text of each
// <name> element in `xml`, entities decoded unless it holds elements itself (`decode` false).
std::vector<std::string> xml_texts(std::string_view xml, std::string_view name,
                                   bool decode = true) {
    std::vector<std::string> found;
    // The tag is matched with its closing bracket, so asking for "PartNumber" does not also find
    // "PartNumberMarker".
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at)) {
        at += open.size();
        const std::size_t end = xml.find(close, at);
        // An element that is never closed is dropped, and the ones found before it are still
        // returned.
        if (end == std::string_view::npos) break;
        std::string text;
        const std::string_view raw = xml.substr(at, end - at);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (!decode) {
                text = raw;
                break;
            }
            static constexpr std::pair<std::string_view, char> kEntities[] = {
                {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}};
            bool decoded = false;
            for (const auto& [entity, c] : kEntities) {
                if (raw.substr(i).starts_with(entity)) {
                    text += c;
                    // The loop's own ++i supplies the last step. As decoded text is not scanned
                    // again, "&amp;lt;" gives "&lt;" and not "<".
                    i += entity.size() - 1;
                    decoded = true;
                    break;
                }
            }
            if (!decoded) text += raw[i];
        }
        found.push_back(std::move(text));
        at = end + close.size();
    }
    return found;
}

// The first such element's text. An empty element gives an empty string, while a missing one gives
// nothing.
std::optional<std::string> xml_text(std::string_view xml, std::string_view name) {
    auto texts = xml_texts(xml, name);
    if (texts.empty()) return std::nullopt;
    return std::move(texts.front());
}

// Lower-case hex, the form in which S3 usually gives a part's ETag; put_part() compares the two as
// text.
std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

}  // namespace

std::string S3Client::put(const std::string& key, std::string_view body, const S3Write& how) {
    Upload upload{body};
    const Answer a = send({"PUT",
                           object_url(key),
                           key,
                           write_headers(how),
                           &upload,
                           static_cast<std::int64_t>(body.size()),
                           {},
                           sha256_hex(body)},
                          credentials_, location_.region);
    if (a.status != 200) refuse("PUT", key, a);
    return unquoted(a.headers.get("ETag").value_or(""));
}

std::string S3Client::put_file(const std::string& key, const fs::path& file, const S3Write& how,
                               const S3PartedUpload& parts) {
    platform::File in = platform::File::open(file);
    const std::int64_t size = in.status().size;
    // A file of exactly the threshold size already goes in parts; a part size of 0 turns them off.
    // The smaller ones go as a single PUT, which honours the conditions in `how`.
    if (size >= parts.threshold && parts.part_size > 0) {
        return put_in_parts(key, file, size, how, parts);
    }
    // sha256_file() reads the whole file before send() reads it again, so the file must stay
    // unchanged in between, or the body no longer matches its signed digest.
    Upload upload{{}, &in, 0};
    const Answer a = send(
        {"PUT", object_url(key), key, write_headers(how), &upload, size, {}, sha256_file(file)},
        credentials_, location_.region);
    if (a.status != 200) refuse("PUT", key, a);
    return unquoted(a.headers.get("ETag").value_or(""));
}

namespace {

// One multipart upload of a file: found again or begun, its parts sent (or kept), completed.
class PartedUpload {
  public:
    // `request` must throw on a refusal, since the methods here read the answers without looking
    // at their status.
    PartedUpload(std::string key, std::string object_url, std::string bucket_url,
                 std::function<Answer(const Request&)> request)
        : key_(std::move(key)),
          base_(std::move(object_url)),
          bucket_url_(std::move(bucket_url)),
          request_(std::move(request)) {}

    // An upload of this key that an earlier publish began and did not finish, and the parts it
    // holds; else a new one.
    void find_or_begin(const S3Write& how) {
        // The query's parameters stand in sorted order, as SigV4 signs them, and "uploads" keeps
        // its "=" although it has no value.
        const Answer listed = get(bucket_url_ + "?prefix=" + encode_key(key_, false) + "&uploads=");
        const auto keys = xml_texts(listed.body, "Key");
        const auto ids = xml_texts(listed.body, "UploadId");
        for (std::size_t i = 0; i < keys.size() && i < ids.size(); ++i) {
            // The prefix also matches longer keys: "a/b" lists "a/bc" too, so the key is compared
            // in full. With several uploads of the same key, the last one listed is taken.
            if (keys[i] == key_) id_ = ids[i];
        }
        if (!id_.empty()) {
            // An upload that is taken up again keeps the headers it was begun with; `how` is used
            // only for a new one.
            list_parts();
            return;
        }
        std::vector<std::string> headers = write_headers(how);
        // Conditions apply to single writes; the parts' completion takes none.
        std::erase_if(headers, [](const std::string& h) { return h.starts_with("If-"); });
        const Answer begun =
            request_({"POST", base_ + "?uploads=", key_, headers, nullptr, 0, {}, sha256_hex("")});
        id_ = xml_text(begun.body, "UploadId").value_or("");
        if (id_.empty()) throw S3Error("POST " + key_ + ": no upload id in the answer", 200);
    }

    // Part `number`'s ETag: the one in the store when its bytes match, else that of the part
    // sent now. `kept` says which.
    std::string put_part(int number, std::string_view bytes, bool& kept) {
        // Runs on several threads at once without a lock: it only reads `done_` and `id_`, which
        // find_or_begin() settled before the threads start.
        const auto earlier = done_.find(number);
        // A part stored under this number is reused only if its ETag is the MD5 of the present
        // bytes. A changed file, other part boundaries or an ETag of another kind just mean that
        // the part is sent again.
        kept = earlier != done_.end() && earlier->second == md5_hex(bytes);
        if (kept) return earlier->second;
        Upload upload{bytes};
        const Answer a = request_({"PUT",
                                   base_ + "?partNumber=" + std::to_string(number) +
                                       "&uploadId=" + encode_key(id_, false),
                                   key_,
                                   {"Content-Type: application/octet-stream"},
                                   &upload,
                                   static_cast<std::int64_t>(bytes.size()),
                                   {},
                                   sha256_hex(bytes)});
        return unquoted(a.headers.get("ETag").value_or(""));
    }

    // `etags` must be in part order and without gaps: entry 0 is named as part 1. The quotes
    // removed on the way in are put back here.
    std::string complete(const std::vector<std::string>& etags) {
        std::string body = "<CompleteMultipartUpload>";
        for (std::size_t i = 0; i < etags.size(); ++i) {
            body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>\"" +
                    etags[i] + "\"</ETag></Part>";
        }
        body += "</CompleteMultipartUpload>";
        // The answer's status is 200 even when an error stands in the body, so the refusal below
        // is given 500 in its place.
        const Answer a = request_({"POST",
                                   base_ + "?uploadId=" + encode_key(id_, false),
                                   key_,
                                   {"Content-Type: application/xml"},
                                   nullptr,
                                   0,
                                   body,
                                   sha256_hex(body)});
        // A completion can fail inside a 200 answer.
        if (xml_text(a.body, "Code")) refuse("POST", key_, Answer{500, a.headers, a.body});
        return unquoted(xml_text(a.body, "ETag").value_or(""));
    }

  private:
    Answer get(const std::string& url) {
        return request_({"GET", url, key_, {}, nullptr, 0, {}, sha256_hex("")});
    }

    void list_parts() {
        // The marker names the last part already seen, so "0" begins with part 1. With 1500 stored
        // parts in pages of 1000, the second request carries 1000 and brings the rest.
        std::string marker = "0";
        for (;;) {
            const Answer listed = get(base_ + "?part-number-marker=" + marker +
                                      "&uploadId=" + encode_key(id_, false));
            const auto numbers = xml_texts(listed.body, "PartNumber");
            const auto etags = xml_texts(listed.body, "ETag");
            for (std::size_t i = 0; i < numbers.size() && i < etags.size(); ++i) {
                done_[std::stoi(numbers[i])] = unquoted(etags[i]);
            }
            if (xml_text(listed.body, "IsTruncated").value_or("false") != "true") break;
            const auto next = xml_text(listed.body, "NextPartNumberMarker");
            // A missing or unchanged marker ends the loop, which would otherwise ask for the same
            // page forever.
            if (!next || *next == marker) break;
            marker = *next;
        }
    }

    // The key as given, for comparison and messages; `base_` holds it encoded within the object's
    // URL.
    std::string key_;
    std::string base_;
    std::string bucket_url_;
    std::function<Answer(const Request&)> request_;
    std::string id_;
    std::map<int, std::string> done_;  // part number to its ETag, unquoted
};

}  // namespace

std::string S3Client::put_in_parts(const std::string& key, const fs::path& file, std::int64_t size,
                                   const S3Write& how, const S3PartedUpload& parts) {
    PartedUpload upload(key, object_url(key), location_.endpoint + "/" + location_.bucket,
                        [&](const Request& r) {
                            // Called from all the worker threads; each call makes its own libcurl
                            // handle in send() and shares only the credentials and location, which
                            // it reads.
                            Answer a = send(r, credentials_, location_.region);
                            if (a.status != 200) refuse(r.method, key, a);
                            return a;
                        });
    // If anything below throws, the upload is not aborted: the parts already stored remain, and a
    // later call for the same key can find them here and keep those that match.
    upload.find_or_begin(how);
    // S3 takes parts of 5 MiB at least (the last excepted), and 10,000 of them at most.
    const std::int64_t part_size =
        std::max({parts.part_size, std::int64_t{5} << 20, (size + 9999) / 10000});
    // Rounded up so that a shorter last part is counted: 12 MiB in parts of 5 MiB gives 3, the
    // last of 2 MiB. For 100 GiB the count limit raises the part size to 10,737,419 bytes, which
    // makes exactly 10,000 parts.
    const int count = static_cast<int>((size + part_size - 1) / part_size);
    // Sized before the threads start. Each thread writes only the entries of the parts it took, so
    // the vector needs no lock.
    std::vector<std::string> etags(static_cast<std::size_t>(count));
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    std::mutex reporting;
    run_on_threads(
        std::clamp(parts.parallel, 1, count),
        [&] {
            // Each thread has its own file handle and buffer, so memory use grows to about the
            // part size times the number of threads.
            platform::File in = platform::File::open(file);
            std::string bytes;
            // The atomic increment hands each part to one thread. `stop` is looked at only between
            // parts, so one that is being sent still runs to its end.
            for (int index = next++; index < count && !stop; index = next++) {
                // May be called from several threads at the same time, unlike `on_part` below,
                // which the lock lets in one at a time.
                if (parts.cancelled && parts.cancelled()) {
                    throw S3Error("The upload of " + key + " was stopped", 0);
                }
                const std::int64_t offset = index * part_size;
                bytes.resize(static_cast<std::size_t>(std::min(part_size, size - offset)));
                // A read may bring fewer bytes than asked for, so it repeats until the part is
                // full. Getting none before that means the file became shorter than the size
                // measured at the start.
                for (std::size_t got = 0; got < bytes.size();) {
                    const std::size_t n = in.read_at(bytes.data() + got, bytes.size() - got,
                                                     offset + static_cast<std::int64_t>(got));
                    if (n == 0) throw S3Error("Could not read " + file.string(), 0);
                    got += n;
                }
                bool kept = false;
                etags[static_cast<std::size_t>(index)] = upload.put_part(index + 1, bytes, kept);
                if (parts.on_part) {
                    const std::lock_guard lock(reporting);
                    parts.on_part(index + 1, kept);
                }
            }
        },
        [&] { stop = true; });
    return upload.complete(etags);
}

std::optional<S3Object> S3Client::head(const std::string& key) {
    const Answer a = send({"HEAD", object_url(key), key, {}, nullptr, 0, {}, sha256_hex("")},
                          credentials_, location_.region);
    // A missing object is an ordinary result here, whereas get() and get_file() throw for it.
    if (a.status == 404) return std::nullopt;
    if (a.status != 200) refuse("HEAD", key, a);
    S3Object object;
    object.size = std::stoll(a.headers.get("Content-Length").value_or("0"));
    object.etag = unquoted(a.headers.get("ETag").value_or(""));
    object.content_type = a.headers.get("Content-Type");
    object.cache_control = a.headers.get("Cache-Control");
    // Empty when the object was written without a digest in S3Write::sha256.
    object.sha256 = a.headers.get("x-amz-meta-sha256");
    return object;
}

// Holds the whole object in memory; get_file() is the way for large ones.
std::string S3Client::get(const std::string& key) {
    Answer a = send({"GET", object_url(key), key, {}, nullptr, 0, {}, sha256_hex("")}, credentials_,
                    location_.region);
    if (a.status != 200) refuse("GET", key, a);
    return std::move(a.body);
}

std::int64_t S3Client::get_file(const std::string& key, const fs::path& file) {
    // The body goes to the file as it comes; an error answer's few bytes are kept apart.
    struct Sink {
        platform::File out;
        std::int64_t written = 0;
        std::string error_body = {};
    };
    // The file is created or emptied before the request is made, so after an exception it may be
    // empty or hold only the beginning of the object.
    Sink sink{platform::File::open(file, {.access = platform::FileAccess::write,
                                          .create = true,
                                          .truncate = true,
                                          .permissions = 0644})};
    Request r{"GET", object_url(key), key, {}, nullptr, 0, {}, sha256_hex("")};
    r.sink = [&sink](std::string_view bytes, long status) {
        if (status != 200) {
            sink.error_body.append(bytes);
            return;
        }
        // `written` is both the offset of the next block and the size returned at the end.
        sink.out.write_at(bytes.data(), bytes.size(), sink.written);
        sink.written += static_cast<std::int64_t>(bytes.size());
    };
    Answer a = send(r, credentials_, location_.region);
    if (a.status != 200) {
        // With a sink set, send() leaves the answer's body empty; refuse() needs the text kept
        // aside to find the <Code>.
        a.body = sink.error_body;
        refuse("GET", key, a);
    }
    return sink.written;
}

void S3Client::remove(const std::string& key) {
    const Answer a = send({"DELETE", object_url(key), key, {}, nullptr, 0, {}, sha256_hex("")},
                          credentials_, location_.region);
    // Removing an object that does not exist counts as done, so a removal can be repeated.
    if (a.status != 204 && a.status != 200 && a.status != 404) refuse("DELETE", key, a);
}

std::vector<S3Listed> S3Client::list(const std::string& prefix) {
    std::vector<S3Listed> listed;
    std::string token;
    for (;;) {
        // SigV4 wants the query's parameters sorted and encoded as they are signed.
        const std::string url =
            location_.endpoint + "/" + location_.bucket + "?" +
            (token.empty() ? "" : "continuation-token=" + encode_key(token, false) + "&") +
            "list-type=2&prefix=" + encode_key(prefix, false);
        const Answer a =
            send({"GET", url, "the listing of " + prefix, {}, nullptr, 0, {}, sha256_hex("")},
                 credentials_, location_.region);
        if (a.status != 200) refuse("GET", "the listing of " + prefix, a);
        // Taken undecoded because each entry is parsed again below. Decoding at both levels would
        // turn a key's "&amp;lt;" into "<" instead of "&lt;".
        for (const std::string& entry : xml_texts(a.body, "Contents", false)) {
            S3Listed object;
            object.key = xml_text(entry, "Key").value_or("");
            object.size = std::stoll(xml_text(entry, "Size").value_or("0"));
            object.etag = unquoted(xml_text(entry, "ETag").value_or(""));
            // A time that is missing or can't be read becomes 0 and does not fail the listing.
            object.modified =
                parse_utc_time(xml_text(entry, "LastModified").value_or("")).value_or(0);
            listed.push_back(std::move(object));
        }
        if (xml_text(a.body, "IsTruncated").value_or("false") != "true") break;
        token = xml_text(a.body, "NextContinuationToken").value_or("");
        // Without a token the next request would start again at the first page and the loop would
        // not end.
        if (token.empty()) break;
    }
    return listed;
}

}  // namespace kestrane
