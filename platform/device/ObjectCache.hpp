#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace platform::device {

// A bounded in-memory cache, safe for concurrent use. With a count limit it holds at most that
// many objects, dropping the least recently used first; a lookup may therefore miss for a key that
// was stored. Values are copied in and out.
template <class Key, class Value, class Hash = std::hash<Key>>
class ObjectCache {
public:
    // 0: no limit.
    explicit ObjectCache(std::size_t countLimit = 0) : countLimit_(countLimit) {}
    ObjectCache(const ObjectCache&) = delete;
    ObjectCache& operator=(const ObjectCache&) = delete;

    std::size_t countLimit() const {
        std::lock_guard lock(mutex_);
        return countLimit_;
    }

    void setCountLimit(std::size_t limit) {
        std::lock_guard lock(mutex_);
        countLimit_ = limit;
        trim();
    }

    std::optional<Value> object(const Key& key) {
        std::lock_guard lock(mutex_);
        const auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        order_.splice(order_.end(), order_, it->second);
        return it->second->second;
    }

    void setObject(Value value, const Key& key) {
        std::lock_guard lock(mutex_);
        if (const auto it = index_.find(key); it != index_.end()) {
            it->second->second = std::move(value);
            order_.splice(order_.end(), order_, it->second);
            return;
        }
        order_.emplace_back(key, std::move(value));
        index_.emplace(key, std::prev(order_.end()));
        trim();
    }

    void removeObject(const Key& key) {
        std::lock_guard lock(mutex_);
        const auto it = index_.find(key);
        if (it == index_.end()) return;
        order_.erase(it->second);
        index_.erase(it);
    }

    // Purges everything.
    void removeAllObjects() {
        std::lock_guard lock(mutex_);
        index_.clear();
        order_.clear();
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return order_.size();
    }

private:
    using Entries = std::list<std::pair<Key, Value>>;

    void trim() {
        while (countLimit_ > 0 && order_.size() > countLimit_) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
    }

    mutable std::mutex mutex_;
    std::size_t countLimit_;
    Entries order_;  // least recently used first
    std::unordered_map<Key, typename Entries::iterator, Hash> index_;
};

}  // namespace platform::device
