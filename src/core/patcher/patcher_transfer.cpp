// Patcher: four verified parallel transfers and their installation by one atomic rename.

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "base/file_util.h"
#include "base/sha256.h"
#include "net/hashing_writer.h"
#include "patcher/binary_patch.h"
#include "patcher/patcher.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/system.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// Creates the staging file afresh (never an existing file or a link planted at the name) and
// returns it holding a lock for as long as it is open, so that no other run's sweep takes it for
// a leftover.
platform::File create_locked(const fs::path& path) {
    platform::File file = platform::File::open(
        path, {.access = platform::FileAccess::write, .create = true, .exclusive = true});
    file.try_lock();  // new and ours: nobody else can hold it yet
    return file;
}

}  // namespace

// The staging file of one target and digest, beside the target. What an earlier run received
// there is taken up again when it is a regular file of ours that no other run holds; anything
// else at the name (a link, a FIFO, a folder, another user's file) is removed and the file starts
// afresh. It is removed when the transfer ends, unless kept for the next run (keep()).
class StagingFile {
  public:
    StagingFile(const fs::path& target, const ManifestFile& file)
        : path_(target.parent_path() /
                staging_file_name(fs::path(file.path).filename().string(), file.sha256)) {
        open_or_create();
    }
    ~StagingFile() {
        bool empty = true;
        try {
            empty = !held_.is_open() || held_.status().size == 0;
        } catch (const FileSystemError&) {
            // Not to be told: nothing worth keeping.
        }
        if (!keep_ || empty) discard();
        held_.close();
    }
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;

    const fs::path& path() const { return path_; }
    // Bytes an earlier run left in it.
    std::int64_t received() const { return received_; }
    // Stays for the next run to go on from (the transfer was stopped, not wrong), when it holds
    // anything.
    void keep() { keep_ = true; }
    void discard() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    // The peers' payload is moved onto this name, and a file held open cannot be replaced on
    // every system (Windows): the name is let go for that transfer and held again after it.
    void let_go() { held_.close(); }
    void hold_again() {
        std::error_code error;
        std::optional<platform::File> found = platform::File::try_open(
            path_, {.access = platform::FileAccess::read_write, .no_wait = true}, error);
        if (found && found->try_lock()) held_ = std::move(*found);
    }
    // A fresh, empty staging file (after a failed peer attempt left who knows what).
    void renew() {
        discard();
        held_.close();
        held_ = create_locked(path_);
        received_ = 0;
    }
    // Moves the verified file over the target in one step, with the permissions a file the
    // user made would have, whichever road (HTTP or peers) the staging file took.
    void install(const fs::path& target) {
        platform::File::open(path_).set_permissions(static_cast<int>(usual_file_mode(false)));
        platform::replace_file(path_, target);
    }

  private:
    void open_or_create() {
        std::error_code error;
        std::optional<platform::File> found = platform::File::try_open(
            path_, {.access = platform::FileAccess::read_write, .no_wait = true}, error);
        if (found) {
            std::optional<platform::FileStatus> st;
            try {
                st = found->status();
            } catch (const FileSystemError&) {
            }
            const bool ours = st && st->regular && st->owned_by_current_user && st->links == 1;
            if (ours && found->try_lock()) {
                held_ = std::move(*found);
                received_ = st->size;
                return;
            }
            found->close();
            if (ours) {
                // Another run (this release, another launcher) is filling it: take a name of
                // our own rather than share its bytes.
                path_ = path_.parent_path() / (".download-" + random_hex(16) + ".part");
                held_ = create_locked(path_);
                return;
            }
        }
        // Not a file of ours (or nothing): whatever is there goes.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        held_ = create_locked(path_);
    }

    fs::path path_;
    platform::File held_;
    std::int64_t received_ = 0;
    bool keep_ = false;
};

namespace {

// Hashes the first `size` bytes of the file (what an earlier run received) into `hash`.
void hash_prefix(const platform::File& file, std::int64_t size, Sha256& hash,
                 const std::function<void()>& check) {
    std::string block(1048576, '\0');
    for (std::int64_t offset = 0; offset < size;) {
        check();
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(size - offset, static_cast<std::int64_t>(block.size())));
        const std::size_t n = file.read_at(block.data(), want, offset);
        // Cut short under us: what was there is no longer there to go on from.
        if (n == 0) throw FileSystemError(std::make_error_code(std::errc::io_error), file.path());
        hash.update(block.data(), n);
        offset += static_cast<std::int64_t>(n);
    }
}

}  // namespace

std::string staging_file_name(const std::string& target_name, const std::string& sha256) {
    return ".download-" + sha256_hex(target_name + "\n" + sha256).substr(0, 16) + ".part";
}

std::string peer_staging_folder_name(const std::string& target_name, const std::string& sha256) {
    return ".p2p-" + sha256_hex(target_name + "\n" + sha256).substr(0, 16);
}

bool Patcher::matches_manifest(const ManifestFile& mf, const fs::path& file) {
    std::error_code error;
    const auto st = platform::status_of(file, true, error);
    if (!st || st->size != mf.size) return false;
    return local_sha256(file) == mf.sha256;
}

void Patcher::download(const Manifest& manifest, const std::vector<ManifestFile>& files) {
    transfer_files(manifest, files,
                   [this](const std::string& path, std::int64_t done, std::int64_t total) {
                       if (!options_.observer) return;
                       UpdateEvent event;
                       event.phase = UpdatePhase::progress;
                       event.path = path;
                       event.done = done;
                       event.total = total;
                       notify(event);
                   });
}

void Patcher::transfer_files(const Manifest& manifest, const std::vector<ManifestFile>& files,
                             const ProgressCallback& cb) {
    std::set<fs::path> targets;
    for (const ManifestFile& file : files) {
        if (!targets.insert(_target_path(file.path)).second) {
            throw ManifestError("Duplicate download destinations in manifest");
        }
    }
    _download_stop.store(false);
    {
        const std::lock_guard lock(patched_mutex_);
        patched_files_ = patch_bytes_ = patched_file_bytes_ = 0;
        resumed_.clear();
    }
    std::mutex callback_lock;
    std::exception_ptr first_failure;
    if (files.empty()) return;

    const ProgressCallback report = [&](const std::string& path, std::int64_t done,
                                        std::int64_t total) {
        _check_cancelled();
        if (cb) {
            std::lock_guard lock(callback_lock);
            cb(path, done, total);
        }
    };
    auto transfer = [&](const ManifestFile& file) {
        try {
            _download_file(manifest, file, report);
            say(UpdatePhase::finished, file.path, {});
        } catch (...) {
            std::lock_guard lock(callback_lock);
            if (!first_failure) first_failure = std::current_exception();
            _download_stop.store(true);
        }
    };

    // Tasks start in plan order as workers become free; after a failure none starts any more.
    std::mutex queue_lock;
    std::size_t next = 0;
    auto worker = [&](int number) {
        const std::string name = "game-download-" + std::to_string(number);
        platform::name_current_thread(name);
        for (;;) {
            std::size_t index;
            {
                std::lock_guard lock(queue_lock);
                if (next >= files.size() || _download_stop.load()) return;
                index = next++;
            }
            transfer(files[index]);
        }
    };
    const int thread_count =
        static_cast<int>(std::min<std::size_t>(kMaxParallelTransfers, files.size()));
    std::vector<std::jthread> pool;
    pool.reserve(static_cast<std::size_t>(thread_count));
    for (int number = 1; number <= thread_count; ++number) pool.emplace_back(worker, number);
    pool.clear();  // joins

    _download_stop.store(false);
    if (first_failure) std::rethrow_exception(first_failure);
}

void Patcher::_download_file(const Manifest& manifest, const ManifestFile& mf,
                             const ProgressCallback& cb) {
    _check_cancelled();
    const std::string url = _resolve_url(manifest, mf);
    const fs::path target = _target_path(mf.path);
    try {
        fs::create_directories(target.parent_path());
    } catch (const fs::filesystem_error& error) {
        throw FileSystemError(error);
    }
    // A pre-load brings the file; else a patch, then the peers, and HTTPS for what neither
    // brought. A pre-loaded file's staging file lives in the pre-load folder.
    if (!preloading_ && install_preloaded(mf, target, cb)) return;
    StagingFile staging(destination(mf, target), mf);
    cb(mf.path, 0, mf.size);
    if (mf.patch_to_use) {
        if (patch_route(mf, target, staging, cb)) return;
        staging.renew();
        cb(mf.path, 0, mf.size);
    }
    const PeerOutcome peers = peer_route(mf, url, target, staging, cb);
    if (peers.installed) return;
    https_route(mf, url, target, staging, cb, peers);
}

bool Patcher::patch_route(const ManifestFile& mf, const fs::path& target, StagingFile& staging,
                          const ProgressCallback& cb) {
    if (!patch_transfer(mf, target, staging.path(), cb)) return false;
    _check_cancelled();
    staging.install(destination(mf, target));
    say(UpdatePhase::patched, mf.path,
        "Verified " + mf.path + ": patch, " + std::to_string(mf.patch_to_use->size) +
            " payload bytes.");
    {
        const std::lock_guard lock(patched_mutex_);
        ++patched_files_;
        patch_bytes_ += mf.patch_to_use->size;
        patched_file_bytes_ += mf.size;
    }
    _seed(mf, destination(mf, target));
    return true;
}

Patcher::PeerOutcome Patcher::peer_route(const ManifestFile& mf, const std::string& url,
                                         const fs::path& target, StagingFile& staging,
                                         const ProgressCallback& cb) {
    const std::shared_ptr<PeerTransport> transport = options_.torrent_transport;
    if (!transport) return {false, false, "sharing disabled"};
    if (!mf.has_torrent()) return {false, false, "no torrent in manifest"};
    say(UpdatePhase::file_started, mf.path, "Downloading " + mf.path + " from CDN and peers...");
    try {
        // The largest part found on disk is what the peers went on from.
        std::int64_t peer_kept = 0;
        const KeptCallback kept = [&](std::int64_t bytes) {
            not_arriving(mf.path, bytes);
            peer_kept = std::max(peer_kept, bytes);
            note_resumed(mf.path, peer_kept, mf.size);
        };
        staging.let_go();
        const bool delivered = transport->download(mf, staging.path(), cb, url, kept);
        staging.hold_again();
        if (!delivered) return {false, true, "peer attempts suspended after an earlier failure"};
        if (!matches_manifest(mf, staging.path())) {
            throw VerificationError("Hash mismatch for " + mf.path);
        }
        _check_cancelled();
        staging.install(destination(mf, target));
        say(UpdatePhase::verified, mf.path,
            "Verified " + mf.path + ": torrent (CDN/peers), " + std::to_string(mf.size) +
                " payload bytes.");
        _seed(mf, destination(mf, target));
        return {true, true, {}};
    } catch (const P2PCancelled&) {
        staging.hold_again();
        staging.keep();
        throw;
    } catch (const std::exception& error) {
        staging.renew();
        return {false, true, error.what()};
    }
}

void Patcher::https_route(const ManifestFile& mf, const std::string& url, const fs::path& target,
                          StagingFile& staging, const ProgressCallback& cb,
                          const PeerOutcome& peers) {
    say(peers.tried ? UpdatePhase::fell_back : UpdatePhase::file_started, mf.path,
        "Using HTTP for " + mf.path + ": " + peers.reason + ".");
    cb(mf.path, 0, mf.size);
    const std::shared_ptr<PeerTransport> transport = options_.torrent_transport;
    std::int64_t downloaded = 0;
    std::string digest;
    if (transport) transport->start_http(mf.path, url);
    try {
        // What an earlier run received is taken up again; when the whole then fails to verify,
        // the release changed under the same name or the prefix was damaged, and the file is
        // fetched once more from its first byte.
        std::int64_t resume_from = staging.received();
        for (;;) {
            digest = http_transfer(mf, url, staging.path(), cb, downloaded, resume_from);
            if (resume_from == 0 || (downloaded == mf.size && digest == mf.sha256)) break;
            say(UpdatePhase::status, mf.path,
                "Received part of " + mf.path + " did not match; fetching it again.");
            resume_from = 0;
            cb(mf.path, 0, mf.size);
        }
    } catch (const P2PCancelled&) {
        if (transport) transport->finish_http(mf.path);
        staging.keep();
        throw;
    } catch (const HttpError&) {
        // The network or the server went away: what arrived is good for the next run.
        if (transport) transport->finish_http(mf.path);
        staging.keep();
        throw;
    } catch (...) {
        if (transport) transport->finish_http(mf.path);
        throw;
    }
    if (transport) transport->finish_http(mf.path);
    if (downloaded != mf.size || digest != mf.sha256) {
        throw VerificationError("Hash mismatch for " + mf.path);
    }
    _check_cancelled();
    staging.install(destination(mf, target));
    say(UpdatePhase::verified, mf.path,
        "Verified " + mf.path + ": HTTP, " + std::to_string(downloaded) + " payload bytes.");
    _seed(mf, destination(mf, target));
}

bool Patcher::patch_transfer(const ManifestFile& mf, const fs::path& target,
                             const fs::path& staging, const ProgressCallback& cb) {
    const FilePatch& patch = *mf.patch_to_use;
    // The patch travels as a file of its own (kept for the next run when the transfer stops,
    // like any download), named after its own digest.
    ManifestFile as_file;
    as_file.path = mf.path;
    as_file.size = patch.size;
    as_file.sha256 = patch.sha256;
    std::optional<StagingFile> patch_staging;
    try {
        say(UpdatePhase::file_started, mf.path,
            "Downloading a patch for " + mf.path + " (" +
                format_bytes(static_cast<double>(patch.size)) + " instead of " +
                format_bytes(static_cast<double>(mf.size)) + ")...");
        // The file the patch starts from must be exactly the one it was made from.
        if (local_sha256(target) != patch.from) {
            throw VerificationError("the installed file changed since it was checked");
        }
        patch_staging.emplace(target, as_file);
        std::int64_t downloaded = 0;
        std::string digest;
        std::int64_t resume_from = patch_staging->received();
        for (;;) {
            digest = http_transfer(as_file, patch.url, patch_staging->path(), cb, downloaded,
                                   resume_from);
            if (resume_from == 0 || (downloaded == patch.size && digest == patch.sha256)) break;
            resume_from = 0;
        }
        if (downloaded != patch.size || digest != patch.sha256) {
            throw VerificationError("the patch is not the one the release names");
        }
        _check_cancelled();
        cb(mf.path, 0, mf.size);
        // Building the file is work on this disk: progress, but nothing that arrives.
        not_arriving(mf.path, mf.size);
        const PatchOutput built =
            apply_patch(target, patch_staging->path(), staging, mf.size, [&](std::int64_t done) {
                _check_cancelled();
                cb(mf.path, done, mf.size);
            });
        if (built.size != mf.size || built.sha256 != mf.sha256) {
            throw VerificationError("the patched file does not match the release");
        }
        return true;
    } catch (const P2PCancelled&) {
        if (patch_staging) patch_staging->keep();
        throw;
    } catch (const std::exception& error) {
        say(UpdatePhase::fell_back, mf.path,
            "Patch for " + mf.path + " not used (" + error.what() +
                "); downloading the whole file.");
        return false;
    }
}

namespace {

// The server refused the range asked for (416): the file starts afresh.
struct RangeRefused {};

// The first byte of a 206 answer's Content-Range ("bytes 100-999/1000"), or -1.
std::int64_t content_range_start(const HttpResponseHead& head) {
    const auto range = head.headers.get("Content-Range");
    if (!range || !range->starts_with("bytes ")) return -1;
    const std::string_view text = std::string_view(*range).substr(6);
    std::int64_t value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() + text.size() || *end != '-') return -1;
    return value;
}

// The bytes of an answer's body going into the staging file, hashed as they arrive: for a
// large file by helper threads while the receiving thread goes on, for a small one right here,
// where threads would cost more than they save. It begins once the answer's head says where
// the body starts.
class ReceivedBody {
  public:
    ReceivedBody(platform::File& file, bool large, std::unique_ptr<Sha256> prefix_hash)
        : file_(file), large_(large), prefix_hash_(std::move(prefix_hash)) {}

    // The server sends the whole file again: what was received and hashed before is gone.
    void start_afresh() {
        file_.resize(0);
        prefix_hash_ = std::make_unique<Sha256>();
    }
    // The body starts at byte `at`; the prefix's hash stands for the bytes before it.
    void begin(std::int64_t at) {
        write_at_ = at;
        if (large_) {
            beside_.emplace(file_, at, std::move(prefix_hash_));
        } else {
            here_ = std::move(prefix_hash_);
        }
    }
    bool begun() const { return beside_ || here_; }
    void append(std::string_view chunk) {
        if (beside_) {
            beside_->append(chunk);
            return;
        }
        file_.write_at(chunk.data(), chunk.size(), write_at_);
        write_at_ += static_cast<std::int64_t>(chunk.size());
        here_->update(chunk);
    }
    // Stops the helper threads of a body that will not be finished.
    void abandon() { beside_.reset(); }
    std::string finish() { return beside_ ? beside_->finish() : here_->hex_digest(); }

  private:
    platform::File& file_;
    const bool large_;
    std::unique_ptr<Sha256> prefix_hash_;
    std::optional<HashingFileWriter> beside_;
    std::unique_ptr<Sha256> here_;
    std::int64_t write_at_ = 0;
};

// The whole size an answer announces for a body that starts at `body_start`, when it says.
std::optional<std::int64_t> announced_size(const HttpResponseHead& head, std::int64_t body_start) {
    const auto length = head.headers.get("Content-Length");
    if (!length) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(length->data(), length->data() + length->size(), value);
    if (error != std::errc() || end != length->data() + length->size()) return std::nullopt;
    return body_start + value;
}

}  // namespace

// The byte a transfer goes on from: never past the end (the last byte is asked for again, so
// that the server confirms the file), and for a large file on a block boundary, which the
// writer's direct I/O needs.
std::int64_t Patcher::resume_point(std::int64_t received, std::int64_t size) {
    std::int64_t start = std::clamp<std::int64_t>(received, 0, size > 0 ? size - 1 : 0);
    if (size >= kBackgroundWriteBytes) {
        const auto block = static_cast<std::int64_t>(HashingFileWriter::kBlockBytes);
        start -= start % block;
    }
    return start;
}

void Patcher::not_arriving(const std::string& path, std::int64_t bytes) const {
    if (not_arriving_sink_) not_arriving_sink_(path, bytes);
}

void Patcher::note_resumed(const std::string& path, std::int64_t kept, std::int64_t total) {
    const std::lock_guard lock(patched_mutex_);
    if (kept > 0) {
        resumed_[path] = {kept, total};
    } else {
        resumed_.erase(path);
    }
}

std::string Patcher::http_transfer(const ManifestFile& mf, const std::string& url,
                                   const fs::path& staging, const ProgressCallback& cb,
                                   std::int64_t& downloaded, std::int64_t resume_from) {
    platform::File file =
        platform::File::open(staging, {.access = platform::FileAccess::read_write});
    const platform::FileStatus found = file.status();
    if (!found.regular) throw FileSystemError::not_regular_file(staging);

    // The received part is read back and hashed from the disk, never taken on trust.
    auto prefix_hash = std::make_unique<Sha256>();
    const std::int64_t start = take_up_staging(file, found.size, mf, resume_from, *prefix_hash);
    downloaded = start;
    // Said before the report, so that the kept prefix never counts as speed.
    note_resumed(mf.path, start, mf.size);
    not_arriving(mf.path, start);
    cb(mf.path, downloaded, mf.size);

    HttpOptions request;
    request.connect_timeout = std::chrono::seconds(60);
    request.read_timeout = std::chrono::seconds(60);
    request.follow_redirects = true;
    request.chunk_size = kHttpChunkBytes;
    request.poll = [this] { _check_cancelled(); };
    if (start > 0) request.range_from = start;

    std::int64_t total = mf.size > 0 ? mf.size : 0;
    const std::shared_ptr<PeerTransport>& transport = options_.torrent_transport;
    ReceivedBody body(file, mf.size >= kBackgroundWriteBytes, std::move(prefix_hash));
    const auto on_head = [&](const HttpResponseHead& head) {
        if (head.status == 416 && start > 0) throw RangeRefused{};
        raise_for_status(head, url);
        std::int64_t body_start = 0;
        if (start > 0 && head.status == 206) {
            if (content_range_start(head) != start) throw RangeRefused{};
            body_start = start;
        } else if (start > 0) {
            // The server ignored the range and sends the whole file: it starts afresh.
            say(UpdatePhase::status, mf.path,
                "Server sent all of " + mf.path + " again; starting it afresh.");
            body.start_afresh();
            downloaded = 0;
            note_resumed(mf.path, 0, mf.size);
            not_arriving(mf.path, 0);
            cb(mf.path, 0, total);
        }
        body.begin(body_start);
        if (const auto size = announced_size(head, body_start); size && *size != total) {
            total = *size;
            cb(mf.path, downloaded, total);
        }
    };
    const auto on_chunk = [&](std::string_view chunk) {
        _check_cancelled();
        if (chunk.empty()) return;
        admit_chunk(mf, downloaded, static_cast<std::int64_t>(chunk.size()));
        body.append(chunk);
        downloaded += static_cast<std::int64_t>(chunk.size());
        if (transport) transport->record_http(mf.path, static_cast<std::int64_t>(chunk.size()));
        cb(mf.path, downloaded, total);
    };
    try {
        http().get_stream(url, request, on_head, on_chunk);
    } catch (const RangeRefused&) {
        body.abandon();
        say(UpdatePhase::status, mf.path,
            "Server refused to go on with " + mf.path + "; starting it afresh.");
        return http_transfer(mf, url, staging, cb, downloaded, 0);
    } catch (const HttpError& error) {
        body.abandon();
        throw_naming_download(error, mf.path);
    }
    // An answer without a body handler call cannot happen; no head, no file.
    if (!body.begun()) throw VerificationError("Hash mismatch for " + mf.path);
    const std::string digest = body.finish();
    // The digest stands for the staging file only if the file holds exactly what was written.
    if (file.status().size != downloaded) {
        throw VerificationError("Hash mismatch for " + mf.path);
    }
    return digest;
}

std::int64_t Patcher::take_up_staging(platform::File& file, std::int64_t held,
                                      const ManifestFile& mf, std::int64_t resume_from,
                                      Sha256& prefix_hash) {
    const std::int64_t start = resume_from > 0 ? resume_point(resume_from, mf.size) : 0;
    // No truncation to zero: on ext4, truncating even an empty file makes its close() start
    // writing back everything written since, which stalls the transfer thread for a large file.
    // Cutting a kept prefix to its resume point does not.
    if (held != start) file.resize(start);
    if (start > 0) {
        say(UpdatePhase::status, mf.path,
            "Resuming " + mf.path + " at " + format_bytes(static_cast<double>(start)) + ".");
        hash_prefix(file, start, prefix_hash, [this] { _check_cancelled(); });
    }
    return start;
}

void Patcher::admit_chunk(const ManifestFile& mf, std::int64_t downloaded, std::int64_t bytes) {
    // A body longer than the manifest's size can never verify: stop at the first byte too many
    // instead of letting a server fill the disk.
    if (downloaded + bytes > mf.size) throw VerificationError("Hash mismatch for " + mf.path);
    if (const std::shared_ptr<RateLimiter>& limiter = options_.download_limiter) {
        limiter->acquire(bytes, [this] { _check_cancelled(); });
    }
}

void Patcher::_seed(const ManifestFile& file, const fs::path& target) {
    const std::shared_ptr<PeerTransport> transport = options_.torrent_transport;
    if (!transport || !file.has_torrent()) return;
    try {
        transport->seed(file, target);
    } catch (const std::exception& error) {
        say(UpdatePhase::status, file.path,
            "P2P sharing unavailable for " + file.path + ": " + error.what());
    } catch (...) {
        say(UpdatePhase::status, file.path,
            "P2P sharing unavailable for " + file.path + ": unknown error");
    }
}

void Patcher::_ensure_executable_bit(const Manifest& manifest) {
    if (!manifest.executable || manifest.executable->empty()) return;
    const fs::path target = _target_path(*manifest.executable);
    std::error_code error;
    std::optional<platform::File> file =
        platform::File::try_open(target, {.follow_links = true}, error);
    if (!file) return;
    // Execute where reading is allowed, as a umask would give it.
    const int execute = static_cast<int>(usual_file_mode(true)) & 0111;
    file->set_permissions(file->status().permissions | execute);
}

}  // namespace kestrane
