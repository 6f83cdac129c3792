#include "patcher/hash_cache.h"

namespace kestrane {

std::optional<std::string> HashCache::lookup(const std::string& key,
                                             const FileSignature& signature) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || !(it->second.first == signature)) return std::nullopt;
    return it->second.second;
}

std::optional<bool> HashCache::holds(const std::string& key, const FileSignature& signature,
                                     const std::string& digest) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || !(it->second.first == signature)) return std::nullopt;
    return it->second.second == digest;
}

void HashCache::store(const std::string& key, const FileSignature& signature, std::string digest) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(key, std::make_pair(signature, std::move(digest)));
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
