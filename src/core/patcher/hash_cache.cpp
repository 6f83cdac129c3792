/*
 * Remembers file digests by key, each bound to the signature it was stored with, so a changed
 * signature counts as a miss. One mutex guards the map in every method.
 */
#include "patcher/hash_cache.h"

#include <algorithm>

namespace kestrane {

std::optional<std::string> HashCache::lookup(const std::string& key,
                                             const FileSignature& signature) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || !(it->second.signature == signature)) return std::nullopt;
    return std::string(it->second.digest());
}

// An empty result means no digest is known for this signature; false means one is known and
// differs.
std::optional<bool> HashCache::holds(const std::string& key, const FileSignature& signature,
                                     const std::string& digest) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || !(it->second.signature == signature)) return std::nullopt;
    return it->second.digest() == digest;
}

void HashCache::store(const std::string& key, const FileSignature& signature, std::string digest) {
    std::lock_guard lock(mutex_);
    Entry entry;
    entry.signature = signature;
    // Only a digest of exactly the array's length is kept inside the entry; any other length goes
    // to the string.
    if (digest.size() == entry.sha256.size()) {
        std::copy(digest.begin(), digest.end(), entry.sha256.begin());
        entry.in_place = true;
    } else {
        entry.other = std::move(digest);
    }
    // Replaces the key's older entry, so a stale signature leaves nothing behind.
    entries_.insert_or_assign(key, std::move(entry));
}

void HashCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::size_t HashCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace kestrane
