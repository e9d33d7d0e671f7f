#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "PipeKit/Resource.hpp"
#include "platform/rx/Observer.hpp"

namespace PipeKit {

// The unanswered requests of one request client: the observer of each request's current
// emission, filed under the request's id. Every emission gets a token of its own, so that an
// emission that ends removes its own entry only, never the one of a later emission filed under
// the same id. Each operation holds the lock for that operation only; observers are called by
// the callers, after the lock is released.
//
// Threads: every operation is safe from any thread.
template <class Key>
class RequestStore {
public:
    using Observer = platform::rx::Observer<Resource>;
    using Token = std::uint64_t;

    // Files `observer` under `key`, replacing any observer filed there before. Nothing (and no
    // token) once the store is closed.
    std::optional<Token> file(const Key& key, Observer observer) {
        // Dropping the replaced observer may end its subscription, which calls back into the
        // store: it is released only after the lock.
        Observer replaced;
        std::lock_guard lock(mutex_);
        if (closed_) return std::nullopt;
        const Token token = nextToken_++;
        auto [it, inserted] = entries_.try_emplace(key, Entry{token, observer});
        if (!inserted) {
            replaced = std::move(it->second.observer);
            it->second = Entry{token, std::move(observer)};
        }
        return token;
    }

    bool contains(const Key& key) const {
        std::lock_guard lock(mutex_);
        return entries_.count(key) != 0;
    }

    // Takes out whatever is filed under `key`.
    std::optional<Observer> take(const Key& key) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        auto observer = std::move(it->second.observer);
        entries_.erase(it);
        return observer;
    }

    // Takes out the entry under `key` when it is still the one filed with `token`. `replaced`
    // tells whether another emission's entry holds the key now.
    std::optional<Observer> takeOwn(const Key& key, Token token, bool* replaced = nullptr) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (replaced) *replaced = it != entries_.end() && it->second.token != token;
        if (it == entries_.end() || it->second.token != token) return std::nullopt;
        auto observer = std::move(it->second.observer);
        entries_.erase(it);
        return observer;
    }

    // Empties the store, handing back every observer; with `close`, the store files nothing more.
    std::vector<Observer> takeAll(bool close = false) {
        std::vector<Observer> observers;
        std::lock_guard lock(mutex_);
        if (close) closed_ = true;
        observers.reserve(entries_.size());
        for (auto& [key, entry] : entries_) observers.push_back(std::move(entry.observer));
        entries_.clear();
        return observers;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        Token token;
        Observer observer;
    };

    mutable std::mutex mutex_;
    std::map<Key, Entry> entries_;
    Token nextToken_ = 1;
    bool closed_ = false;
};

}  // namespace PipeKit
