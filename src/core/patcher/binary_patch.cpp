#include "patcher/binary_patch.h"

// For the window limits and ZSTD_d_stableOutBuffer (in libzstd's experimental section since
// 1.4.4; the build takes the library's own header, so they match the library it links).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/file_util.h"
#include "base/sha256.h"

namespace kestrane {
namespace fs = std::filesystem;

namespace {

// A whole file mapped for reading; an empty file maps nothing.
class ReadMapping {
  public:
    explicit ReadMapping(const fs::path& path)
        : file_(open_regular_file(path)),
          mapping_(file_, static_cast<std::size_t>(file_.status().size),
                   platform::FileMapping::Access::read) {
        // Both sides of a patch move through their files front to back.
        mapping_.advise_sequential();
    }
    const void* data() const { return mapping_.data(); }
    std::size_t size() const { return mapping_.size(); }

  private:
    platform::File file_;
    platform::FileMapping mapping_;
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

    platform::File out = platform::File::open(patch, {.access = platform::FileAccess::write,
                                                      .create = true,
                                                      .exclusive = true,
                                                      .follow_links = true,
                                                      .permissions = 0644});
    std::int64_t written = 0;
    std::vector<char> buffer(ZSTD_CStreamOutSize());
    ZSTD_inBuffer in{new_data.data(), new_data.size(), 0};
    for (;;) {
        ZSTD_outBuffer chunk{buffer.data(), buffer.size(), 0};
        const std::size_t left = ZSTD_compressStream2(cctx.get(), &chunk, &in, ZSTD_e_end);
        check(left, "patch");
        out.write_at(buffer.data(), chunk.pos, written);
        written += static_cast<std::int64_t>(chunk.pos);
        if (left == 0) break;
    }
}

PatchOutput apply_patch(const fs::path& old_file, const fs::path& patch, const fs::path& output,
                        std::int64_t expected_size,
                        const std::function<void(std::int64_t)>& progress) {
    const ReadMapping old_data(old_file);
    const platform::File input = open_regular_file(patch, true);
    platform::File out = platform::File::open(output, {.access = platform::FileAccess::read_write,
                                                       .create = true,
                                                       .truncate = true,
                                                       .permissions = 0644});
    const auto size = static_cast<std::size_t>(expected_size);
    // The space is claimed first: a full disk is an error here, not a fault while writing
    // into the mapping.
    out.allocate(expected_size);
    platform::FileMapping mapping(out, size, platform::FileMapping::Access::write);
    mapping.advise_sequential();
    char* target = mapping.data();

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
    std::int64_t read = 0;
    for (;;) {
        const std::size_t got = input.read_at(buffer.data(), buffer.size(), read);
        if (got == 0) break;
        read += static_cast<std::int64_t>(got);
        if (ended) throw PatchError("Patch has data after its end");
        ZSTD_inBuffer in{buffer.data(), got, 0};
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
