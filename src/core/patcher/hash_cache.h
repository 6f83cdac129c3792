#pragma once

// Digests of local files, kept by their owner between checks. An entry is valid only while the
// file's five signature values are unchanged. The lock is held for one lookup, store or clear,
// never while a file is read.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrane {

struct FileSignature {
    std::uint64_t device = 0;
    std::uint64_t file_number = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const FileSignature&, const FileSignature&) = default;
};

class HashCache {
  public:
    // The cached digest when an entry for `key` carries exactly `signature`.
    std::optional<std::string> lookup(const std::string& key, const FileSignature& signature) const;
    // Whether the entry for `key` carries `signature` and the digest `digest`; nothing when
    // there is no such entry (no copy of the digest: a check asks this once per file).
    std::optional<bool> holds(const std::string& key, const FileSignature& signature,
                              const std::string& digest) const;
    void store(const std::string& key, const FileSignature& signature, std::string digest);
    void clear();
    std::size_t size() const;

  private:
    // A SHA-256 in hex is kept in the entry itself: a check compares twenty thousand of them,
    // and a digest elsewhere on the heap is one more cache miss each.
    struct Entry {
        FileSignature signature;
        std::array<char, 64> sha256{};
        bool in_place = false;
        std::string other;  // a digest of another form
        std::string_view digest() const {
            return in_place ? std::string_view(sha256.data(), sha256.size()) : other;
        }
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kestrane
