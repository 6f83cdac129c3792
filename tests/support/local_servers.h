#pragma once

// The project's own servers, started by its scripts for one test: the local distribution
// (nginx over HTTPS with opentracker, scripts/local_distribution.sh) and a single-node Ceph
// cluster with its S3 gateway (scripts/object_store.sh). Each stops with its object.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

#include "net/s3_client.h"
#include "support/temp_dir.h"

namespace kestrane::testing {

// 20000..29999, away from the ephemeral range the servers' own sockets use.
int free_port();

struct DistributionOptions {
    // CDN nodes in front of it, "PORT:SECONDS ..." (KESTRANE_DIST_CACHES).
    std::string caches;
    // "http://HOST:PORT/BUCKET[/PREFIX]": the server is a cache in front of that bucket
    // (KESTRANE_DIST_BUCKET).
    std::string bucket;
};

// Runs the distribution script until destroyed; its origin and CA come from its first lines.
class Distribution {
  public:
    Distribution(const std::filesystem::path& site, int port,
                 const DistributionOptions& options = {});
    ~Distribution();
    Distribution(const Distribution&) = delete;
    Distribution& operator=(const Distribution&) = delete;

    std::string origin;
    std::string ca;

  private:
    pid_t pid_ = -1;
};

// A cluster of its own, and the bucket and credentials the script made for it.
class ObjectStore {
  public:
    ObjectStore();
    ~ObjectStore();
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    const std::string& endpoint() const { return values_.at("KESTRANE_S3_ENDPOINT"); }
    const std::string& bucket() const { return values_.at("KESTRANE_S3_BUCKET"); }
    std::filesystem::path credentials_file() const { return values_.at("KESTRANE_S3_CREDENTIALS"); }
    S3Client client() const;

  private:
    TempDir dir_;
    std::string script_;
    std::map<std::string, std::string> values_;
};

}  // namespace kestrane::testing
