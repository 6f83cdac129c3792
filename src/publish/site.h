#pragma once

// Where a site lives: a folder that an HTTPS server serves, or a bucket of an object store
// behind a cache. Every command works on a folder; for a bucket it is a working copy of the
// bucket's documents, and commit() puts what the command wrote into the bucket in an order
// that no player sees half of: content, platform manifests, other documents, signatures, and
// the live documents last, each replaced only over what this command read. Stopped at any
// point, the bucket keeps serving the releases it served; the next command goes on from what
// is in place.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/site_layout.h"

namespace kestrane {

struct StoredObject {
    std::string relative;  // the path inside the site, with "/"
    std::int64_t size = 0;
    std::time_t modified = 0;
};

class Site {
  public:
    virtual ~Site() = default;

    // The folder commands read and write: the site itself, or the bucket's working copy.
    virtual const std::filesystem::path& folder() const = 0;
    // "the site folder /srv/site", "s3://bucket/prefix": for messages.
    virtual std::string name() const = 0;
    // Brings the object at `relative` into folder() when only the site holds it (a bucket's
    // content); false when the site has none.
    virtual bool fetch(const std::string& relative) = 0;
    // Puts what the command wrote in folder() into the site. Nothing for a folder.
    virtual std::vector<std::string> commit() = 0;
    // Every object under `prefix` ("" for all), with its size and time.
    virtual std::vector<StoredObject> list(const std::string& prefix) = 0;
    virtual void remove(const std::string& relative) = 0;
};

struct SiteOptions {
    std::string site;                        // a folder, or "s3://BUCKET[/PREFIX]"
    std::optional<std::string> s3_endpoint;  // "http(s)://host[:port]" of the S3 interface
    // How long caches may keep documents that change (manifests, signatures, trust roots,
    // news); what never changes is kept a year.
    int document_cache_seconds = 60;
    // How many files a bucket takes at once (and parts of one large file).
    int parallel_uploads = 4;
    // Runs before each kind of object goes into a bucket, in the order of site::Place (tests).
    std::function<void(site::Place)> before_placing;
};

bool is_bucket_site(const std::string& site);
// Refuses an S3 site without an endpoint or credentials (AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY, or a credentials file), naming neither key.
std::unique_ptr<Site> open_site(const SiteOptions& options);

// The Cache-Control a store keeps with the object at `relative`.
std::string cache_control_of(const std::string& relative, int document_cache_seconds);

}  // namespace kestrane
