#include "net/hashing_writer.h"

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/file_util.h"
#include "base/sha256.h"
#include "platform/system.h"

namespace kestrane {

namespace {

struct AlignedDeleter {
    std::size_t alignment;
    void operator()(char* data) const { ::operator delete[](data, std::align_val_t(alignment)); }
};

// Direct I/O wants buffers aligned to the device's block; a page is a multiple of every one.
std::unique_ptr<char[], AlignedDeleter> page_aligned_block(std::size_t size) {
    const std::size_t alignment = platform::memory_page_size();
    char* data = static_cast<char*>(::operator new[](size, std::align_val_t(alignment)));
    return std::unique_ptr<char[], AlignedDeleter>(data, AlignedDeleter{alignment});
}

}  // namespace

struct HashingFileWriter::Impl {
    struct Block {
        std::unique_ptr<char[], AlignedDeleter> data;
        std::size_t size = 0;
        std::int64_t offset = 0;
        int helpers_left = 0;  // the hash and the write, while it is with them
    };

    platform::File* file = nullptr;
    bool direct = false;  // touched by the writing thread only, once started

    std::mutex lock;
    std::condition_variable changed;
    std::array<Block, kBlocks> blocks;
    std::deque<std::size_t> free_blocks, to_hash, to_write;
    std::size_t filling = kBlocks;  // none
    std::int64_t next_offset = 0;
    bool no_more = false;  // every block has been handed over
    bool abandon = false;  // stop without finishing
    std::exception_ptr failure;
    std::unique_ptr<Sha256> hash;
    std::thread hasher, writer;

    void release(std::size_t index) {
        if (--blocks[index].helpers_left == 0) {
            free_blocks.push_back(index);
            changed.notify_all();
        }
    }

    // Runs `work` on each block of `queue` in order until no more blocks come.
    template <typename Work>
    void serve(std::deque<std::size_t>& queue, const char* name, Work work) {
        platform::name_current_thread(name);
        std::unique_lock guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return !queue.empty() || no_more || abandon; });
            if (abandon || queue.empty()) return;
            const std::size_t index = queue.front();
            queue.pop_front();
            const bool skip = failure != nullptr;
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

    void write_block(const Block& block) {
        try {
            file->write_at(block.data.get(), block.size, block.offset);
        } catch (const FileSystemError& error) {
            if (!direct || error.code() != std::errc::invalid_argument) throw;
            // Refused for direct I/O (the last, partial block on most file systems, or a file
            // system that takes no direct writes): the page cache takes it and the rest. A
            // part that went through already is written again with the same bytes.
            direct = false;
            file->use_page_cache();
            file->write_at(block.data.get(), block.size, block.offset);
        }
    }

    void hand_over(std::size_t index) {
        blocks[index].helpers_left = 2;
        to_hash.push_back(index);
        to_write.push_back(index);
        changed.notify_all();
    }

    void stop_helpers() {
        if (hasher.joinable()) hasher.join();
        if (writer.joinable()) writer.join();
        file->use_page_cache();  // nothing to undo when it was never bypassed
    }
};

HashingFileWriter::HashingFileWriter(platform::File& file, std::int64_t start,
                                     std::unique_ptr<Sha256> primed)
    : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.file = &file;
    impl.next_offset = start;
    impl.hash = primed ? std::move(primed) : std::make_unique<Sha256>();
    for (std::size_t i = 0; i < kBlocks; ++i) {
        impl.blocks[i].data = page_aligned_block(kBlockBytes);
        impl.free_blocks.push_back(i);
    }
    impl.direct = file.bypass_page_cache();
    impl.hasher = std::thread([&impl] {
        impl.serve(impl.to_hash, "download-hash", [&impl](const Impl::Block& block) {
            impl.hash->update(block.data.get(), block.size);
        });
    });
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
            impl.changed.wait(guard, [&] { return !impl.free_blocks.empty() || impl.failure; });
            if (impl.failure) std::rethrow_exception(impl.failure);
            impl.filling = impl.free_blocks.front();
            impl.free_blocks.pop_front();
            impl.blocks[impl.filling].size = 0;
            impl.blocks[impl.filling].offset = impl.next_offset;
        }
        Impl::Block& block = impl.blocks[impl.filling];
        const std::size_t n = std::min(bytes.size(), kBlockBytes - block.size);
        std::memcpy(block.data.get() + block.size, bytes.data(), n);
        block.size += n;
        impl.next_offset += static_cast<std::int64_t>(n);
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
        impl.changed.wait(guard, [&] { return impl.free_blocks.size() == kBlocks; });
    }
    impl.stop_helpers();
    if (impl.failure) std::rethrow_exception(impl.failure);
    return impl.hash->hex_digest();
}

}  // namespace kestrane
