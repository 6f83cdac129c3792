#include "base/sha256.h"

#include <openssl/evp.h>

#include <vector>

#include "base/file_util.h"

#include <stdexcept>

namespace kestrane {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(impl_->ctx);
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(impl_->ctx);
}

void Sha256::update(const void* data, std::size_t size) {
    if (size != 0 && EVP_DigestUpdate(impl_->ctx, data, size) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, digest, &length) != 1) {
        throw std::runtime_error("SHA-256 final failed");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    Sha256 hash;
    hash.update(data);
    return hash.hex_digest();
}

std::string sha256_file(const std::filesystem::path& path,
                        const std::function<void()>& before_block) {
    // Never a FIFO or a device: those would block or never end.
    return sha256_of(open_regular_file(path, true), before_block);
}

std::string sha256_of(const platform::File& file, const std::function<void()>& before_block) {
    static constexpr std::size_t kBlockBytes = 1048576;
    // One buffer per thread, kept for the thread's life, and with no destructor: MinGW-w64 runs
    // a thread-local object's destructor after it has freed the object's storage (GCC bug
    // 80816), and the heap of a Windows launcher was corrupted at the end of each job thread.
    thread_local char buffer[kBlockBytes];
    Sha256 hash;
    std::int64_t offset = 0;
    for (;;) {
        if (before_block) before_block();
        const std::size_t n = file.read_at(buffer, sizeof buffer, offset);
        if (n == 0) break;
        hash.update(buffer, n);
        offset += static_cast<std::int64_t>(n);
    }
    return hash.hex_digest();
}

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace kestrane
