// Patcher: pre-loading the channel's upcoming release, and installing what a pre-load holds.

#include <algorithm>
#include <ctime>
#include <set>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/text_util.h"
#include "patcher/install_folder_lock.h"
#include "patcher/patcher.h"
#include "platform/file.h"
#include "platform/files.h"

namespace kestrane {

namespace fs = std::filesystem;
using nlohmann::json;

// Text that does not parse as a UTC time is shown exactly as the manifest gave it, so a malformed
// or empty liveAt changes the wording but does not fail the call.
std::string preload_done_line(const PreloadResult& result) {
    std::string when = result.live_at;
    if (const auto at = parse_utc_time(result.live_at)) {
        std::string day = format_local_time(*at, "%d");
        // "%d" pads to two digits, so "05" is cut to "5" while "10" stays whole.
        if (day.starts_with('0')) day.erase(0, 1);
        when = day + format_local_time(*at, " %B at %H:%M");
    }
    return "Release " + result.release + " pre-loaded (" +
           format_bytes(static_cast<double>(result.bytes)) + "); it goes live on " + when + ".";
}

std::optional<std::string> preload_plan_line(const UpdatePlan& plan) {
    if (plan.files_preloaded == 0) return std::nullopt;
    return "Pre-loaded: " + std::to_string(plan.files_preloaded) +
           (plan.files_preloaded == 1 ? " file (" : " files (") +
           format_bytes(static_cast<double>(plan.bytes_preloaded)) + ") go in by rename.";
}

std::optional<UpcomingRelease> Patcher::fetch_upcoming(const std::string& root_manifest_url,
                                                       const std::string& platform) {
    std::optional<ReleaseVerifier::Verified> verified;
    json root;
    if (options_.release_verifier) {
        try {
            verified = options_.release_verifier->verify(
                http(), manifest_request(), kGameReleaseType, options_.channel, root_manifest_url,
                [&] { return fetch_body(root_manifest_url); }, std::string(kRootManifestName));
        } catch (const StaleReleaseError&) {
            return std::nullopt;  // an answer the check itself does not take names nothing
        }
        root = parse_outside_json_or_discarded(verified->document);
    } else {
        root = _fetch_json(root_manifest_url);
    }
    // A document that came back as a discarded value is not an object, so it ends here as "nothing
    // upcoming". The contains test comes before the lookups because indexing a non-const json with
    // an absent key would insert a null.
    if (!root.is_object() || !root.contains("upcoming") || !root["upcoming"].is_object()) {
        return std::nullopt;
    }
    const json& upcoming = root["upcoming"];
    // Through a const json, indexing an absent key is undefined behaviour, so each contains has to
    // run before its lookup.
    if (!upcoming.contains("platforms") || !upcoming["platforms"].is_object() ||
        !upcoming["platforms"].contains(platform)) {
        return std::nullopt;
    }
    const std::string url = _platform_manifest_url(root_manifest_url, upcoming, platform);
    const std::string text = fetch_body(url);
    if (verified) {
        // Only the upcoming release the studio signed: someone who can write the site but holds
        // no key cannot have launchers fetch anything.
        options_.release_verifier->check_document(*verified, url, text,
                                                  "The upcoming platform manifest " + url);
    }
    UpcomingRelease found;
    found.manifest = Manifest::from_dict(parse_outside_json(text));
    // The manifest's own version stands in when the root names no releaseVersion.
    found.release = upcoming.value("releaseVersion", found.manifest.version);
    found.live_at = upcoming.value("liveAt", std::string());
    found.manifest.release_version = found.release;
    _validate_manifest_available(found.manifest, platform);
    return found;
}

// Finds a held file by digest and size, without reading its content. The digest becomes a file
// name under the preload folder, so anything but plain hex is turned away before the path is
// built. Links are not followed, and a size mismatch counts as not held.
std::optional<fs::path> Patcher::preloaded(const ManifestFile& mf) const {
    if (!is_sha256_hex(mf.sha256)) return std::nullopt;
    const fs::path path = preload_folder() / mf.sha256;
    std::error_code error;
    const auto st = platform::status_of(path, false, error);
    if (!st || !st->regular || st->size != mf.size) return std::nullopt;
    return path;
}

// While the flag is set, a file lands under its digest, which is the name preloaded() later looks
// up. Entries with the same digest therefore share one file.
fs::path Patcher::destination(const ManifestFile& mf, const fs::path& target) const {
    return preloading_ ? preload_folder() / mf.sha256 : target;
}

// False means nothing was installed from the preload and the file still has to be fetched.
bool Patcher::install_preloaded(const ManifestFile& mf, const fs::path& target,
                                const ProgressCallback& cb) {
    const auto held = preloaded(mf);
    if (!held) return false;
    try {
        // The mode is set before the move, so the target never appears with the staging
        // permissions.
        platform::File::open(*held).set_permissions(static_cast<int>(usual_file_mode(false)));
        platform::replace_file(*held, target);
    } catch (const std::exception&) {
        return false;  // another file system (a linked folder): fetched as usual
    }
    // From here the file is in place, so these calls stay outside the try: a throwing callback
    // must not be reported as "not installed".
    not_arriving(mf.path, mf.size);
    cb(mf.path, mf.size, mf.size);
    say(UpdatePhase::verified, mf.path, "Installed " + mf.path + ": pre-loaded, verified then.");
    _seed(mf, target);
    return true;
}

// With a manifest, removes everything except its digests and its staging files; with null, empties
// the folder and then removes it.
void Patcher::drop_preloaded(const Manifest* keep) {
    std::set<std::string> kept;
    if (keep != nullptr) {
        for (const ManifestFile& file : keep->files) kept.insert(file.sha256);
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(preload_folder(), error)) {
        const std::string name = entry.path().filename().string();
        if (kept.contains(name)) continue;
        // A staging file of a file still to come stays for the next run to go on from.
        bool staging = false;
        if (keep != nullptr) {
            for (const ManifestFile& file : keep->files) {
                staging =
                    staging ||
                    name == staging_file_name(fs::path(file.path).filename().string(), file.sha256);
            }
        }
        if (!staging) fs::remove_all(entry.path(), error);
    }
    // This removes only an empty folder, so one with a leftover entry stays, and the error is
    // ignored.
    if (keep == nullptr) fs::remove(preload_folder(), error);
}

PreloadResult Patcher::preload(const UpcomingRelease& upcoming) {
    const InstallFolderLock lock(resolved_install_dir_);
    PreloadResult result;
    result.release = upcoming.release;
    result.live_at = upcoming.live_at;
    // Planning comes before any deletion: a manifest it refuses, or a cancelled check, throws
    // while the held files are still untouched.
    const UpdatePlan plan = plan_update(upcoming.manifest);
    fs::create_directories(preload_folder());
    // Dropping the stale files first lets their space count as free in the check below.
    drop_preloaded(&upcoming.manifest);
    std::vector<ManifestFile> missing;
    std::int64_t needed = 0;
    for (const ManifestFile& file : plan.files) {
        // These totals cover the whole plan, held files included. With ten files planned and seven
        // held, files is 10 and fetched_files ends at 3.
        ++result.files;
        result.bytes += file.size;
        if (preloaded(file)) continue;
        missing.push_back(file);
        needed += file.size;
    }
    if (missing.empty()) return result;
    // Never at the cost of the installed game: what does not fit is not begun.
    const std::int64_t free = platform::free_space(preload_folder());
    // Full file sizes are compared, without deducting patches or partly staged data. An exact fit
    // goes ahead; a shortfall returns normally with the reason in skipped.
    if (needed > free) {
        result.skipped = "Not enough free space to pre-load " + upcoming.release + ": " +
                         format_bytes(static_cast<double>(needed)) + " needed, " +
                         format_bytes(static_cast<double>(free)) + " free.";
        return result;
    }
    // Clears the flag even when the download throws. Left set, it would make destination() send a
    // later update's files into the preload folder instead of the installation. It is raised only
    // after planning, since plan_update counts held files only while it is clear.
    struct Preloading {
        bool& flag;
        explicit Preloading(bool& f) : flag(f) { flag = true; }
        ~Preloading() { flag = false; }
    } preloading(preloading_);
    download(upcoming.manifest, missing);
    result.fetched_files = static_cast<std::int64_t>(missing.size());
    return result;
}

}  // namespace kestrane
