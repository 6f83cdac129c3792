/*
 * Hashes and writes a stream of bytes at the same time, on two helper threads. append fills
 * fixed-size blocks on the caller's thread and queues each full one for both helpers; a block
 * becomes free again when both are done with it. finish hands over the last partial block, waits
 * for the helpers and returns the digest. append and finish belong to one thread, and nothing may
 * be appended after finish.
 */
#include "hashing_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "file_util.h"
#include "platform/files.h"
#include "sha256.h"

namespace kestrane {

namespace {

// Memory from aligned_alloc must go back through free, not delete.
struct FreeDeleter {
    void operator()(char* data) const { std::free(data); }
};

// Direct I/O wants buffers aligned to the device's block; a page is a multiple of every one.
std::unique_ptr<char, FreeDeleter> page_aligned_block(std::size_t size) {
    // aligned_alloc expects a size that is a multiple of the alignment, so block sizes must be
    // whole pages.
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t alignment = page > 0 ? static_cast<std::size_t>(page) : 4096;
    char* data = static_cast<char*>(std::aligned_alloc(alignment, size));
    if (data == nullptr) throw std::bad_alloc();
    return std::unique_ptr<char, FreeDeleter>(data);
}

}  // namespace

struct HashingFileWriter::Impl {
    struct Block {
        std::unique_ptr<char, FreeDeleter> data;
        std::size_t size = 0;
        off_t offset = 0;
        int helpers_left = 0;  // the hash and the write, while it is with them
    };

    int fd;
    std::filesystem::path path;
    bool direct = false;  // touched by the writing thread only, once started

    // Guards the queues, the helper counts, the two stop flags and failure while the helpers run.
    // Block contents need no lock: they belong to the filling thread until hand_over, and after
    // that both helpers only read them.
    std::mutex lock;
    std::condition_variable changed;
    std::array<Block, kBlocks> blocks;
    std::deque<std::size_t> free_blocks, to_hash, to_write;
    // Index of the block being filled, used by the appending thread alone; kBlocks, one past the
    // last index, means there is none.
    std::size_t filling = kBlocks;  // none
    off_t next_offset = 0;
    bool no_more = false;  // every block has been handed over
    bool abandon = false;  // stop without finishing
    // The first failure of either helper. It is not cleared, so the writer cannot be used again
    // after one.
    std::exception_ptr failure;
    std::unique_ptr<Sha256> hash;
    std::thread hasher, writer;

    // The lock must be held. The count goes from 2 to 1 for the helper that finishes first, and
    // the second one brings it to 0 and frees the block.
    void release(std::size_t index) {
        if (--blocks[index].helpers_left == 0) {
            free_blocks.push_back(index);
            changed.notify_all();
        }
    }

    // Runs `work` on each block of `queue` in order until no more blocks come.
    template <typename Work>
    void serve(std::deque<std::size_t>& queue, const char* name, Work work) {
        pthread_setname_np(pthread_self(), name);
        std::unique_lock guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return !queue.empty() || no_more || abandon; });
            // With no_more set, the blocks still queued are served before the thread ends; abandon
            // ends it at once.
            if (abandon || queue.empty()) return;
            const std::size_t index = queue.front();
            queue.pop_front();
            // After a failure blocks still pass through without work. They must be released all
            // the same, or finish would wait for them forever.
            const bool skip = failure != nullptr;
            // The lock is dropped during the work, so the other helper and append can go on.
            guard.unlock();
            if (!skip) {
                try {
                    work(blocks[index]);
                } catch (...) {
                    guard.lock();
                    if (!failure) failure = std::current_exception();
                    release(index);
                    continue;
                }
            }
            guard.lock();
            release(index);
        }
    }

    // Writes at explicit positions and carries on after a short write: if 600 of 1000 bytes at
    // offset 4096 are taken, the next call writes 400 at 4696.
    void write_block(const Block& block) {
        std::size_t done = 0;
        while (done < block.size) {
            const ssize_t n = ::pwrite(fd, block.data.get() + done, block.size - done,
                                       block.offset + static_cast<off_t>(done));
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EINVAL && direct) {
                // Refused for direct I/O (the last, partial block on most file systems, or a
                // file system that takes no direct writes): the page cache takes the rest.
                direct = false;
                // done is unchanged, so the loop tries the same range again. With direct now
                // false, a second EINVAL is thrown as an error.
                platform::use_page_cache(fd);
            } else {
                throw_errno(path);
            }
        }
    }

    // The lock must be held and the block's size final. All waiters share one condition variable,
    // so notify_all is needed to reach both helpers.
    void hand_over(std::size_t index) {
        blocks[index].helpers_left = 2;
        to_hash.push_back(index);
        to_write.push_back(index);
        changed.notify_all();
    }

    // Call it without the lock and after setting no_more or abandon, or the joins never return.
    // The joinable tests allow a second call, as when the destructor follows finish.
    void stop_helpers() {
        if (hasher.joinable()) hasher.join();
        if (writer.joinable()) writer.join();
        platform::use_page_cache(fd);  // nothing to undo when it was never bypassed
    }
};

// The descriptor is not closed here and must stay open until the destructor has run. To resume at
// offset 3000 with a digest of the whole file, primed must already have hashed those 3000 bytes;
// without it the digest covers just what is appended.
HashingFileWriter::HashingFileWriter(int fd, std::filesystem::path path, std::int64_t start,
                                     std::unique_ptr<Sha256> primed)
    : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.fd = fd;
    impl.path = std::move(path);
    impl.next_offset = static_cast<off_t>(start);
    impl.hash = primed ? std::move(primed) : std::make_unique<Sha256>();
    for (std::size_t i = 0; i < kBlocks; ++i) {
        impl.blocks[i].data = page_aligned_block(kBlockBytes);
        impl.free_blocks.push_back(i);
    }
    // Done before the threads start, since direct belongs to the writing thread from then on.
    impl.direct = platform::bypass_page_cache(fd);
    impl.hasher = std::thread([&impl] {
        impl.serve(impl.to_hash, "download-hash", [&impl](const Impl::Block& block) {
            impl.hash->update(block.data.get(), block.size);
        });
    });
    // The destructor does not run when the constructor throws, and destroying a thread that is
    // still joinable would end the program.
    try {
        impl.writer = std::thread([&impl] {
            impl.serve(impl.to_write, "download-write",
                       [&impl](const Impl::Block& block) { impl.write_block(block); });
        });
    } catch (...) {
        // No second thread to be had: the first one stops before the failure goes on.
        {
            std::lock_guard guard(impl.lock);
            impl.abandon = true;
        }
        impl.changed.notify_all();
        impl.stop_helpers();
        throw;
    }
}

// Without a finished run, queued blocks are dropped and just the block a helper is working on is
// completed.
HashingFileWriter::~HashingFileWriter() {
    {
        std::lock_guard guard(impl_->lock);
        impl_->abandon = true;
    }
    impl_->changed.notify_all();
    impl_->stop_helpers();
}

void HashingFileWriter::append(std::string_view bytes) {
    Impl& impl = *impl_;
    while (!bytes.empty()) {
        if (impl.filling == kBlocks) {
            std::unique_lock guard(impl.lock);
            // Waits when every block is still with the helpers, which bounds the memory used. A
            // helper's failure reaches the caller here or in finish, so an append that fits into
            // the current block does not report it.
            impl.changed.wait(guard, [&] { return !impl.free_blocks.empty() || impl.failure; });
            if (impl.failure) std::rethrow_exception(impl.failure);
            impl.filling = impl.free_blocks.front();
            impl.free_blocks.pop_front();
            impl.blocks[impl.filling].size = 0;
            impl.blocks[impl.filling].offset = impl.next_offset;
        }
        Impl::Block& block = impl.blocks[impl.filling];
        // If blocks held 4 bytes, appending 10 from offset 0 would hand over blocks at 0 and 4 and
        // keep 2 bytes in a block at 8.
        const std::size_t n = std::min(bytes.size(), kBlockBytes - block.size);
        std::memcpy(block.data.get() + block.size, bytes.data(), n);
        block.size += n;
        impl.next_offset += static_cast<off_t>(n);
        bytes.remove_prefix(n);
        if (block.size == kBlockBytes) {
            std::lock_guard guard(impl.lock);
            impl.hand_over(impl.filling);
            impl.filling = kBlocks;
        }
    }
}

std::string HashingFileWriter::finish() {
    Impl& impl = *impl_;
    {
        std::unique_lock guard(impl.lock);
        if (impl.filling != kBlocks) {
            impl.hand_over(impl.filling);
            impl.filling = kBlocks;
        }
        impl.no_more = true;
        impl.changed.notify_all();
        // All blocks being free means that everything queued has passed both helpers, including
        // blocks skipped after a failure.
        impl.changed.wait(guard, [&] { return impl.free_blocks.size() == kBlocks; });
    }
    // Outside the guarded scope, because the helpers need the lock to wake up and end. Once they
    // are joined, failure and hash can be read without it.
    impl.stop_helpers();
    if (impl.failure) std::rethrow_exception(impl.failure);
    return impl.hash->hex_digest();
}

}  // namespace kestrane
