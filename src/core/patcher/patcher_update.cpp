// Patcher: the whole update run with its aggregate progress, and seeding of current files.

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/file_util.h"
#include "patcher/install_folder_lock.h"
#include "patcher/patcher.h"
#include "platform/file.h"
#include "platform/files.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// The lock of a staging file or folder, held while it is removed; nothing when another run
// holds it (or it cannot be opened, when it is left alone).
struct LeftoverLock {
    std::unique_ptr<platform::FolderLock> folder;
    platform::File file;
};
std::optional<LeftoverLock> lock_leftover(const fs::path& path, bool folder) {
    try {
        LeftoverLock lock;
        if (folder) {
            lock.folder = platform::FolderLock::try_acquire(path);
            if (!lock.folder) return std::nullopt;
            return lock;
        }
        std::error_code error;
        std::optional<platform::File> file =
            platform::File::try_open(path, {.no_wait = true}, error);
        if (!file || !file->try_lock()) return std::nullopt;
        lock.file = std::move(*file);
        return lock;
    } catch (const FileSystemError&) {
        return std::nullopt;
    }
}

// Per-file progress folded into one report for the whole update. Totals are kept incrementally
// so a report costs the same for ten files as for twenty thousand.
class AggregateProgressTracker {
  public:
    using Sink = std::function<void(const UpdateEvent&)>;

    // `told`: whether anyone listens; the figures are kept either way.
    AggregateProgressTracker(const UpdatePlan& plan, Sink out, bool told)
        : out_(std::move(out)), told_(told) {
        overall_.total = plan.bytes_to_download;
        overall_.file_count = static_cast<std::int64_t>(plan.files.size());
        for (const ManifestFile& file : plan.files) {
            const std::int64_t size = file.size > 0 ? file.size : 0;
            entries_[file.path] = Entry{size, 0, 0};
            // An empty file has reached its size from the start.
            if (size == 0) ++overall_.file_number;
        }
    }

    void report(const std::string& path, std::int64_t done, std::int64_t total) {
        std::lock_guard lock(progress_lock_);
        Entry& entry = entries_[path];
        const std::int64_t clamped = std::clamp<std::int64_t>(done, 0, entry.size);
        const bool was_complete = entry.progress >= entry.size;
        const std::int64_t gained = clamped - entry.progress;
        if (gained > 0) {
            const std::int64_t local = std::min(gained, entry.not_arriving);
            entry.not_arriving -= local;
            overall_.arrived += gained - local;
        }
        overall_.done += gained;
        entry.progress = clamped;
        const bool is_complete = entry.progress >= entry.size;
        overall_.file_number += static_cast<int>(is_complete) - static_cast<int>(was_complete);
        if (!told_) return;
        UpdateEvent event;
        event.phase = UpdatePhase::progress;
        event.path = path;
        event.done = done;
        event.total = total;
        event.overall = overall_;
        out_(event);
    }

    // The file's progress up to `upto` bytes comes from this disk, not over the network.
    void not_arriving(const std::string& path, std::int64_t upto) {
        std::lock_guard lock(progress_lock_);
        Entry& entry = entries_[path];
        entry.not_arriving = std::max<std::int64_t>(0, std::min(upto, entry.size) - entry.progress);
    }

  private:
    struct Entry {
        std::int64_t size = 0;
        std::int64_t progress = 0;
        std::int64_t not_arriving = 0;
    };
    std::mutex progress_lock_;
    std::unordered_map<std::string, Entry> entries_;
    OverallProgress overall_;
    Sink out_;
    const bool told_;
};

bool is_leftover_name(const std::string& name, bool is_folder) {
    if (is_folder) return name.starts_with(".p2p-");
    return name.starts_with(".download-") && name.ends_with(".part");
}

}  // namespace

void Patcher::sweep_leftovers(const Manifest& manifest) {
    std::set<fs::path> folders{resolved_install_dir_};
    // What a stopped run received of a file of this release stays for this run to go on from.
    std::set<fs::path> resumable;
    FolderCache cache;
    for (const ManifestFile& file : manifest.files) {
        const fs::path folder = target_path_impl(file.path, &cache).parent_path();
        folders.insert(folder);
        const std::string name = fs::path(file.path).filename().string();
        resumable.insert(folder / staging_file_name(name, file.sha256));
        resumable.insert(folder / peer_staging_folder_name(name, file.sha256));
        // A patch that was being fetched goes on too.
        for (const FilePatch& patch : file.patches) {
            resumable.insert(folder / staging_file_name(name, patch.sha256));
        }
    }
    for (const fs::path& folder : folders) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            const fs::file_status entry = it->symlink_status(error);
            if (error) break;
            const std::string name = it->path().filename().string();
            const bool folder_entry = fs::is_directory(entry);
            if (!(folder_entry || fs::is_regular_file(entry)) ||
                !is_leftover_name(name, folder_entry) || resumable.contains(it->path())) {
                continue;
            }
            // A staging file or folder that another run holds (an update of a folder nested
            // in this one, say) is that run's, not a leftover.
            std::optional<LeftoverLock> lock = lock_leftover(it->path(), folder_entry);
            if (!lock) continue;
            std::error_code ignored;
            if (!folder_entry) {
                fs::remove_all(it->path(), ignored);
                continue;
            }
            // Where a folder's lock is a file inside it (Windows), that file refuses removal
            // while held, and goes when the lock is let go: the rest is removed one by one, and
            // the emptied folder after the lock. What another run puts in meanwhile keeps it.
            std::vector<fs::path> inside;
            for (fs::directory_iterator entry(it->path(), ignored), none; !ignored && entry != none;
                 entry.increment(ignored)) {
                inside.push_back(entry->path());
            }
            for (const fs::path& path : inside) fs::remove_all(path, ignored);
            fs::remove(it->path(), ignored);
            lock.reset();
            fs::remove(it->path(), ignored);
        }
    }
}

UpdateResult Patcher::update_from_distribution(const std::string& root_manifest_url,
                                               const std::string& platform) {
    Manifest manifest = fetch_platform_manifest(root_manifest_url, platform);
    const InstallFolderLock lock(resolved_install_dir_);
    sweep_leftovers(manifest);
    UpdatePlan plan = plan_update(manifest);
    {
        FolderCache cache;
        for (const ManifestFile& file : plan.files) plan.bytes_kept += kept_for(file, cache);
    }
    if (options_.observer) {
        UpdateEvent event;
        event.phase = UpdatePhase::plan;
        event.manifest = std::make_shared<const Manifest>(manifest);
        event.plan = std::make_shared<const UpdatePlan>(plan);
        event.text = plan_summary_line(plan);
        notify(event);
    }
    if (const auto preloaded_line = preload_plan_line(plan)) {
        say(UpdatePhase::status, {}, *preloaded_line);
    }
    require_room(plan);

    AggregateProgressTracker aggregate(
        plan, [this](const UpdateEvent& event) { notify(event); },
        static_cast<bool>(options_.observer));
    not_arriving_sink_ = [&aggregate](const std::string& path, std::int64_t upto) {
        aggregate.not_arriving(path, upto);
    };
    struct SinkReset {
        Patcher& patcher;
        ~SinkReset() { patcher.not_arriving_sink_ = nullptr; }
    } sink_reset{*this};
    seed_current_files(manifest, plan.files);
    transfer_files(manifest, plan.files,
                   [&aggregate](const std::string& path, std::int64_t done, std::int64_t total) {
                       aggregate.report(path, done, total);
                   });
    _ensure_executable_bit(manifest);
    // What a pre-load held of this release is installed now, or was current already.
    for (const ManifestFile& file : manifest.files) {
        if (const auto held = preloaded(file)) {
            std::error_code ignored;
            fs::remove(*held, ignored);
        }
    }

    UpdateResult result;
    for (const std::optional<std::string>& candidate :
         {manifest.release_version, manifest.git_hash,
          std::optional<std::string>(manifest.version)}) {
        if (candidate && !candidate->empty()) {
            result.release_version = *candidate;
            break;
        }
    }
    result.files_checked = static_cast<std::int64_t>(manifest.files.size());
    result.files_downloaded = static_cast<std::int64_t>(plan.files.size());
    result.files_skipped = plan.files_skipped;
    result.bytes_to_download = plan.bytes_to_download;
    result.bytes_skipped = plan.bytes_skipped;
    result.bytes_total = plan.bytes_total;
    result.missing_files = plan.missing_files;
    result.changed_files = plan.changed_files;
    result.size_mismatch_files = plan.size_mismatch_files;
    {
        const std::lock_guard lock(patched_mutex_);
        result.patched_files = patched_files_;
        result.patch_bytes = patch_bytes_;
        result.patched_file_bytes = patched_file_bytes_;
        for (const auto& [path, resumed] : resumed_) {
            ++result.resumed_files;
            result.resumed_kept_bytes += resumed.first;
            result.resumed_total_bytes += resumed.second;
        }
    }
    result.manifest = std::move(manifest);
    return result;
}

void Patcher::require_room(const UpdatePlan& plan) {
    // Each file needs its whole size beside the old one until the rename, less what a stopped
    // run already received. Folders may lie on different file systems (a linked folder): each
    // file system must hold its own share.
    struct Need {
        fs::path folder;
        std::int64_t bytes = 0;
    };
    std::map<std::uint64_t, Need> needs;
    FolderCache cache;
    for (const ManifestFile& file : plan.files) {
        _check_cancelled();
        if (!preloading_ && preloaded(file)) continue;  // moved in by rename
        fs::path folder = target_path_impl(file.path, &cache).parent_path();
        const std::int64_t kept = file.patch_to_use ? 0 : kept_for(file, cache);
        // A folder not made yet lies on the file system of its nearest existing parent.
        std::error_code error;
        std::optional<platform::FileStatus> st;
        while (!(st = platform::status_of(folder, true, error)) && folder.has_parent_path() &&
               folder != folder.parent_path()) {
            folder = folder.parent_path();
        }
        const std::uint64_t device = st ? st->device : 0;
        const bool first = !needs.contains(device);
        Need& need = needs[device];
        if (first) need.folder = folder;
        need.bytes += std::max<std::int64_t>(0, file.size - kept);
    }
    for (const auto& [device, need] : needs) {
        if (need.bytes == 0) continue;
        const std::int64_t free = free_space(need.folder);
        if (need.bytes > free) {
            const fs::path shown = need.folder.string().starts_with(resolved_install_dir_.string())
                                       ? install_dir_
                                       : need.folder;
            throw NotEnoughSpace("Not enough free space in " + shown.string() + ": " +
                                 format_bytes(static_cast<double>(need.bytes)) + " needed, " +
                                 format_bytes(static_cast<double>(free)) + " free.");
        }
    }
}

std::int64_t Patcher::kept_for(const ManifestFile& file, FolderCache& cache) {
    const fs::path folder = target_path_impl(file.path, &cache).parent_path();
    const std::string name = fs::path(file.path).filename().string();
    // A file with a patch fetches the patch, and goes on with that.
    const std::string& sha256 = file.patch_to_use ? file.patch_to_use->sha256 : file.sha256;
    const std::int64_t size = file.patch_to_use ? file.patch_to_use->size : file.size;
    std::error_code error;
    const fs::path staging = folder / staging_file_name(name, sha256);
    if (const auto st = platform::status_of(staging, false, error);
        st && st->regular && st->size > 0) {
        return resume_point(st->size, size);
    }
    // Peers write their pieces where they belong in a sparse file of the whole size: what is
    // allocated of it is (about) what they delivered.
    if (file.patch_to_use || !options_.torrent_transport) return 0;
    const fs::path pieces = folder / peer_staging_folder_name(name, sha256) / name;
    const auto st = platform::status_of(pieces, false, error);
    if (!st || !st->regular) return 0;
    return std::min<std::int64_t>(st->allocated, size);
}

void Patcher::seed_current_files(const Manifest& manifest,
                                 const std::vector<ManifestFile>& pending) {
    if (!options_.torrent_transport) return;
    std::unordered_set<std::string> pending_paths;
    for (const ManifestFile& file : pending) pending_paths.insert(file.path);
    for (const ManifestFile& file : manifest.files) {
        _check_cancelled();
        if (!file.has_torrent() || pending_paths.contains(file.path)) continue;
        _seed(file, _target_path(file.path));
    }
}

}  // namespace kestrane
