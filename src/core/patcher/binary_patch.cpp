#include "patcher/binary_patch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
// For the window limits and ZSTD_d_stableOutBuffer (in libzstd's experimental section since
// 1.4.4; the build takes the library's own header, so they match the library it links).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "file_util.h"
#include "sha256.h"

namespace kestrane {
namespace fs = std::filesystem;

namespace {

// A whole file mapped for reading; an empty file maps nothing.
class ReadMapping {
  public:
    explicit ReadMapping(const fs::path& path) : fd_(open_regular_file(path)) {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) throw_errno(path);
        size_ = static_cast<std::size_t>(st.st_size);
        if (size_ == 0) return;
        data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
        if (data_ == MAP_FAILED) {
            data_ = nullptr;
            throw_errno(path);
        }
        // Both sides of a patch move through their files front to back.
        ::madvise(data_, size_, MADV_SEQUENTIAL);
    }
    ~ReadMapping() {
        if (data_ != nullptr) ::munmap(data_, size_);
    }
    ReadMapping(const ReadMapping&) = delete;
    ReadMapping& operator=(const ReadMapping&) = delete;
    const void* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    ScopedFd fd_;
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

void check(std::size_t result, const char* what) {
    if (ZSTD_isError(result))
        throw PatchError(std::string(what) + ": " + ZSTD_getErrorName(result));
}

// As `zstd --patch-from` does: a window that reaches from the end of the new file back over
// the whole old one.
int window_log(std::size_t old_size, std::size_t new_size) {
    const std::size_t reach = std::max<std::size_t>({old_size, new_size, 1});
    int log = 0;
    while ((std::size_t{1} << log) < reach && log < ZSTD_WINDOWLOG_MAX_64) ++log;
    return std::clamp(log + 1, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX_64);
}

}  // namespace

void make_patch(const fs::path& old_file, const fs::path& new_file, const fs::path& patch,
                int level, int threads) {
    const ReadMapping old_data(old_file);
    const ReadMapping new_data(new_file);
    if (static_cast<std::int64_t>(old_data.size()) >= kPatchReferenceLimit) {
        throw PatchError("The old file is too large to patch from: " + old_file.string());
    }
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) throw std::bad_alloc();
    check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level), "patch level");
    check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1), "patch");
    check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog,
                                 window_log(old_data.size(), new_data.size())),
          "patch window");
    check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1), "patch");
    if (threads > 1) {
        // A library built without threads refuses this; it then compresses on this thread.
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, threads);
    }
    check(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), new_data.size()), "patch");
    check(ZSTD_CCtx_refPrefix(cctx.get(), old_data.data(), old_data.size()), "patch reference");

    const ScopedFd out(::open(patch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0) throw_errno(patch);
    std::vector<char> buffer(ZSTD_CStreamOutSize());
    ZSTD_inBuffer in{new_data.data(), new_data.size(), 0};
    for (;;) {
        ZSTD_outBuffer chunk{buffer.data(), buffer.size(), 0};
        const std::size_t left = ZSTD_compressStream2(cctx.get(), &chunk, &in, ZSTD_e_end);
        check(left, "patch");
        write_all(out.get(), std::string_view(buffer.data(), chunk.pos), patch);
        if (left == 0) break;
    }
}

PatchOutput apply_patch(const fs::path& old_file, const fs::path& patch, const fs::path& output,
                        std::int64_t expected_size,
                        const std::function<void(std::int64_t)>& progress) {
    const ReadMapping old_data(old_file);
    const ScopedFd input(open_regular_file(patch));
    const ScopedFd out(
        ::open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (out.get() < 0) throw_errno(output);
    const auto size = static_cast<std::size_t>(expected_size);
    // The space is claimed first: a full disk is an error here, not a fault while writing
    // into the mapping.
    if (size > 0) {
        if (const int error = ::posix_fallocate(out.get(), 0, expected_size); error != 0) {
            throw FileSystemError(std::error_code(error, std::generic_category()), output);
        }
    }
    char* target = nullptr;
    if (size > 0) {
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, out.get(), 0);
        if (mapped == MAP_FAILED) throw_errno(output);
        target = static_cast<char*>(mapped);
        ::madvise(mapped, size, MADV_SEQUENTIAL);
    }
    struct Unmap {
        char* data;
        std::size_t size;
        ~Unmap() {
            if (data != nullptr) ::munmap(data, size);
        }
    } unmap{target, size};

    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx) throw std::bad_alloc();
    check(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX_64), "patch");
    // zstd writes straight into the mapped output and finds its matches there, so it keeps no
    // window of its own: memory stays small whatever the size of the file.
    check(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, 1), "patch");
    check(ZSTD_DCtx_refPrefix(dctx.get(), old_data.data(), old_data.size()), "patch reference");

    Sha256 sha;
    std::vector<char> buffer(ZSTD_DStreamInSize());
    ZSTD_outBuffer result{target, size, 0};
    std::size_t hashed = 0;
    bool ended = false;
    for (;;) {
        const ssize_t got = ::read(input.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw_errno(patch);
        if (got == 0) break;
        if (ended) throw PatchError("Patch has data after its end");
        ZSTD_inBuffer in{buffer.data(), static_cast<std::size_t>(got), 0};
        while (in.pos < in.size && !ended) {
            const std::size_t before_in = in.pos;
            const std::size_t before_out = result.pos;
            const std::size_t left = ZSTD_decompressStream(dctx.get(), &result, &in);
            check(left, "Patch cannot be applied");
            ended = left == 0;
            if (!ended && in.pos == before_in && result.pos == before_out) {
                // No room left for what the patch still produces.
                throw PatchError("Patch makes a larger file than expected");
            }
        }
        if (ended && in.pos < in.size) throw PatchError("Patch has data after its end");
        if (result.pos > hashed) {
            sha.update(target + hashed, result.pos - hashed);
            hashed = result.pos;
            if (progress) progress(static_cast<std::int64_t>(hashed));
        }
    }
    if (!ended) throw PatchError("Patch ends too early");
    if (result.pos != size) throw PatchError("Patch makes a smaller file than expected");
    // Like a file that arrives whole, the result reaches the disk in the system's own time:
    // the rename that installs it is what makes it the game's file.
    return {static_cast<std::int64_t>(result.pos), sha.hex_digest()};
}

}  // namespace kestrane
