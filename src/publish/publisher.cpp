#include "publish/publisher.h"

#include <algorithm>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/sha256.h"
#include "base/text_util.h"
#include "launcher_update/semver.h"
#include "net/site_layout.h"
#include "net/url_util.h"
#include "p2p/torrent_maker.h"
#include "p2p/torrent_transport.h"
#include "patcher/binary_patch.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "publish/publish_checks.h"
#include "publish/schedule.h"

namespace kestrane {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Size, modification and change times: what changes when someone writes to a file. The change
// time cannot be set back by hand, as the modification time can.
struct Stamp {
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
};

// A file whose status cannot be read gives all zeros, so one that disappears while it is being
// published no longer equals its earlier stamp.
Stamp stamp_of(const fs::path& path) {
    std::error_code error;
    const auto status = platform::status_of(path, false, error);
    if (!status) return {};
    return {static_cast<std::uintmax_t>(status->size), status->modified_ns, status->changed_ns};
}

// The version a manifest on the site announces. The root manifest calls it releaseVersion and the
// launcher manifest version, so both keys are tried. A missing manifest, or one without such a
// string, gives nullopt, which require_newer takes to mean that nothing is published.
std::optional<std::string> published_version(const fs::path& manifest) {
    const auto text = read_file(manifest);
    if (!text) return std::nullopt;
    try {
        const auto json = nlohmann::json::parse(*text);
        for (const char* key : {"releaseVersion", "version"}) {
            if (json.contains(key) && json[key].is_string()) return json[key].get<std::string>();
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Demands a semantic version, and one above the published version when there is one; publishing
// the same version again is refused too. It must run under the site lock, since another publish
// may finish while this one waits. `what` starts the message, as in "Release 1.2.0 is not newer".
void require_newer(const std::string& version, const std::optional<std::string>& published,
                   const char* what) {
    try {
        parse_semver(version);
    } catch (const std::exception&) {
        throw PublishError(std::string(what) + " version is not a semantic version: " + version);
    }
    if (published && !is_newer_version(version, *published)) {
        throw PublishError(std::string(what) + " " + version + " is not newer than the published " +
                           *published);
    }
}

// A folder inside the site that disappears with whatever it holds unless kept.
class Staging {
  public:
    explicit Staging(const fs::path& site) : folder_(create(site)) {}
    const fs::path& path() const { return folder_.path(); }

  private:
    static platform::TempFolder create(const fs::path& site) {
        std::error_code error;
        fs::create_directories(site, error);
        try {
            // Made inside the site and not in the system's temporary folder, because fs::rename
            // cannot move things between file systems.
            if (!error) return platform::TempFolder::create(site, ".staging-");
        } catch (const FileSystemError&) {
        }
        // Reached both when the site folder could not be created and when the temporary folder
        // could not, so the two give one message.
        throw PublishError("Site folder is not writable: " + site.string());
    }
    platform::TempFolder folder_;
};

// Renames `from` to `to`, creating `to`'s parent; refuses to replace an existing folder.
void move_into_place(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_directories(to.parent_path(), error);
    // Needed because a rename may silently replace an existing file. With the site lock held, no
    // other publish can create the target between this test and the rename.
    if (fs::exists(to)) throw PublishError("Already published: " + to.string());
    fs::rename(from, to, error);
    if (error) throw PublishError("Could not publish " + to.string() + ": " + error.message());
}

std::string generic(const fs::path& relative) {
    return relative.generic_string();
}

// A release of the channel published before, whose files a patch can start from.
struct EarlierRelease {
    std::string version;
    fs::path files;             // its platform's files folder in the site
    std::string files_in_site;  // the same, relative to the site
    struct Entry {
        std::string sha256;
        std::int64_t size = 0;
    };
    std::map<std::string, Entry> entries;  // by file path, from its manifest
};

// The last `count` releases of the channel for this platform still in the site, newest first.
std::vector<EarlierRelease> earlier_releases(const fs::path& site, const std::string& channel,
                                             const std::string& platform, int count) {
    std::vector<EarlierRelease> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(site / "releases" / channel, error)) {
        const std::string version = entry.path().filename().string();
        try {
            parse_semver(version);
            const auto text = read_file(entry.path() / (platform + ".json"));
            if (!text) continue;
            EarlierRelease release{
                version,
                entry.path() / platform / "files",
                site::release_folder(channel, version) + "/" + platform + "/files",
                {}};
            const nlohmann::json manifest = nlohmann::json::parse(*text);
            for (const auto& file : manifest.at("files")) {
                release.entries[file.at("path").get<std::string>()] = {
                    file.at("sha256").get<std::string>(), file.at("size").get<std::int64_t>()};
            }
            found.push_back(std::move(release));
        } catch (const std::exception&) {
            // not a release of ours, or one without this platform: nothing to patch from
        }
    }
    std::sort(found.begin(), found.end(), [](const EarlierRelease& a, const EarlierRelease& b) {
        return is_newer_version(a.version, b.version);
    });
    if (found.size() > static_cast<std::size_t>(std::max(count, 0))) found.resize(count);
    return found;
}

// One patch as the platform manifest will list it. An empty `staged` is also how publish_release
// tells a reused patch from a new one.
struct MadePatch {
    std::string from;  // the old file's SHA-256
    std::string name;  // "{old digest}-{new digest}.zst"
    fs::path staged;   // where it waits in the staging folder; empty when already in the site
    std::int64_t size = 0;
    std::string sha256;
};

// The patches of one file from the earlier releases that hold another version of it. Each is
// named after both digests, so one already in the site is used again, not made twice. The new
// file's digest is still being taken when this starts: an old version of another size differs
// for certain, so its patch is begun at once and named when the digest is known; one of the
// same size waits for the digest, to learn whether the file changed at all.
std::vector<MadePatch> make_patches(const fs::path& source, const std::string& relative,
                                    std::int64_t size, std::shared_future<std::string> digest,
                                    const std::vector<EarlierRelease>& earlier,
                                    const fs::path& patch_dir, const fs::path& staged_dir,
                                    const ReleaseOptions& o) {
    std::vector<MadePatch> made;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // Whether the site holds a file, brought into its folder when it lives elsewhere.
    const auto in_site = [&](const fs::path& path) {
        if (fs::exists(path)) return true;
        return o.fetch && o.fetch(path.lexically_relative(o.site).generic_string());
    };
    for (const EarlierRelease& release : earlier) {
        const auto old = release.entries.find(relative);
        if (old == release.entries.end()) continue;
        const std::string& old_digest = old->second.sha256;
        if (std::any_of(made.begin(), made.end(),
                        [&](const MadePatch& p) { return p.from == old_digest; })) {
            continue;
        }
        const std::int64_t old_size = old->second.size;
        if (old_size >= kPatchReferenceLimit) continue;
        const bool same_size = old_size == size;
        if (same_size && old_digest == digest.get()) continue;  // unchanged
        const fs::path old_file = release.files / relative;
        if (!in_site(old_file)) continue;
        std::error_code error;
        if (static_cast<std::int64_t>(fs::file_size(old_file, error)) != old_size || error) {
            continue;
        }
        fs::path pending;
        if (!same_size || !in_site(patch_dir / (old_digest + "-" + digest.get() + ".zst"))) {
            pending = staged_dir / (old_digest + ".pending");
            make_patch(old_file, source, pending, o.patch_level, static_cast<int>(threads));
        }
        MadePatch patch{old_digest, old_digest + "-" + digest.get() + ".zst", {}, 0, {}};
        fs::path path = patch_dir / patch.name;
        if (in_site(path)) {
            if (!pending.empty()) fs::remove(pending);
        } else {
            path = staged_dir / patch.name;
            fs::rename(pending, path);
            patch.staged = path;
        }
        patch.size = static_cast<std::int64_t>(fs::file_size(path));
        if (patch.size * 2 >= size) {
            if (!patch.staged.empty()) fs::remove(patch.staged);
            continue;
        }
        patch.sha256 = sha256_file(path);
        made.push_back(std::move(patch));
    }
    return made;
}

// Where one release's pieces are staged and where they are published.
struct ReleaseLayout {
    std::string tracker;
    std::string release_path;  // "releases/{channel}/{version}"
    fs::path release_dir;
    fs::path staged_release;
    fs::path staged_files;
    fs::path staged_torrents;
    fs::path staged_patches;
    fs::path torrent_dir;
    fs::path patch_dir;
    std::string metadata_prefix;
    std::string patch_prefix;
    std::vector<EarlierRelease> earlier;  // the releases patches start from
};

// What the staged files add to the platform manifest and to the site.
struct StagedRelease {
    ordered_json files = ordered_json::array();
    ordered_json torrents = ordered_json::object();
    ordered_json patches = ordered_json::object();
    std::vector<std::pair<fs::path, std::string>> torrent_files;  // staged, name
    std::vector<std::pair<fs::path, std::string>> patch_files;    // staged, name
    std::vector<std::string> info_hashes;
    std::size_t reused_patches = 0;
};

// One source file as staged: its digest, and its torrent and patches when it has them.
struct StagedFile {
    std::int64_t size = 0;
    std::string digest;
    std::optional<MadeTorrent> torrent;
    std::vector<MadePatch> patches;
};

// Everything about the options and the source that can be refused before the site is touched;
// the source's files.
std::vector<fs::path> validate_release(const ReleaseOptions& o) {
    std::error_code error;
    check_origin(o.origin);
    check_version_text(o.version);
    if (!fs::is_directory(o.source, error)) {
        throw PublishError("Release folder not found: " + o.source.string());
    }
    if (!TRACKER_URLS(origin_host(o.origin)).contains(o.channel)) {
        throw PublishError("Unknown channel: " + o.channel);
    }
    if (o.platform != "windows" && o.platform != "mac" && o.platform != "linux") {
        throw PublishError("Unknown platform: " + o.platform);
    }
    std::vector<fs::path> sources = release_files(o.source);
    if (sources.empty()) throw PublishError("Release folder holds no files: " + o.source.string());
    check_executable(o.executable, sources);
    check_site(o.site, o.source, o.channel);
    if (!o.signing.keys.empty()) read_private_keys(o.signing.keys);  // refused before anything
    if (o.live_at) check_live_at(*o.live_at);
    return sources;
}

ReleaseLayout release_layout(const ReleaseOptions& o, const fs::path& staging) {
    const std::string host = origin_host(o.origin);
    ReleaseLayout l;
    l.tracker = TRACKER_URLS(host).at(o.channel);
    l.release_path = site::release_folder(o.channel, o.version);
    l.release_dir = site::file(o.site, l.release_path);
    l.staged_release = staging / "release";
    l.staged_files = l.staged_release / o.platform / "files";
    l.staged_torrents = staging / "torrents";
    l.staged_patches = staging / "patches";
    l.torrent_dir = site::file(o.site, site::torrents_folder(o.channel));
    l.patch_dir = site::file(o.site, site::patches_folder(o.channel));
    l.metadata_prefix = torrent_metadata_prefix(host, o.channel);
    l.patch_prefix = site::url(o.origin, site::patches_folder(o.channel)) + "/";
    if (o.patch_threshold) {
        l.earlier = earlier_releases(o.site, o.channel, o.platform, o.patch_history);
    }
    return l;
}

// Copies one file into the staging folder while its digest, its torrent and its patches are
// made. Copy, SHA-256 and the torrent's piece hashes all read the source at once (the cores
// share them). The source must not change until all are done, or the copy and the digests
// could describe different bytes: its size and time are compared after.
StagedFile stage_file(const ReleaseOptions& o, const ReleaseLayout& l, const fs::path& relative) {
    const fs::path from = o.source / relative;
    const fs::path to = l.staged_files / relative;
    fs::create_directories(to.parent_path());
    const Stamp before = stamp_of(from);
    StagedFile staged;
    staged.size = static_cast<std::int64_t>(before.size);
    const std::int64_t size = staged.size;
    const bool as_torrent = o.torrent_threshold && size >= *o.torrent_threshold && size > 0;
    std::error_code copy_error;
    auto copy = std::async(std::launch::async,
                           [&from, &to, &copy_error] { fs::copy_file(from, to, copy_error); });
    std::future<MadeTorrent> torrent;
    if (as_torrent) {
        torrent = std::async(std::launch::async, [from, tracker = l.tracker] {
            return make_game_torrent(from, tracker);
        });
    }
    // Patches are made from the source beside the copy, the digest and the torrent's hashing;
    // they learn the digest when it is taken.
    std::promise<std::string> digest_taken;
    std::future<std::vector<MadePatch>> patched;
    if (o.patch_threshold && size >= *o.patch_threshold && size < kPatchReferenceLimit &&
        !l.earlier.empty()) {
        patched = std::async(std::launch::async, [&, relative_text = generic(relative),
                                                  known = digest_taken.get_future().share()] {
            return make_patches(from, relative_text, size, known, l.earlier, l.patch_dir,
                                l.staged_patches, o);
        });
    }
    try {
        staged.digest = sha256_file(from);
        digest_taken.set_value(staged.digest);
    } catch (...) {
        digest_taken.set_exception(std::current_exception());
        throw;
    }
    copy.get();
    if (copy_error) {
        throw PublishError("Could not copy " + from.string() + ": " + copy_error.message());
    }
    if (as_torrent) staged.torrent = torrent.get();
    if (patched.valid()) {
        try {
            staged.patches = patched.get();
        } catch (const std::exception& failure) {
            throw PublishError("Could not make a patch for " + from.string() + ": " +
                               failure.what());
        }
    }
    if (o.after_hash) o.after_hash(from);
    if (stamp_of(from) != before || fs::file_size(to) != before.size) {
        throw PublishError("File changed while it was published: " + from.string());
    }
    return staged;
}

// Adds a staged file to the release: its entry, its torrent's metadata file, its patches.
void add_staged_file(const ReleaseOptions& o, const ReleaseLayout& l, const fs::path& relative,
                     const StagedFile& file, StagedRelease& release) {
    const std::string path = generic(relative);
    release.files.push_back({{"path", path}, {"size", file.size}, {"sha256", file.digest}});
    if (file.torrent) {
        const std::string name = o.version + "-" + file.digest.substr(0, 16) + ".torrent";
        write_file_atomically(l.staged_torrents / name, file.torrent->bytes);
        release.torrents[path] = {{"url", l.metadata_prefix + name},
                                  {"sha256", sha256_hex(file.torrent->bytes)}};
        release.torrent_files.emplace_back(l.staged_torrents / name, name);
        release.info_hashes.push_back(file.torrent->info_hash);
    }
    if (file.patches.empty()) return;
    ordered_json list = ordered_json::array();
    for (const MadePatch& patch : file.patches) {
        if (patch.staged.empty()) ++release.reused_patches;
        list.push_back({{"from", patch.from},
                        {"url", l.patch_prefix + patch.name},
                        {"size", patch.size},
                        {"sha256", patch.sha256}});
        if (!patch.staged.empty()) release.patch_files.emplace_back(patch.staged, patch.name);
    }
    release.patches[path] = list;
}

struct PlatformManifest {
    std::string text;
    std::string url;
};

// Writes the platform manifest into the staged release, under its plain name and under its
// digest.
PlatformManifest write_platform_manifest(const ReleaseOptions& o, const ReleaseLayout& l,
                                         const StagedRelease& release) {
    ordered_json platform = {
        {"version", o.version},
        {"releaseVersion", o.version},
        {"channel", o.channel},
        {"platform", o.platform},
        {"baseUrl", site::url(o.origin, l.release_path + "/" + o.platform + "/files/")},
        {"files", release.files},
        {"torrents", release.torrents}};
    // Beside the files, as the torrents are: a launcher that does not know patches reads the
    // file entries as before.
    if (!release.patches.empty()) platform["patches"] = release.patches;
    if (o.executable) platform["executable"] = *o.executable;
    PlatformManifest manifest;
    manifest.text = dump_launcher_json(platform);
    write_file_atomically(l.staged_release / (o.platform + ".json"), manifest.text);
    // The root manifest names the platform manifest by its digest: a name no cache can have
    // seen before this release, nor hold with other bytes.
    const std::string name = o.platform + "-" + sha256_hex(manifest.text) + ".json";
    write_file_atomically(l.staged_release / name, manifest.text);
    manifest.url = site::url(o.origin, l.release_path + "/" + name);
    return manifest;
}

// Everything the new root manifest names goes into place first: the release folder, the
// torrents, the patches, the tracker's whitelist. The root manifest's rename publishes the
// release; a failure before it takes the placed pieces away again. The signature's warning,
// if any.
std::optional<std::string> put_release_in_place(const ReleaseOptions& o, const ReleaseLayout& l,
                                                const StagedRelease& release,
                                                const PlatformManifest& platform,
                                                std::uint64_t sequence) {
    const fs::path root = root_manifest_path(o.site, o.channel);
    const fs::path root_signature = signature_path(root);
    const fs::path whitelist_path = tracker_whitelist_path(o.site);
    const std::optional<std::string> old_whitelist = read_file(whitelist_path);
    const std::optional<std::string> old_signature = read_file(root_signature);
    std::vector<fs::path> placed;
    try {
        move_into_place(l.staged_release, l.release_dir);
        placed.push_back(l.release_dir);
        for (const auto& [staged, name] : release.torrent_files) {
            move_into_place(staged, l.torrent_dir / name);
            placed.push_back(l.torrent_dir / name);
        }
        for (const auto& [staged, name] : release.patch_files) {
            move_into_place(staged, l.patch_dir / name);
            placed.push_back(l.patch_dir / name);
        }
        if (!release.info_hashes.empty()) {
            std::string whitelist = old_whitelist.value_or("");
            for (const std::string& hash : release.info_hashes) whitelist += hash + "\n";
            fs::create_directories(whitelist_path.parent_path());
            write_file_atomically(whitelist_path, whitelist);
        }
        const ordered_json platforms = {{o.platform, {{"manifestUrl", platform.url}}}};
        ordered_json root_json = {{"releaseVersion", o.version}, {"platforms", platforms}};
        if (o.live_at) {
            // The current release stays what launchers install; this one is named beside it.
            root_json = parse_outside_json_or_discarded<ordered_json>(read_file(root).value_or(""));
            root_json["upcoming"] = {
                {"releaseVersion", o.version}, {"liveAt", *o.live_at}, {"platforms", platforms}};
        }
        const std::string root_text = dump_launcher_json(root_json);
        fs::create_directories(root.parent_path());
        std::optional<std::string> warning;
        if (sequence > 0) {
            // The signature carries the root manifest, so a launcher reads both in one answer.
            // It goes first: an older launcher that reads it with the old manifest asks again.
            // It pins every platform manifest the root names, the upcoming one's too.
            warning = write_release_signature(root_signature, kGameReleaseType, o.channel,
                                              root_documents(o.site, root_text), root_text,
                                              sequence, o.signing);
        }
        write_file_atomically(root, root_text);
        return warning;
    } catch (const std::exception& failure) {
        std::error_code ignored;
        for (const fs::path& path : placed) fs::remove_all(path, ignored);
        if (old_signature) {
            write_file_atomically(root_signature, *old_signature);
        } else {
            fs::remove(root_signature, ignored);
        }
        if (old_whitelist) {
            write_file_atomically(whitelist_path, *old_whitelist);
        } else {
            fs::remove(whitelist_path, ignored);
        }
        if (dynamic_cast<const PublishError*>(&failure) != nullptr) throw;
        throw PublishError(std::string("Could not publish the release: ") + failure.what());
    }
}

}  // namespace

PublishedRelease publish_release(const ReleaseOptions& o) {
    const std::vector<fs::path> sources = validate_release(o);

    // From here to the end this publish has the site to itself: a second one waits, and then
    // finds this release published and its own version older or not.
    const SiteLock lock(o.site);
    const fs::path root = root_manifest_path(o.site, o.channel);
    require_newer(o.version, published_version(root), "Release");
    if (o.live_at && !fs::exists(root)) {
        throw PublishError(
            "A release goes ahead of its hour only beside a live one: publish the channel's "
            "first release without --live-at");
    }
    const SiteTrust trust = read_site_trust(o.site, o.signing.trust_root);
    const std::uint64_t sequence = next_signed_sequence(
        signature_path(root), kGameReleaseType, o.channel, o.signing, trust,
        "This site has a trust root: sign the release with its game-release keys (--sign-keys), "
        "or every launcher refuses the channel");

    Staging staging(o.site);
    const ReleaseLayout layout = release_layout(o, staging.path());
    if (fs::exists(layout.release_dir)) {
        throw PublishError("Already published: " + layout.release_dir.string());
    }
    fs::create_directories(layout.staged_torrents);
    fs::create_directories(layout.staged_patches);
    StagedRelease release;
    for (const fs::path& relative : sources) {
        add_staged_file(o, layout, relative, stage_file(o, layout, relative), release);
    }
    const PlatformManifest platform = write_platform_manifest(o, layout, release);

    PublishedRelease published;
    published.warning = put_release_in_place(o, layout, release, platform, sequence);
    published.root_manifest_url = site::url(o.origin, site::root_manifest(o.channel));
    if (trust.is_signed()) verify_published(o.site, o.channel, trust);
    published.files = release.files.size();
    published.torrents = release.torrent_files.size();
    published.patches = release.patch_files.size();
    published.reused_patches = release.reused_patches;
    published.info_hashes = release.info_hashes;
    return published;
}

std::string publish_launcher(const LauncherOptions& o) {
    check_origin(o.origin);
    check_version_text(o.version);
    if (o.builds.empty()) throw PublishError("No launcher build given");
    for (const LauncherBuild& build : o.builds) check_build_name(build.file);
    if (!o.signing.keys.empty()) read_private_keys(o.signing.keys);
    const SiteLock lock(o.site);
    const fs::path manifest = launcher_manifest_path(o.site);
    require_newer(o.version, published_version(manifest), "Launcher");
    const SiteTrust trust = read_site_trust(o.site, o.signing.trust_root);
    const std::uint64_t sequence = next_signed_sequence(
        signature_path(manifest), kLauncherReleaseType, "", o.signing, trust,
        "This site has a trust root: sign the launcher manifest with its launcher-release keys "
        "(--sign-keys), or every launcher refuses it");
    const fs::path target = site::file(o.site, site::launcher_release_folder(o.version));
    if (fs::exists(target)) throw PublishError("Already published: " + target.string());
    Staging staging(o.site);
    ordered_json artifacts = ordered_json::array();
    for (const LauncherBuild& build : o.builds) {
        std::error_code error;
        if (!fs::is_regular_file(build.file, error)) {
            throw PublishError("Launcher build not found: " + build.file.string());
        }
        const std::string name = build.file.filename().string();
        fs::copy_file(build.file, staging.path() / name, error);
        if (error)
            throw PublishError("Could not copy " + build.file.string() + ": " + error.message());
        artifacts.push_back(
            {{"os", build.os},
             {"arch", build.arch},
             {"url", o.origin + "/launcher/" + o.version + "/" + name},
             {"file", name},
             {"size", static_cast<std::int64_t>(fs::file_size(staging.path() / name))},
             {"sha256", sha256_file(staging.path() / name)}});
        // Launchers choose an installer over a portable build of their system.
        if (build.installer) artifacts.back()["kind"] = "installer";
    }
    move_into_place(staging.path(), target);
    fs::create_directories(staging.path());  // the guard removes an empty folder again
    const ordered_json json = {
        {"version", o.version},
        {"tag", "v" + o.version},
        {"generatedAt", format_local_time(std::time(nullptr), "%Y-%m-%dT%H:%M:%S%z")},
        {"artifacts", artifacts}};
    const std::string text = dump_launcher_json(json);
    fs::create_directories(manifest.parent_path());
    if (sequence > 0) {
        write_release_signature(signature_path(manifest), kLauncherReleaseType, "",
                                {{std::string(kLauncherManifestName),
                                  {sha256_hex(text), static_cast<std::int64_t>(text.size())}}},
                                text, sequence, o.signing);
    }
    write_file_atomically(manifest, text);
    if (trust.is_signed()) verify_published(o.site, "launcher", trust);
    return site::url(o.origin, site::launcher_manifest());
}

// Adds an item to a channel's feed or removes items from it. The lock comes first because both
// cases read the feed, change it and write it back whole: two at once could lose an item.
void publish_news(const NewsOptions& o) {
    const SiteLock lock(o.site);
    if (o.channel != "dev" && o.channel != "prod")
        throw PublishError("Unknown channel: " + o.channel);
    const fs::path path = news_feed_path(o.site, o.channel);
    if (o.remove_link) {
        // A feed that is missing is parsed as empty text. Anything that does not turn out to be an
        // object with an "items" array counts as having no items, and the removal ends in the
        // error below.
        const auto feed =
            parse_outside_json_or_discarded<ordered_json>(read_file(path).value_or(""));
        ordered_json kept = ordered_json::array();
        bool removed = false;
        if (feed.is_object() && feed.contains("items") && feed["items"].is_array()) {
            for (const auto& item : feed["items"]) {
                // Links are compared exactly, character for character. An entry that is no object
                // or has no link cannot match and is kept.
                const bool match =
                    item.is_object() && item.contains("link") && item["link"] == *o.remove_link;
                // Goes on after the first match, so every item with this link is removed.
                removed = removed || match;
                if (!match) kept.push_back(item);
            }
        }
        if (!removed) {
            throw PublishError("No item of the " + o.channel + " news links to " + *o.remove_link);
        }
        // The feed is written even when no item is left; it then holds an empty list.
        write_file_atomically(path, dump_launcher_json(ordered_json{{"items", kept}}));
        return;
    }
    // Counts bytes, not letters: in UTF-8 an "é" takes two of the 160.
    if (o.title.empty() || o.title.size() > 160) {
        throw PublishError("A news title has 1 to 160 bytes");
    }
    // Unsigned, because as signed chars the bytes of non-ASCII letters would be negative, fall
    // below 0x20 and be refused.
    for (const unsigned char c : o.title) {
        if (c < 0x20 || c == 0x7f) throw PublishError("A news title is one line of text");
    }
    static const std::regex kDate("^[0-9]{4}-[0-9]{2}-[0-9]{2}$");
    if (!std::regex_match(o.date, kDate))
        throw PublishError("A news date is YYYY-MM-DD: " + o.date);
    const std::optional<UrlParts> link = parse_url(o.link);
    // User information in the address is refused because the feed is public.
    if (!link || link->scheme != "https" || link->host.empty() || link->has_user_info) {
        throw PublishError("A news link is an https:// address without credentials: " + o.link);
    }
    ordered_json items = ordered_json::array();
    // The new item goes in before the old ones are read, which puts it at the top.
    items.push_back({{"title", o.title}, {"date", o.date}, {"link", o.link}});
    if (const auto old = read_file(path)) {
        const auto feed = parse_outside_json_or_discarded<ordered_json>(*old);
        if (feed.is_object() && feed.contains("items") && feed["items"].is_array()) {
            for (const auto& item : feed["items"]) {
                // The new item counts as well: with a limit of 10, nine old items follow it and
                // the oldest drop out. The same link may appear more than once, as nothing here
                // compares items.
                if (items.size() >= o.keep) break;
                items.push_back(item);
            }
        }
    }
    fs::create_directories(path.parent_path());
    // Written in one piece, so a launcher reading at this moment gets the old feed or the new one,
    // not a part.
    write_file_atomically(path, dump_launcher_json(ordered_json{{"items", items}}));
}

}  // namespace kestrane
