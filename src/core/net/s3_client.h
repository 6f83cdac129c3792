#pragma once

// A small client of an S3 interface (Ceph's RADOS Gateway, or any other), for publishing into
// a bucket: objects written with their type, cache lifetime and a condition, read, asked after
// and removed. Requests are signed by libcurl's own SigV4 (CURLOPT_AWS_SIGV4). The secret key
// goes to libcurl alone: no message, log line or command line ever holds it.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

// A refused or failed S3 request. `status` is the HTTP status, 0 when no answer came.
class S3Error : public std::runtime_error {
  public:
    S3Error(const std::string& message, long status)
        : std::runtime_error(message), status_(status) {}
    long status() const { return status_; }

  private:
    long status_;
};

// A conditional write whose condition did not hold (HTTP 412): another writer came first.
class S3PreconditionFailed : public S3Error {
  public:
    using S3Error::S3Error;
};

struct S3Credentials {
    std::string access_key;
    std::string secret_key;

    // AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY when both are set; else the [default]
    // profile of the credentials file (AWS_SHARED_CREDENTIALS_FILE, or ~/.aws/credentials).
    // Throws S3Error when neither holds a key.
    static S3Credentials from_environment();
    // The [profile] section of an AWS credentials file; nothing when it has no key.
    static std::optional<S3Credentials> from_file(const std::filesystem::path& file,
                                                  const std::string& profile = "default");
};

// Where objects go: `endpoint` "http(s)://host[:port]", path-style bucket addresses.
struct S3Location {
    std::string endpoint;
    std::string bucket;
    std::string region = "us-east-1";
};

struct S3Object {
    std::int64_t size = 0;
    std::string etag;  // without quotes
    std::optional<std::string> content_type;
    std::optional<std::string> cache_control;
    std::optional<std::string> sha256;  // the digest the writer stored with it
};

// An object as a listing names it.
struct S3Listed {
    std::string key;
    std::int64_t size = 0;
    std::string etag;
    std::time_t modified = 0;
};

struct S3Write {
    std::string content_type = "application/octet-stream";
    std::string cache_control;  // empty: none stored
    enum class Condition { none, absent, matches };
    // absent: only when no object has the key (If-None-Match: *); matches: only over the
    // object whose ETag is `etag` (If-Match).
    Condition condition = Condition::none;
    std::string etag;
    // Stored with the object ("x-amz-meta-sha256") and returned by head(): the content's
    // digest, to check an object against a manifest without reading it.
    std::string sha256;
};

// How a large file goes up in parts. A stopped upload is taken up again by the next one of the
// same key: parts already in the store whose bytes match are kept.
struct S3PartedUpload {
    std::int64_t threshold = std::int64_t{64} << 20;  // smaller files go up in one request
    std::int64_t part_size = std::int64_t{16} << 20;
    int parallel = 4;
    // Polled between parts; true stops the upload with S3Error, leaving its parts for the next.
    std::function<bool()> cancelled;
    // Each part once it is in place; `kept`: it was there from an earlier upload.
    std::function<void(int part, bool kept)> on_part;
};

class S3Client {
  public:
    S3Client(S3Location location, S3Credentials credentials);

    // Writes the object; its ETag. Throws S3PreconditionFailed when the condition failed.
    std::string put(const std::string& key, std::string_view body, const S3Write& how = {});
    // A file of at least `parts.threshold` bytes goes up in parts (without the condition,
    // which S3 applies to single writes only).
    std::string put_file(const std::string& key, const std::filesystem::path& file,
                         const S3Write& how = {}, const S3PartedUpload& parts = {});
    // Nothing when no object has the key.
    std::optional<S3Object> head(const std::string& key);
    std::string get(const std::string& key);
    // Writes the object into `file` (created or truncated) as it arrives; its size.
    std::int64_t get_file(const std::string& key, const std::filesystem::path& file);
    // Removing what is not there is no failure.
    void remove(const std::string& key);
    // Every object whose key starts with `prefix`, in key order.
    std::vector<S3Listed> list(const std::string& prefix);

    // The object's address, its key percent-encoded by path segment.
    std::string object_url(const std::string& key) const;

  private:
    std::string put_in_parts(const std::string& key, const std::filesystem::path& file,
                             std::int64_t size, const S3Write& how, const S3PartedUpload& parts);

    S3Location location_;
    S3Credentials credentials_;
};

}  // namespace kestrane
