#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestrane {

// Incremental SHA-256 on OpenSSL's EVP interface (which uses the CPU's SHA instructions).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // 64 lowercase hexadecimal digits. The object cannot be updated afterwards.
    std::string hex_digest();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);

}  // namespace kestrane
