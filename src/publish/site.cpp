/*
 * Gives publishing commands one interface to a site kept in a local folder or in an S3 bucket. A
 * folder is changed in place, so its commit has nothing to do. A bucket is worked on through a
 * temporary copy that is filled with documents when the site is opened, takes larger content on
 * request, and is written back by commit. Commit compares the copy with the digests noted at
 * reading and places what differs in a fixed order, content first and live files last, so that a
 * file is there before anything names it. Conditional writes keep two publishers from replacing
 * each other's work.
 */
#include "publish/site.h"

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/parallel.h"
#include "base/sha256.h"
#include "launcher_update/semver.h"
#include "net/s3_client.h"
#include "net/site_layout.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "publish/publish_error.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// Whole seconds, rounded down from nanoseconds; 0 when the file's status cannot be read.
std::time_t modified_time(const fs::path& path) {
    std::error_code error;
    const auto status = platform::status_of(path, false, error);
    return status ? static_cast<std::time_t>(status->modified_ns / 1000000000) : 0;
}

// The folder is itself the site: what a command writes there counts at once, and fetch only has to
// say whether the file exists.
class FolderSite final : public Site {
  public:
    explicit FolderSite(fs::path folder) : folder_(std::move(folder)) {}

    const fs::path& folder() const override { return folder_; }
    std::string name() const override { return "the site folder " + folder_.string(); }
    bool fetch(const std::string& relative) override {
        std::error_code error;
        return fs::is_regular_file(site::file(folder_, relative), error);
    }
    std::vector<std::string> commit() override { return {}; }

    std::vector<StoredObject> list(const std::string& prefix) override {
        std::vector<StoredObject> found;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(folder_, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            const std::string relative = it->path().lexically_relative(folder_).generic_string();
            // The publisher's own lock and staging folders are not the site's.
            if (it.depth() == 0 && relative.starts_with(".")) {
                // Without this the walk would go into the folder, where the files have depth 1 and
                // would pass the test above.
                if (it->is_directory()) it.disable_recursion_pending();
                continue;
            }
            // The prefix is compared as text, not by folder: "releases/de" would match everything
            // under releases/dev/.
            if (!it->is_regular_file() || !relative.starts_with(prefix)) continue;
            found.push_back(
                {relative, static_cast<std::int64_t>(it->file_size()), modified_time(it->path())});
        }
        // Directory walks come in no set order; sorting makes the listing repeatable.
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return a.relative < b.relative; });
        return found;
    }

    // A file that is already gone is no error. Removing the last file of releases/dev/1.0.0 also
    // removes 1.0.0, then dev if that is now empty, and stops at the first folder that still holds
    // something.
    void remove(const std::string& relative) override {
        fs::path path = site::file(folder_, relative);
        std::error_code error;
        fs::remove(path, error);
        // Folders left empty go too, up to the site's own.
        for (path = path.parent_path(); path != folder_ && fs::is_empty(path, error);
             path = path.parent_path()) {
            if (error || !fs::remove(path, error)) break;
        }
    }

  private:
    fs::path folder_;
};

// Goes by suffix, except for the tracker whitelist, which is matched by its whole path. Anything
// unknown is sent as plain bytes.
std::string content_type_of(const std::string& relative) {
    if (relative.ends_with(".json") || relative.ends_with(".sig")) return "application/json";
    if (relative.ends_with(".torrent")) return "application/x-bittorrent";
    if (relative.ends_with(".zst")) return "application/zstd";
    if (relative == site::tracker_whitelist()) return "text/plain";
    return "application/octet-stream";
}

// Three records tie the working copy to the bucket: what was listed, which documents were read and
// in what state, and which files were only fetched. Commit works out what to send from the last
// two, so every download must be entered in one of them.
class BucketSite final : public Site {
  public:
    BucketSite(S3Client client, std::string name, std::string prefix, const SiteOptions& options)
        : client_(std::move(client)),
          name_(std::move(name)),
          prefix_(std::move(prefix)),
          options_(options),
          working_(platform::TempFolder::create(platform::temp_dir(), "kestrane-bucket-")) {
        // Runs in the body because it needs the client, the prefix and the temporary folder
        // already set up. If it throws, the site is not opened.
        pull();
    }

    const fs::path& folder() const override { return working_.path(); }
    std::string name() const override { return name_; }

    bool fetch(const std::string& relative) override {
        const fs::path path = site::file(folder(), relative);
        std::error_code error;
        if (fs::is_regular_file(path, error)) return true;
        // Answered from the listing made at opening, so asking for a name the bucket did not hold
        // costs no request.
        if (!stored_.contains(relative)) return false;
        fs::create_directories(path.parent_path());
        try {
            client_.get_file(prefix_ + relative, path);
        } catch (const S3Error& failure) {
            // A partial download must not stay: the next fetch would find a regular file and
            // report it as present.
            fs::remove(path, error);
            throw PublishError(std::string("Could not read ") + relative + " from " + name_ + ": " +
                               failure.what());
        }
        // Entered only after a complete download. Commit passes over these names, so a change made
        // to a fetched file in the working copy is not sent.
        fetched_.insert(relative);
        return true;
    }

    std::vector<std::string> commit() override;

    // Asks the bucket again instead of using the listing from opening. The prefix is cut off, so
    // names look the same as a folder site's.
    std::vector<StoredObject> list(const std::string& prefix) override {
        std::vector<StoredObject> found;
        for (const S3Listed& object : listed(prefix)) {
            found.push_back({object.key.substr(prefix_.size()), object.size, object.modified});
        }
        return found;
    }

    // Takes effect in the bucket at once, without waiting for commit, and leaves the working copy
    // alone.
    void remove(const std::string& relative) override { client_.remove(prefix_ + relative); }

  private:
    // The ETag makes a later replacement conditional; the digest tells commit whether the local
    // file was changed at all.
    struct Pulled {
        std::string etag;
        std::string sha256;
    };

    std::vector<S3Listed> listed(const std::string& prefix) {
        try {
            return client_.list(prefix_ + prefix);
        } catch (const S3Error& failure) {
            throw PublishError("Could not list " + name_ + ": " + failure.what());
        }
    }

    // The documents come into the working copy with the ETag each had; content stays in the
    // bucket until a command asks for it. So do the manifests of a release no root manifest
    // names, as current or upcoming (a publish stopped before its end): the next publish of it
    // writes them again, and finds its files in place.
    void pull() {
        // One listing is gone through twice: the first pass reads the live files to learn which
        // releases they name, and the second uses that to choose among the platform manifests.
        const std::vector<S3Listed> objects = listed("");
        std::map<std::string, std::string> live;  // channel: its root manifest's release
        std::set<std::string> upcoming;           // "{channel}/{version}" named as upcoming
        for (const S3Listed& object : objects) {
            const std::string relative = object.key.substr(prefix_.size());
            // Every key is noted, including content that is not downloaded, since fetch looks
            // here.
            stored_.insert(relative);
            if (site::place_of(relative) != site::Place::live) continue;
            const std::string text = pull_document(object, relative);
            for (const std::string channel : {"dev", "prod"}) {
                if (relative != site::root_manifest(channel)) continue;
                const auto json = parse_outside_json_or_discarded(text);
                // A root that is not a JSON object leaves its channel without a live release, so
                // all of that channel's platform manifests stay in the bucket.
                if (!json.is_object()) continue;
                if (json.contains("releaseVersion") && json["releaseVersion"].is_string()) {
                    live[channel] = json["releaseVersion"].get<std::string>();
                }
                if (json.contains("upcoming") && json["upcoming"].is_object() &&
                    json["upcoming"].contains("releaseVersion") &&
                    json["upcoming"]["releaseVersion"].is_string()) {
                    upcoming.insert(channel + "/" +
                                    json["upcoming"]["releaseVersion"].get<std::string>());
                }
            }
        }
        for (const S3Listed& object : objects) {
            const std::string relative = object.key.substr(prefix_.size());
            const site::Place place = site::place_of(relative);
            if (place == site::Place::content || place == site::Place::live) continue;
            if (place == site::Place::platform_manifest) {
                // "releases/{channel}/{version}/{name}"
                const auto first = relative.find('/', 9);
                // "releases/" is 9 characters long. In releases/dev/1.2.0/linux.json the next
                // slash is at 12, so the channel is the 3 characters from 9, and the version the 5
                // from 13 up to the slash at 18.
                const std::string channel = relative.substr(9, first - 9);
                const std::string version =
                    relative.substr(first + 1, relative.find('/', first + 1) - first - 1);
                const auto named = live.find(channel);
                // With 1.1.0 live, the manifests of 1.0.0 and 1.1.0 are read, and those of 1.2.0
                // only if it is the upcoming release.
                const bool never_named =
                    named == live.end() || is_newer_version(version, named->second);
                if (never_named && !upcoming.contains(channel + "/" + version)) continue;
            }
            pull_document(object, relative);
        }
    }

    // Reads one document into the working copy and returns its bytes, so that pull can parse a
    // root manifest without reading the file back.
    std::string pull_document(const S3Listed& object, const std::string& relative) {
        const fs::path path = site::file(folder(), relative);
        fs::create_directories(path.parent_path());
        std::string bytes;
        try {
            bytes = client_.get(object.key);
        } catch (const S3Error& failure) {
            throw PublishError(std::string("Could not read ") + relative + " from " + name_ + ": " +
                               failure.what());
        }
        write_file_atomically(path, bytes);
        // A document missing from this record would later be written as a new one, on condition
        // that nothing is there.
        pulled_[relative] = {object.etag, sha256_hex(bytes)};
        return bytes;
    }

    void put_content(const std::string& relative, std::int64_t& sent, std::size_t& in_place);
    void put_document(const std::string& relative);

    S3Client client_;
    std::string name_;
    std::string prefix_;  // "" or "prefix/"
    SiteOptions options_;
    platform::TempFolder working_;
    // Names relative to the site, as listed at opening; later writes and removals do not change
    // it.
    std::set<std::string> stored_;
    // Documents by relative name, with the state last read from the bucket or written to it by
    // this command.
    std::map<std::string, Pulled> pulled_;
    std::set<std::string> fetched_;
};

[[noreturn]] void refuse_other_bytes(const std::string& relative) {
    throw PublishError(relative +
                       " is in the bucket with other bytes: another publish of this version is "
                       "under way, or one was stopped with other files. Publish under a new "
                       "version.");
}

// A written-once object: one already there with the same bytes is what a stopped publish left
// (kept); one with other bytes is refused, never replaced; a new one is written only where
// nothing is, then asked after.
void BucketSite::put_content(const std::string& relative, std::int64_t& sent,
                             std::size_t& in_place) {
    const fs::path path = site::file(folder(), relative);
    const std::string key = prefix_ + relative;
    const std::string digest = sha256_file(path);
    const auto size = static_cast<std::int64_t>(fs::file_size(path));
    // An absent object never matches. Size and SHA-256 must both agree.
    const auto same = [&](const std::optional<S3Object>& object) {
        return object && object->size == size && object->sha256 == digest;
    };
    try {
        // Looking first saves sending a large file that is already there. It does not settle the
        // matter, since another publisher can write between this request and the upload.
        if (const auto there = client_.head(key)) {
            if (!same(there)) refuse_other_bytes(relative);
            ++in_place;
            return;
        }
        S3Write how;
        how.content_type = content_type_of(relative);
        how.cache_control = cache_control_of(relative, options_.document_cache_seconds);
        // Closes that gap: the bucket itself refuses the write if an object has appeared in the
        // meantime, which ends in the precondition handler below.
        how.condition = S3Write::Condition::absent;
        how.sha256 = digest;
        S3PartedUpload parts;
        parts.parallel = options_.parallel_uploads;
        try {
            client_.put_file(key, path, how, parts);
        } catch (const S3PreconditionFailed&) {
            // Another publish of the same bytes came first: as good as this one's.
            if (!same(client_.head(key))) refuse_other_bytes(relative);
        }
        // Asked on both paths, after an upload of its own and after losing the race to an equal
        // one; only a matching object lets the publish go on to files that name this one.
        if (!same(client_.head(key))) {
            throw PublishError("The bucket does not hold " + relative + " as it was sent");
        }
        sent += size;
    } catch (const S3Error& failure) {
        throw PublishError("Could not put " + relative + " into " + name_ + ": " + failure.what());
    }
}

// A document replaces only what this command read: another publish that wrote it meanwhile
// makes this one stop before anything that names its release.
void BucketSite::put_document(const std::string& relative) {
    // Held in memory so that the digest and the body sent come from the same bytes.
    const std::string bytes = read_file(site::file(folder(), relative)).value_or("");
    S3Write how;
    how.content_type = content_type_of(relative);
    how.cache_control = cache_control_of(relative, options_.document_cache_seconds);
    how.sha256 = sha256_hex(bytes);
    const auto read = pulled_.find(relative);
    // A document this command never read must not exist yet; one it did read must still have the
    // ETag seen then. In both cases a change by someone else makes the write fail instead of being
    // lost.
    how.condition =
        read == pulled_.end() ? S3Write::Condition::absent : S3Write::Condition::matches;
    if (read != pulled_.end()) how.etag = read->second.etag;
    try {
        const std::string etag = client_.put(prefix_ + relative, bytes, how);
        // Keeps the record current, so a second commit skips this document if unchanged and
        // otherwise replaces the version just written.
        pulled_[relative] = {etag, how.sha256};
    } catch (const S3PreconditionFailed&) {
        throw PublishError("Another publish changed " + relative + " in " + name_ +
                           " while this one ran, so this one stopped before replacing it: what "
                           "that one published stays. Run this one again to go on from there.");
    } catch (const S3Error& failure) {
        throw PublishError("Could not put " + relative + " into " + name_ + ": " + failure.what());
    }
}

std::vector<std::string> BucketSite::commit() {
    std::map<site::Place, std::vector<std::string>> written;
    for (auto it = fs::recursive_directory_iterator(folder());
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(folder()).generic_string();
        if (it.depth() == 0 && relative.starts_with(".")) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // Fetched files came from the bucket unchanged and go no further.
        if (!it->is_regular_file() || fetched_.contains(relative)) continue;
        const auto read = pulled_.find(relative);
        // An unchanged document is not written again, so it cannot clash with another publisher's
        // change to it.
        if (read != pulled_.end() && read->second.sha256 == sha256_file(it->path())) continue;
        written[site::place_of(relative)].push_back(relative);
    }

    // Content a few files at a time (each large one in parts at once as well).
    std::int64_t sent = 0;
    std::size_t in_place = 0, put = 0;
    // The callback runs before each of the five places, even one with no files to send.
    const auto begin = [&](site::Place place) {
        if (options_.before_placing) options_.before_placing(place);
    };
    // All content is in the bucket before the first platform manifest is sent. The mutex and the
    // index belong to one round, so run_on_threads must not return while a worker still uses them.
    for (const site::Place place : {site::Place::content, site::Place::platform_manifest}) {
        begin(place);
        const std::vector<std::string>& files = written[place];
        std::mutex guard;
        std::size_t next = 0;
        auto work = [&] {
            for (;;) {
                std::string relative;
                {
                    // Held only to take the next index; holding it during the upload would let one
                    // file through at a time.
                    const std::lock_guard lock(guard);
                    if (next >= files.size()) return;
                    relative = files[next++];
                }
                std::int64_t bytes = 0;
                // put_content sets this to 1 if the object was already there, so each file adds
                // either to `in_place` or to `put`.
                std::size_t kept = 0;
                put_content(relative, bytes, kept);
                const std::lock_guard lock(guard);
                sent += bytes;
                in_place += kept;
                put += 1 - kept;
            }
        };
        // No more threads than files: with a limit of 8, 3 files get 3 threads and 20 get 8. No
        // files still gives one, which finds nothing and returns. The inner max keeps the upper
        // bound from falling below the lower one, which clamp does not allow.
        const int count = std::clamp<int>(static_cast<int>(files.size()), 1,
                                          std::max(options_.parallel_uploads, 1));
        // The last argument moves the index to the end, so workers find nothing more to take and
        // stop after the file they are on.
        run_on_threads(count, work, [&] {
            const std::lock_guard lock(guard);
            next = files.size();
        });
    }
    for (const site::Place place :
         {site::Place::document, site::Place::signature, site::Place::live}) {
        begin(place);
        // One at a time and in order: a failed write throws, so nothing after it is placed, and
        // the live files come last of all.
        for (const std::string& relative : written[place]) {
            put_document(relative);
            ++put;
        }
    }
    // The size is rounded down, so less than 1 MiB shows as 0, and it counts content only, not
    // documents.
    return {name_ + ": " + std::to_string(put) + (put == 1 ? " object" : " objects") + " put (" +
            std::to_string(sent / (1024 * 1024)) + " MiB), " + std::to_string(in_place) +
            " already in place"};
}

}  // namespace

// 31536000 seconds are 365 days, used only for paths whose bytes stay the same. Everything else
// gets the given time, with a negative value taken as 0.
std::string cache_control_of(const std::string& relative, int document_cache_seconds) {
    if (site::never_changes(relative)) return "public, max-age=31536000, immutable";
    return "public, max-age=" + std::to_string(std::max(document_cache_seconds, 0));
}

bool is_bucket_site(const std::string& site) {
    return site.starts_with("s3://");
}

std::unique_ptr<Site> open_site(const SiteOptions& options) {
    if (!is_bucket_site(options.site)) return std::make_unique<FolderSite>(options.site);
    // Group 1 is the bucket name, 3 to 63 characters long; group 3 is the prefix without its outer
    // slashes. One slash at the end is accepted.
    static const std::regex kBucketSite(
        "^s3://([a-z0-9][a-z0-9.-]{1,61}[a-z0-9])(/([A-Za-z0-9._~-]+(/[A-Za-z0-9._~-]+)*))?/?$");
    std::smatch parts;
    if (!std::regex_match(options.site, parts, kBucketSite) ||
        options.site.find("/../") != std::string::npos ||
        options.site.find("/./") != std::string::npos) {
        throw PublishError("An S3 site is s3://BUCKET or s3://BUCKET/PREFIX, not " + options.site);
    }
    if (!options.s3_endpoint || options.s3_endpoint->empty()) {
        throw PublishError("An S3 site needs --s3-endpoint http(s)://HOST[:PORT]");
    }
    if (!options.s3_endpoint->starts_with("https://") &&
        !options.s3_endpoint->starts_with("http://")) {
        throw PublishError("--s3-endpoint is an http(s):// address, not " + *options.s3_endpoint);
    }
    // Credentials are read from the environment rather than from the options, and a failure there
    // is reported as a PublishError like the others.
    S3Credentials credentials;
    try {
        credentials = S3Credentials::from_environment();
    } catch (const S3Error& missing) {
        throw PublishError(missing.what());
    }
    const std::string bucket = parts[1];
    const std::string prefix = parts[3].matched ? parts[3].str() + "/" : "";
    return std::make_unique<BucketSite>(S3Client({*options.s3_endpoint, bucket}, credentials),
                                        "s3://" + bucket + "/" + prefix, prefix, options);
}

}  // namespace kestrane
