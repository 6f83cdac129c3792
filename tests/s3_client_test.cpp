// The S3 client against a real single-node Ceph cluster and its gateway on loopback
// (scripts/object_store.sh).
#include "net/s3_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "net/http_client.h"
#include "support/local_servers.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The cluster of this process, started at its first use and stopped with the process.
testing::ObjectStore& store() {
    // C++ builds a function-local static on the first call and destroys it at exit. The tests here
    // share that one cluster and the objects in it, so each needs keys of its own.
    static testing::ObjectStore cluster;
    return cluster;
}

// The random part is drawn anew at each call, so two calls with the same name give two keys. A
// test that touches an object again has to keep the string.
std::string key(const std::string& name) {
    return "s3-client-test/" + testing::random_suffix() + "/" + name;
}

TEST(S3Client, WritesWithTypeAndLifetimeAndReadsBack) {
    S3Client s3 = store().client();
    // The space and the ü have to be percent-encoded in a URL, so this key exercises the request
    // path and object_url() as well as the storing.
    const std::string k = key("Content/a file ü.pak");
    S3Write how;
    how.cache_control = "public, max-age=31536000, immutable";
    const std::string etag = s3.put(k, "payload bytes", how);
    EXPECT_FALSE(etag.empty());
    const auto found = s3.head(k);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 13);
    EXPECT_EQ(found->etag, etag);
    EXPECT_EQ(found->content_type, "application/octet-stream");
    EXPECT_EQ(found->cache_control, "public, max-age=31536000, immutable");
    EXPECT_EQ(s3.get(k), "payload bytes");
    // Anyone reads it, under the address the client names.
    EXPECT_EQ(default_http_client().get(s3.object_url(k), HttpOptions{}).body, "payload bytes");

    // A file streamed from the disk, larger than one buffer.
    TempDir dir;
    // The length is odd (3 MiB and 17 bytes), so no even buffer size divides it and the last read
    // is a short one.
    const std::string content = testing::random_bytes(3 * 1024 * 1024 + 17, 9);
    testing::write_text(dir / "big.bin", content);
    const std::string big = key("big.bin");
    s3.put_file(big, dir / "big.bin");
    EXPECT_EQ(s3.head(big)->size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(s3.get(big), content);

    s3.remove(k);
    // A missing object is an empty result for head() but an exception for get().
    EXPECT_EQ(s3.head(k), std::nullopt);
    EXPECT_NO_THROW(s3.remove(k));  // gone already
    EXPECT_THROW(s3.get(k), S3Error);
}

TEST(S3Client, ConditionalWritesNeverReplaceWhatAnotherWriterPut) {
    S3Client s3 = store().client();
    const std::string k = key("latest/manifest.json");
    S3Write first;
    // With this condition a write succeeds while no object has the key. The first put meets that;
    // the second finds release 1 in place and throws.
    first.condition = S3Write::Condition::absent;
    const std::string read = s3.put(k, "release 1", first);
    EXPECT_THROW(s3.put(k, "release 0", first), S3PreconditionFailed);

    S3Write replace;
    replace.condition = S3Write::Condition::matches;
    replace.etag = read;
    const std::string second = s3.put(k, "release 2", replace);
    // A publisher that read release 1 and comes late must not put its release over release 2.
    try {
        // The options still carry the ETag of release 1, while the write above gave the object the
        // one in second. The mismatch has to surface as status 412 with the key in the message.
        s3.put(k, "release 1b", replace);
        ADD_FAILURE() << "a stale ETag replaced a newer object";
    } catch (const S3PreconditionFailed& refused) {
        EXPECT_EQ(refused.status(), 412);
        EXPECT_NE(std::string(refused.what()).find(k), std::string::npos) << refused.what();
    }
    EXPECT_EQ(s3.get(k), "release 2");
    EXPECT_EQ(s3.head(k)->etag, second);
}

TEST(S3Client, ListsByPrefix) {
    S3Client s3 = store().client();
    // The three writes and the list() need the same random prefix, hence the variable.
    // key("other") draws another prefix and must stay out of the result.
    const std::string folder = key("listing/");
    for (const char* name : {"b/two", "a/one", "c &<three>"}) s3.put(folder + name, name);
    s3.put(key("other"), "elsewhere");
    const auto listed = s3.list(folder);
    ASSERT_EQ(listed.size(), 3u);
    // The list comes in key order, not in the order of writing: b/two went in first but stands
    // second, after a/one.
    EXPECT_EQ(listed[0].key, folder + "a/one");
    EXPECT_EQ(listed[2].key, folder + "c &<three>");  // escaped in the XML, decoded here
    // Each body is the object's own name, so b/two has 5 bytes.
    EXPECT_EQ(listed[1].size, 5);
    EXPECT_NEAR(static_cast<double>(listed[0].modified), static_cast<double>(std::time(nullptr)),
                300.0);
    EXPECT_TRUE(s3.list(key("nothing-here/")).empty());
}

TEST(S3Client, APartedUploadStoppedHalfWayGoesOnFromItsParts) {
    S3Client s3 = store().client();
    TempDir dir;
    // At 5 MiB a part this splits into 5 MiB, 5 MiB and 321 bytes, which gives the count of 3
    // below.
    const std::string content = testing::random_bytes(10 * 1024 * 1024 + 321, 4);
    testing::write_text(dir / "large.pak", content);
    const std::string k = key("large.pak");
    S3Write how;
    // Far too short for a SHA-256 digest, so the check at the end shows that the value is stored
    // and returned as given, not computed from the file.
    how.sha256 = "ab12";
    how.cache_control = "public, max-age=31536000, immutable";
    S3PartedUpload parts;
    parts.threshold = 1024 * 1024;
    parts.part_size = 1024 * 1024;  // raised to S3's least, 5 MiB: three parts, one short
    parts.parallel = 2;
    int uploaded = 0;
    // Turns true once a part has been reported, so the upload stops with a part stored but the
    // object not completed.
    parts.cancelled = [&] { return uploaded >= 1; };
    parts.on_part = [&](int, bool kept) {
        EXPECT_FALSE(kept);
        ++uploaded;
    };
    EXPECT_THROW(s3.put_file(k, dir / "large.pak", how, parts), S3Error);
    EXPECT_EQ(s3.head(k), std::nullopt);  // nothing half-written is visible

    std::vector<int> kept;
    std::vector<int> sent;
    // The counter keeps its value from the first run, so the old callback would stop this one at
    // once.
    parts.cancelled = nullptr;
    parts.on_part = [&](int part, bool was_kept) { (was_kept ? kept : sent).push_back(part); };
    s3.put_file(k, dir / "large.pak", how, parts);
    // Each of the three parts is reported once, as kept or as sent. The split is not fixed: with
    // two uploads at a time a second part may have finished before the stop.
    EXPECT_EQ(kept.size() + sent.size(), 3u);
    EXPECT_GE(kept.size(), 1u);  // what the first upload sent stayed
    const auto found = s3.head(k);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(found->sha256, "ab12");
    EXPECT_EQ(found->cache_control, how.cache_control);
    EXPECT_EQ(s3.get(k), content);
}

TEST(S3Client, CredentialsComeFromTheEnvironmentOrAFileAndNeverShow) {
    TempDir dir;
    // The wrong pair stands first, under another heading, so a reader that ignored the sections
    // and took the first match would return it.
    testing::write_text(dir / "credentials",
                        "# a comment\n[other]\naws_access_key_id = wrong\n"
                        "aws_secret_access_key = wrong\n\n[default]\n"
                        "aws_access_key_id = AKEXAMPLE\naws_secret_access_key = s3cr3t-value\n");
    const auto found = S3Credentials::from_file(dir / "credentials");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->access_key, "AKEXAMPLE");
    EXPECT_EQ(found->secret_key, "s3cr3t-value");
    // An unknown profile gives no credentials; it does not fall back to [default].
    EXPECT_EQ(S3Credentials::from_file(dir / "credentials", "missing"), std::nullopt);
    {
        const testing::ScopedEnv access("AWS_ACCESS_KEY_ID", "AKENV");
        const testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "env-secret");
        EXPECT_EQ(S3Credentials::from_environment().secret_key, "env-secret");
    }
    {
        const testing::ScopedEnv access("AWS_ACCESS_KEY_ID", nullptr);
        const testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", nullptr);
        // With neither key variable set, the lookup goes on to the file named here.
        const testing::ScopedEnv file("AWS_SHARED_CREDENTIALS_FILE",
                                      (dir / "credentials").string().c_str());
        EXPECT_EQ(S3Credentials::from_environment().access_key, "AKEXAMPLE");
        // Declared later in the same block, so it overrides the variable above until the block
        // ends. With no keys and no file at that path the call throws instead of returning empty
        // credentials.
        const testing::ScopedEnv none("AWS_SHARED_CREDENTIALS_FILE",
                                      (dir / "absent").string().c_str());
        EXPECT_THROW(S3Credentials::from_environment(), S3Error);
    }

    // A refused signature says so without either key.
    S3Client wrong({store().endpoint(), store().bucket()}, {"AKEXAMPLE", "s3cr3t-value"});
    try {
        wrong.put(key("x"), "x");
        ADD_FAILURE() << "a wrong key was accepted";
    } catch (const S3Error& refused) {
        const std::string message = refused.what();
        EXPECT_EQ(refused.status(), 403) << message;
        // Searching for the start of the secret also catches a message that shows it cut short.
        EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
        EXPECT_EQ(message.find("AKEXAMPLE"), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace kestrane
