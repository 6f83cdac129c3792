#pragma once

// The game update engine: keeps an installation identical to a channel's release. One Patcher
// serves one check or one update. Operations block on the caller's thread, poll the
// cancellation query, and fail with exceptions carrying the exact message; they never log.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/sha256.h"
#include "net/http_client.h"
#include "net/rate_limiter.h"
#include "patcher/callbacks.h"
#include "patcher/hash_cache.h"
#include "patcher/manifest.h"
#include "patcher/peer_transport.h"
#include "patcher/update_events.h"
#include "platform/file.h"
#include "platform/system.h"
#include "signing/release_verifier.h"

namespace kestrane {

class StagingFile;

struct UpdatePlan {
    std::vector<ManifestFile> files;
    std::int64_t files_checked = 0;
    std::int64_t files_skipped = 0;
    std::int64_t bytes_to_download = 0;
    // What will really be fetched: a file with a patch counts with the patch's size.
    std::int64_t bytes_with_patches = 0;
    std::int64_t bytes_skipped = 0;
    std::int64_t bytes_total = 0;
    std::int64_t missing_files = 0;
    std::int64_t changed_files = 0;
    std::int64_t size_mismatch_files = 0;
    // What stopped runs left in the staging files of these files (or of their patches), from
    // which the transfers go on. Only an update run looks; a check leaves it 0.
    std::int64_t bytes_kept = 0;
    // Files of the plan that a pre-load holds already: installed by rename, nothing fetched.
    std::int64_t files_preloaded = 0;
    std::int64_t bytes_preloaded = 0;
};

struct UpdateResult {
    Manifest manifest;
    std::string release_version;
    std::int64_t files_checked = 0;
    std::int64_t files_downloaded = 0;
    std::int64_t files_skipped = 0;
    std::int64_t bytes_to_download = 0;
    std::int64_t bytes_skipped = 0;
    std::int64_t bytes_total = 0;
    std::int64_t missing_files = 0;
    std::int64_t changed_files = 0;
    std::int64_t size_mismatch_files = 0;
    // Files that a patch brought up to date, the patches' bytes and the files' whole size.
    std::int64_t patched_files = 0;
    std::int64_t patch_bytes = 0;
    std::int64_t patched_file_bytes = 0;
    // Transfers that went on from what an earlier run had received: how many, the bytes they
    // kept and the bytes they fetched in all (kept included; a patch's own size for a patch).
    std::int64_t resumed_files = 0;
    std::int64_t resumed_kept_bytes = 0;
    std::int64_t resumed_total_bytes = 0;
};

// The channel's upcoming release: published ahead, named in the root manifest beside the
// current release until it goes live. Launchers fetch it before then (pre-load) into a folder
// of their own in the installation, and install it by rename once the root manifest names it
// as the channel's release; never on their own clock.
struct UpcomingRelease {
    std::string release;  // "1.2.0"
    std::string live_at;  // "2027-01-20T18:00:00Z", as the studio set it
    Manifest manifest;    // its platform manifest, verified as the release's signature pins it
};

struct PreloadResult {
    std::string release;
    std::string live_at;
    std::int64_t files = 0;              // files the release changes, each held verified now
    std::int64_t bytes = 0;              // their size
    std::int64_t fetched_files = 0;      // of which this run fetched
    std::optional<std::string> skipped;  // why nothing was fetched (no room), else nothing
};

// The folder in an installation that holds pre-loaded files, each named by its SHA-256.
inline constexpr const char* kPreloadFolderName = ".kestrane-preload";

// "Release 1.2.0 pre-loaded (2.1 GB); it goes live on 20 January at 19:00." in local time.
std::string preload_done_line(const PreloadResult& result);

// Byte counts in steps of 1024 with one decimal above bytes ("1.5 KB").
std::string format_bytes(double value);

// "Update plan: 3/5 files already current (1.0 KB), 2 files to download (2.0 MB)."; with
// patches "… (2.0 MB; 40.0 KB with patches)."
std::string plan_summary_line(const UpdatePlan& plan);
// The plan's download size as those lines write it: "2.0 MB", or "2.0 MB; 40.0 KB with patches".
std::string download_bytes_text(const UpdatePlan& plan);
// "Pre-loaded: 2 files (1.0 GB) go in by rename." when a pre-load holds files of the plan.
std::optional<std::string> preload_plan_line(const UpdatePlan& plan);
// "Resuming: 94.5 MB of 200.0 MB kept." when the plan goes on from earlier runs' bytes.
std::optional<std::string> resume_plan_line(const UpdatePlan& plan);

// Refuses a manifest whose paths differ only by letter case where the system's file names do
// not (Windows, macOS): two files would become one there.
void refuse_case_collisions(const Manifest& manifest, platform::System system);

struct PatcherOptions {
    std::shared_ptr<HashCache> hash_cache;             // absent: every digest computed afresh
    std::shared_ptr<PeerTransport> torrent_transport;  // absent when sharing is off
    // Told every step of a check or an update (see UpdateEvent).
    UpdateObserver observer;
    CancelledQuery cancelled;
    HttpClient* http_client = nullptr;  // absent: the process-wide client
    // Signed releases: absent when the launcher was built without a trust root, and then
    // manifests are believed as they come.
    std::shared_ptr<ReleaseVerifier> release_verifier;
    std::string channel;  // the channel the release must be signed for
    // The player's download limit, shared by every transfer of the update (absent: none).
    std::shared_ptr<RateLimiter> download_limiter;
    // Planning tells its hashing of the installed files (a verification's bar) as it goes.
    bool report_hashing = false;
    // The whole-transfer limit of manifests, signature files and trust roots.
    std::chrono::milliseconds document_deadline = kDocumentDeadline;
};

// The staging file of one file of one release: its name comes from the target's name and the
// expected digest, so that an update that stopped finds what it had received and goes on.
std::string staging_file_name(const std::string& target_name, const std::string& sha256);

class Patcher {
  public:
    static constexpr int kMaxParallelTransfers = 4;
    static constexpr std::size_t kHttpChunkBytes = 262144;
    // Files from this size on are written and hashed on threads beside their transfer.
    static constexpr std::int64_t kBackgroundWriteBytes = 8 * 1024 * 1024;

    // Creates the install folder (with its parents) when missing; fails when it cannot.
    explicit Patcher(std::filesystem::path install_dir, PatcherOptions options = {});

    const std::filesystem::path& install_dir() const { return install_dir_; }

    // Manifests and release resolution.
    Manifest fetch_manifest(const std::string& url);
    Manifest fetch_platform_manifest(const std::string& root_manifest_url,
                                     const std::string& platform);
    nlohmann::json _fetch_json(const std::string& url);
    std::string _platform_manifest_url(const std::string& root_manifest_url,
                                       const nlohmann::json& root, const std::string& platform);
    std::string _root_release_version(const nlohmann::json& root);
    void _validate_manifest_available(const Manifest& manifest, const std::string& platform);
    std::string _resolve_url(const Manifest& manifest, const ManifestFile& file);
    void _check_cancelled();

    // Planning and local hashing.
    std::filesystem::path _target_path(const std::string& relative_path);
    std::optional<std::string> local_sha256(const std::filesystem::path& file_path);
    UpdatePlan plan_update(const Manifest& manifest);
    std::vector<ManifestFile> plan(const Manifest& manifest);

    // Transfer and installation.
    // Fetches the files (four at a time), each file's progress told to the observer.
    void download(const Manifest& manifest, const std::vector<ManifestFile>& files);
    void _download_file(const Manifest& manifest, const ManifestFile& mf,
                        const ProgressCallback& cb);
    void _seed(const ManifestFile& file, const std::filesystem::path& target);
    void _ensure_executable_bit(const Manifest& manifest);

    // The update run.
    // Tells the observer the plan, then every file's steps with the whole update's progress.
    UpdateResult update_from_distribution(const std::string& root_manifest_url,
                                          const std::string& platform);
    void seed_current_files(const Manifest& manifest, const std::vector<ManifestFile>& pending);

    // Pre-loading. The upcoming release the root manifest names for the platform, or nothing.
    // On a signed channel its platform manifest must be the one the signature pins.
    std::optional<UpcomingRelease> fetch_upcoming(const std::string& root_manifest_url,
                                                  const std::string& platform);
    // Fetches what the upcoming release changes into the pre-load folder (patches, peers and
    // HTTPS as an update would), each file verified; leaves the installed files alone. Drops
    // held files the release no longer names. Skipped, with the reason, when the file system
    // has no room for it.
    PreloadResult preload(const UpcomingRelease& upcoming);
    // Removes the pre-load folder's files that `keep` does not name (all with nothing).
    void drop_preloaded(const Manifest* keep);
    std::filesystem::path preload_folder() const { return install_dir_ / kPreloadFolderName; }
    // Removes what an interrupted run left beside the manifest's files: ".download-….part"
    // staging files and ".p2p-…" folders. Only under the install folder's lock.
    void sweep_leftovers(const Manifest& manifest);

  private:
    // Folder resolutions reused within one planning run (links may change between runs).
    // A folder as resolved, and whether it lies in the install folder (or is it): a plain name
    // below such a folder that is no link lies inside as well, without asking again.
    struct ResolvedFolder {
        std::filesystem::path path;
        bool inside = false;
    };
    // Asked with a view of the file's name, without a string of its own.
    struct FolderKeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const {
            return std::hash<std::string_view>{}(key);
        }
    };
    using FolderCache =
        std::unordered_map<std::string, ResolvedFolder, FolderKeyHash, std::equal_to<>>;

    nlohmann::json fetch_json_body(const std::string& url);
    // The document's bytes as they came, for its signature.
    std::string fetch_body(const std::string& url);
    HttpOptions manifest_request() const;
    // The newest release this launcher accepted, standing in for a stale signed answer; throws
    // the refusal when none is remembered.
    Manifest remembered_release(const std::string& platform, const std::string& root_manifest_url,
                                const StaleReleaseError& refusal);
    Manifest fetch_verified_manifest(const std::string& root_manifest_url,
                                     const std::string& platform);
    // What the final look at a target (its link not followed) already told, so planning need
    // not ask again.
    struct TargetStatus {
        bool known = false;
        bool exists = false;
        platform::FileStatus st{};
    };
    std::filesystem::path target_path_impl(const std::string& relative_path, FolderCache* folders,
                                           TargetStatus* target_status = nullptr);
    // Puts one file of the manifest into the plan, or counts it as current; `each_block` runs
    // for every block its hashing reads.
    void plan_file(const ManifestFile& file, FolderCache& folders, UpdatePlan& plan,
                   const std::function<void()>& each_block);
    // A hashing event: bytes examined of all.
    void tell_hashing(std::int64_t done, std::int64_t total) const;
    std::optional<std::string> hash_existing(const std::filesystem::path& file_path,
                                             const std::string& key, const FileSignature& signature,
                                             const std::function<void()>& each_block = {});
    // Tells the observer, one event at a time.
    void notify(const UpdateEvent& event) const;
    void say(UpdatePhase phase, const std::string& path, std::string text) const;
    // The transfers themselves, each report going to `report`.
    void transfer_files(const Manifest& manifest, const std::vector<ManifestFile>& files,
                        const ProgressCallback& report);
    // Streams the file into the staging file and returns the SHA-256 of exactly the bytes
    // written there (hashed as they arrive, so no byte is read twice).
    // Goes on from `resume_from` bytes that an earlier run received, when the server agrees.
    std::string http_transfer(const ManifestFile& mf, const std::string& url,
                              const std::filesystem::path& staging, const ProgressCallback& cb,
                              std::int64_t& downloaded, std::int64_t resume_from = 0);
    // The routes of one file, tried in this order. Each installs the file when it brings it.
    bool patch_route(const ManifestFile& mf, const std::filesystem::path& target,
                     StagingFile& staging, const ProgressCallback& cb);
    // Whether the peers were tried and installed the file, or why they did not.
    struct PeerOutcome {
        bool installed = false;
        bool tried = false;
        std::string reason;
    };
    PeerOutcome peer_route(const ManifestFile& mf, const std::string& url,
                           const std::filesystem::path& target, StagingFile& staging,
                           const ProgressCallback& cb);
    void https_route(const ManifestFile& mf, const std::string& url,
                     const std::filesystem::path& target, StagingFile& staging,
                     const ProgressCallback& cb, const PeerOutcome& peers);
    // Cuts the staging file to where its transfer goes on (from what an earlier run received,
    // `held` bytes of it) and hashes the part it keeps into `prefix_hash`; the first byte to ask.
    std::int64_t take_up_staging(platform::File& file, std::int64_t held, const ManifestFile& mf,
                                 std::int64_t resume_from, Sha256& prefix_hash);
    // Takes `bytes` more of the file's body: within the manifest's size and the download limit.
    void admit_chunk(const ManifestFile& mf, std::int64_t downloaded, std::int64_t bytes);
    // Builds the file from its installed older release and the patch planning chose, into
    // `staging`. False, said once in the log, when the patch cannot be used: the whole file is
    // fetched then. Throws only the cancellation.
    bool patch_transfer(const ManifestFile& mf, const std::filesystem::path& target,
                        const std::filesystem::path& staging, const ProgressCallback& cb);
    // Refuses an update that the install folder's file system has no room for.
    void require_room(const UpdatePlan& plan);
    // The byte a transfer goes on from, given what its staging file holds.
    static std::int64_t resume_point(std::int64_t received, std::int64_t size);
    // What a stopped run left for this file (or its patch) that a transfer will go on from.
    std::int64_t kept_for(const ManifestFile& file, FolderCache& cache);
    // The next `bytes` of the file's progress are no arrivals (a resumed prefix, a patch being
    // applied): the aggregate counts them as progress, not as speed.
    void not_arriving(const std::string& path, std::int64_t bytes) const;
    // Records the prefix that the transfer of `path` goes on from (0: it starts afresh).
    void note_resumed(const std::string& path, std::int64_t kept, std::int64_t total);
    bool matches_manifest(const ManifestFile& mf, const std::filesystem::path& file);
    // The pre-loaded file of this entry, when the pre-load folder holds it whole.
    std::optional<std::filesystem::path> preloaded(const ManifestFile& mf) const;
    // Moves the pre-loaded file over the target; false when there is none or it cannot move.
    bool install_preloaded(const ManifestFile& mf, const std::filesystem::path& target,
                           const ProgressCallback& cb);
    // Where a fetched file goes: the target, or while pre-loading the pre-load folder.
    std::filesystem::path destination(const ManifestFile& mf,
                                      const std::filesystem::path& target) const;
    HttpClient& http() const;

    std::filesystem::path install_dir_;
    std::filesystem::path resolved_install_dir_;
    PatcherOptions options_;
    std::atomic<bool> _download_stop{false};
    bool preloading_ = false;
    // The four transfers report from their own threads; the observer sees one event at a time.
    mutable std::mutex observer_mutex_;
    // What the last download installed through patches (files, patch bytes, file bytes).
    std::mutex patched_mutex_;
    std::int64_t patched_files_ = 0;
    std::int64_t patch_bytes_ = 0;
    std::int64_t patched_file_bytes_ = 0;
    // Per file of the last download: the kept prefix and the size of what was fetched.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> resumed_;
    // Set while an update run folds progress into its aggregate.
    std::function<void(const std::string&, std::int64_t)> not_arriving_sink_;
};

}  // namespace kestrane
