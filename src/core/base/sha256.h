#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrane::platform {
class File;
}

namespace kestrane {

// A fetched file whose size or SHA-256 differs from what its manifest promised.
class VerificationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Whether `text` is a digest as this program writes them: 64 lowercase hexadecimal digits.
bool is_sha256_hex(std::string_view text);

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

// SHA-256 of a file read in 1 MiB blocks; `before_block`, when given, runs before each read
// (a cancellation point). Throws FileSystemError when the file cannot be opened or read.
std::string sha256_file(const std::filesystem::path& path,
                        const std::function<void()>& before_block = {});

// SHA-256 of everything an open file holds, read from offset 0.
std::string sha256_of(const platform::File& file, const std::function<void()>& before_block = {});

}  // namespace kestrane
