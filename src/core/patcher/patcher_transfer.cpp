// Patcher: four verified parallel transfers and their installation by one atomic rename.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "file_util.h"
#include "hashing_writer.h"
#include "patcher/patcher.h"
#include "sha256.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// ".download-{random}.part" beside the target: created exclusively, owner-only. The returned
// descriptor holds a lock on it for as long as it is open, so that no other run's sweep takes
// it for a leftover.
fs::path create_staging_file(const fs::path& folder, int& held) {
    for (;;) {
        fs::path candidate = folder / (".download-" + random_hex(16) + ".part");
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);  // new and ours: nobody else can hold it yet
            held = fd;
            return candidate;
        }
        if (errno != EEXIST) throw_errno(candidate);
    }
}

// Removes the staging file on every way out, if it still exists.
class StagingFile {
  public:
    explicit StagingFile(const fs::path& folder) : path_(create_staging_file(folder, held_)) {}
    ~StagingFile() {
        discard();
        release();
    }
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;

    const fs::path& path() const { return path_; }
    void discard() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    // A fresh, empty staging file at a new name (after a failed peer attempt left who knows what).
    void renew() {
        discard();
        release();
        path_ = create_staging_file(path_.parent_path(), held_);
    }
    // Moves the verified file over the target in one step, with the permissions a file the
    // user made would have, whichever road (HTTP or peers) the staging file took.
    void install(const fs::path& target) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw_errno(path_);
        const ScopedFd closer(fd);
        if (::fchmod(fd, static_cast<mode_t>(usual_file_mode(false))) != 0) throw_errno(path_);
        if (::rename(path_.c_str(), target.c_str()) != 0) throw_errno(target);
    }

  private:
    void release() {
        if (held_ >= 0) ::close(held_);
        held_ = -1;
    }

    fs::path path_;
    int held_ = -1;
};

}  // namespace

bool Patcher::matches_manifest(const ManifestFile& mf, const fs::path& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return false;
    if (static_cast<std::int64_t>(st.st_size) != mf.size) return false;
    return local_sha256(file) == mf.sha256;
}

void Patcher::download(const Manifest& manifest, const std::vector<ManifestFile>& files,
                       const ProgressCallback& cb) {
    std::set<fs::path> targets;
    for (const ManifestFile& file : files) {
        if (!targets.insert(_target_path(file.path)).second) {
            throw ManifestError("Duplicate download destinations in manifest");
        }
    }
    _download_stop.store(false);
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
            if (options_.file_finished_cb) {
                std::lock_guard lock(callback_lock);
                options_.file_finished_cb(file.path);
            }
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
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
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
    StagingFile staging(target.parent_path());
    cb(mf.path, 0, mf.size);

    const std::shared_ptr<PeerTransport> transport = options_.torrent_transport;
    std::string reason;
    if (!transport) {
        reason = "sharing disabled";
    } else if (!mf.has_torrent()) {
        reason = "no torrent in manifest";
    } else {
        status("Downloading " + mf.path + " from CDN and peers...");
        try {
            if (transport->download(mf, staging.path(), cb, url)) {
                if (!matches_manifest(mf, staging.path())) {
                    throw VerificationError("Hash mismatch for " + mf.path);
                }
                _check_cancelled();
                staging.install(target);
                status("Verified " + mf.path + ": torrent (CDN/peers), " + std::to_string(mf.size) +
                       " payload bytes.");
                _seed(mf, target);
                return;
            }
            reason = "peer attempts suspended after an earlier failure";
        } catch (const P2PCancelled&) {
            throw;
        } catch (const std::exception& error) {
            staging.renew();
            reason = error.what();
        }
    }

    status("Using HTTP for " + mf.path + ": " + reason + ".");
    cb(mf.path, 0, mf.size);
    std::int64_t downloaded = 0;
    std::string digest;
    if (transport) transport->start_http(mf.path, url);
    try {
        digest = http_transfer(mf, url, staging.path(), cb, downloaded);
    } catch (...) {
        if (transport) transport->finish_http(mf.path);
        throw;
    }
    if (transport) transport->finish_http(mf.path);
    if (downloaded != mf.size || digest != mf.sha256) {
        throw VerificationError("Hash mismatch for " + mf.path);
    }
    _check_cancelled();
    staging.install(target);
    status("Verified " + mf.path + ": HTTP, " + std::to_string(downloaded) + " payload bytes.");
    _seed(mf, target);
}

std::string Patcher::http_transfer(const ManifestFile& mf, const std::string& url,
                                   const fs::path& staging, const ProgressCallback& cb,
                                   std::int64_t& downloaded) {
    // No O_TRUNC: on ext4, truncating even an empty file makes its close() start writing back
    // everything written since, which stalls the transfer thread for a large file.
    const int fd = ::open(staging.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_errno(staging);
    const ScopedFd closer(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) throw_errno(staging);
    if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) throw_errno(staging);

    HttpOptions request;
    request.connect_timeout = std::chrono::seconds(60);
    request.read_timeout = std::chrono::seconds(60);
    request.follow_redirects = true;
    request.chunk_size = kHttpChunkBytes;
    request.poll = [this] { _check_cancelled(); };

    std::int64_t total = mf.size > 0 ? mf.size : 0;
    const std::shared_ptr<PeerTransport>& transport = options_.torrent_transport;
    // A large file is written and hashed by helper threads while this one receives; a small one
    // right here, where threads would cost more than they save.
    std::optional<Sha256> hash_here;
    std::optional<HashingFileWriter> beside;
    if (mf.size >= kBackgroundWriteBytes) {
        beside.emplace(fd, staging);
    } else {
        hash_here.emplace();
    }
    try {
        http().get_stream(
            url, request,
            [&](const HttpResponseHead& head) {
                raise_for_status(head, url);
                if (const auto length = head.headers.get("Content-Length")) {
                    std::int64_t value = 0;
                    const auto [end, error] =
                        std::from_chars(length->data(), length->data() + length->size(), value);
                    if (error == std::errc() && end == length->data() + length->size() &&
                        value != total) {
                        total = value;
                        cb(mf.path, downloaded, total);
                    }
                }
            },
            [&](std::string_view chunk) {
                _check_cancelled();
                if (chunk.empty()) return;
                // A body longer than the manifest's size can never verify: stop at the first byte
                // too many instead of letting a server fill the disk.
                if (downloaded + static_cast<std::int64_t>(chunk.size()) > mf.size) {
                    throw VerificationError("Hash mismatch for " + mf.path);
                }
                if (beside) {
                    beside->append(chunk);
                } else {
                    write_all(fd, chunk, staging);
                    hash_here->update(chunk);
                }
                downloaded += static_cast<std::int64_t>(chunk.size());
                if (transport)
                    transport->record_http(mf.path, static_cast<std::int64_t>(chunk.size()));
                cb(mf.path, downloaded, total);
            });
    } catch (const HttpError& error) {
        throw_naming_download(error, mf.path);
    }
    const std::string digest = beside ? beside->finish() : hash_here->hex_digest();
    // The digest stands for the staging file only if the file holds exactly what was written.
    if (::fstat(fd, &st) != 0) throw_errno(staging);
    if (static_cast<std::int64_t>(st.st_size) != downloaded) {
        throw VerificationError("Hash mismatch for " + mf.path);
    }
    return digest;
}

void Patcher::_seed(const ManifestFile& file, const fs::path& target) {
    const std::shared_ptr<PeerTransport> transport = options_.torrent_transport;
    if (!transport || !file.has_torrent()) return;
    try {
        transport->seed(file, target);
    } catch (const std::exception& error) {
        status("P2P sharing unavailable for " + file.path + ": " + error.what());
    } catch (...) {
        status("P2P sharing unavailable for " + file.path + ": unknown error");
    }
}

void Patcher::_ensure_executable_bit(const Manifest& manifest) {
    if (!manifest.executable || manifest.executable->empty()) return;
    const fs::path target = _target_path(*manifest.executable);
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) return;
    // Execute where reading is allowed, as a umask would give it.
    const mode_t execute = static_cast<mode_t>(usual_file_mode(true)) & 0111;
    if (::chmod(target.c_str(), (st.st_mode & 07777) | execute) != 0) throw_errno(target);
}

}  // namespace kestrane
