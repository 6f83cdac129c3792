/*
 * Keeps the files of a channel's current release offered through the torrent transport and phases
 * out those of earlier releases. Each call to refresh reads the root manifest and compares its
 * digest with the last one handled; only a changed text leads to a new file list. That list comes
 * from the local site folder when one is configured, otherwise from a download made through the
 * patcher. Files missing from the new list get a deadline, and a later refresh withdraws them, so
 * refresh has to be called repeatedly. It returns lines of text that tell what happened.
 */
#include "publish/channel_seeder.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/sha256.h"
#include "base/text_util.h"
#include "net/http_client.h"
#include "net/site_layout.h"
#include "patcher/patcher.h"
#include "publish/publish_error.h"
#include "publish/site_layout.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// Channel and upload limit always overwrite what the nested transport options hold, while a
// distribution host already set there wins over the one taken from the origin.
TorrentTransport::Options transport_options(const SeederOptions& options) {
    TorrentTransport::Options transport = options.transport;
    transport.channel = options.channel;
    if (!transport.distribution_host) transport.distribution_host = origin_host(options.origin);
    transport.upload_limit_kib = options.upload_limit_kib;
    return transport;
}

// Identifies a file by content and bare name, leaving its folder out, so an unchanged file is
// recognised in the next release: "data/a.pak" and "old/a.pak" with equal digests share one key.
std::string seed_key(const ManifestFile& file) {
    return file.sha256 + "\n" + fs::path(file.path).filename().string();
}

// Cuts off to whole minutes: 90 seconds gives "1 minute", 59 seconds "0 minutes".
std::string minutes(std::chrono::seconds span) {
    const auto count = std::chrono::duration_cast<std::chrono::minutes>(span).count();
    return count == 1 ? "1 minute" : std::to_string(count) + " minutes";
}

}  // namespace

// The transport is built from options_, since the parameter has been moved from by then; options_
// must therefore stay declared before transport_ in the class.
ChannelSeeder::ChannelSeeder(SeederOptions options)
    : options_(std::move(options)), transport_(transport_options(options_)) {}

std::optional<std::string> ChannelSeeder::read_root() const {
    if (!options_.site.empty()) {
        return read_file(root_manifest_path(options_.site, options_.channel));
    }
    const std::string url = site::url(options_.origin, site::root_manifest(options_.channel));
    HttpResponse answer = default_http_client().get(url, HttpOptions{});
    // Only a 404 counts as nothing published. Other statuses throw, which leaves refresh before it
    // has changed anything, so a failing server does not retire files.
    if (answer.status == 404) return std::nullopt;
    if (answer.status != 200) {
        throw PublishError("Could not read " + url + ": HTTP " + std::to_string(answer.status));
    }
    return std::move(answer.body);
}

std::vector<std::pair<ManifestFile, fs::path>> ChannelSeeder::fetched_files(
    const std::string& root_text, std::string& release) const {
    const auto root = parse_outside_json(root_text);
    release = root.value("releaseVersion", std::string());
    std::vector<std::pair<ManifestFile, fs::path>> files;
    const auto platforms = root.find("platforms");
    // The release becomes a folder name below options_.files, so separators and a leading dot are
    // refused: "1.4" passes, "../x" and ".tmp" give an empty list.
    if (platforms == root.end() || !platforms->is_object() || release.empty() ||
        release.find_first_of("/\\") != std::string::npos || release.starts_with(".")) {
        return files;
    }
    const std::string root_url = site::url(options_.origin, site::root_manifest(options_.channel));
    for (const auto& [platform, entry] : platforms->items()) {
        // The platform name becomes a folder too; here a dot is refused anywhere in it, not just
        // in front.
        if (platform.empty() || platform.find_first_of("/\\.") != std::string::npos) continue;
        // Fetched and checked as a launcher installs it, into a folder of its own release.
        const fs::path folder = options_.files / release / platform;
        PatcherOptions patcher_options;
        patcher_options.channel = options_.channel;
        Patcher patcher(folder, patcher_options);
        // The manifest is read ahead of the update so that a release other than the root's is
        // noticed before the update runs on this folder.
        const Manifest manifest = patcher.fetch_platform_manifest(root_url, platform);
        if (manifest.release_version != release) continue;  // replaced meanwhile: next look
        patcher.update_from_distribution(root_url, platform);
        for (const ManifestFile& file : manifest.files) {
            if (file.has_torrent()) files.emplace_back(file, folder / file.path);
        }
    }
    return files;
}

std::vector<std::pair<ManifestFile, fs::path>> ChannelSeeder::published_files(
    const std::string& root_text, std::string& release) const {
    const auto root = parse_outside_json(root_text);
    release = root.value("releaseVersion", std::string());
    std::vector<std::pair<ManifestFile, fs::path>> files;
    const auto platforms = root.find("platforms");
    if (platforms == root.end() || !platforms->is_object()) return files;
    // The closing slash keeps an origin that merely begins with the same text from matching.
    const std::string prefix = options_.origin + "/";
    for (const auto& [platform, entry] : platforms->items()) {
        const std::string url = entry.value("manifestUrl", std::string());
        // Only a platform manifest of this site, below it.
        if (url.rfind(prefix, 0) != 0) continue;
        // What follows the origin is taken as a path in the site folder: "/stable/win.json" after
        // the origin becomes "stable/win.json", and its files are looked for under
        // "stable/<platform>/files".
        const fs::path relative = fs::path(url.substr(prefix.size())).lexically_normal();
        // Normalising has already folded inner "..", so looking at the first part is enough:
        // "a/../b" becomes "b" and stays, "a/../../b" becomes "../b" and is skipped.
        if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") continue;
        const auto text = read_file(options_.site / relative);
        if (!text) continue;
        const Manifest manifest = Manifest::from_dict(parse_outside_json(*text));
        const fs::path folder = (options_.site / relative).parent_path() /
                                manifest.platform.value_or(platform) / "files";
        for (const ManifestFile& file : manifest.files) {
            if (file.has_torrent()) files.emplace_back(file, folder / file.path);
        }
    }
    return files;
}

std::vector<std::string> ChannelSeeder::refresh(Clock::time_point now) {
    std::vector<std::string> said;
    const auto root_text = read_root();
    if (!root_text) {
        // The flag keeps repeated calls from saying this again. The retirement pass below still
        // runs without a root manifest.
        if (!said_nothing_published_) {
            said.push_back("nothing published on the " + options_.channel + " channel yet");
            said_nothing_published_ = true;
        }
    } else if (const std::string digest = sha256_hex(*root_text); digest != root_digest_) {
        // A new release (or the first one): seed its files, keep the old ones for a while.
        std::string release;
        const auto files = options_.site.empty() ? fetched_files(*root_text, release)
                                                 : published_files(*root_text, release);
        // Stored only once the list is complete: if reading or fetching throws, the old digest
        // stays and the next refresh tries this release again.
        root_digest_ = digest;
        std::map<std::string, Seeded> current;
        std::size_t failed = 0;
        for (const auto& [file, path] : files) {
            const std::string key = seed_key(file);
            if (auto found = seeded_.find(key); found != seeded_.end()) {
                // Already offered, so the transport is left alone and the earlier path is kept.
                // The empty deadline also revives a file that was about to retire. Erasing it from
                // seeded_ leaves there only what the new release lacks.
                current.emplace(key, Seeded{file, found->second.path, release, std::nullopt});
                seeded_.erase(found);
                continue;
            }
            try {
                transport_.seed(file, path);
                current.emplace(key, Seeded{file, path, release, std::nullopt});
            } catch (const std::exception& error) {
                // One file's failure is reported and the rest go on; it is subtracted from the
                // count announced below.
                ++failed;
                said.push_back("cannot seed " + file.path + ": " + error.what());
            }
        }
        std::map<std::string, std::size_t> retiring;
        for (auto& [key, seeded] : seeded_) {
            // A deadline once set is not extended by later releases. With 60 minutes to keep,
            // files dropped at minute 0 still go at 60 when another release arrives at 30, while
            // those dropped then go at 90.
            if (!seeded.retire_at) {
                seeded.retire_at = now + options_.keep_previous;
                ++retiring[seeded.release];
            }
            current.emplace(key, std::move(seeded));
        }
        seeded_ = std::move(current);
        release_ = release;
        said.push_back("seeding " +
                       count_text(static_cast<std::int64_t>(files.size() - failed), "file") +
                       " of " + options_.channel + " " + release);
        for (const auto& [old_release, count] : retiring) {
            said.push_back("keeping " + count_text(static_cast<std::int64_t>(count), "file") +
                           " of " + old_release + " seeded for " + minutes(options_.keep_previous) +
                           ", for launchers still fetching them");
        }
    }
    // Runs on every call, also when the root is unchanged, because deadlines pass between
    // releases.
    std::map<std::string, std::size_t> retired;
    for (auto it = seeded_.begin(); it != seeded_.end();) {
        if (it->second.retire_at && *it->second.retire_at <= now) {
            try {
                transport_.unseed(it->second.file, it->second.path);
            } catch (const std::exception& error) {
                said.push_back("cannot stop seeding " + it->second.file.path + ": " + error.what());
            }
            // Counted and forgotten even when unseed threw, so the same failure is not repeated on
            // each refresh.
            ++retired[it->second.release];
            it = seeded_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [old_release, count] : retired) {
        said.push_back("stopped seeding " + count_text(static_cast<std::int64_t>(count), "file") +
                       " of " + old_release);
        // Files fetched for a release nobody seeds any longer go with it.
        const bool still_seeded =
            std::any_of(seeded_.begin(), seeded_.end(),
                        [&](const auto& entry) { return entry.second.release == old_release; });
        if (options_.site.empty() && !still_seeded && old_release != release_) {
            std::error_code error;
            fs::remove_all(options_.files / old_release, error);
        }
    }
    return said;
}

}  // namespace kestrane
