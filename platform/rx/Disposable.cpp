/*
 * Implements the disposable handles: a one-shot action, a keyed group, a single replaceable slot
 * and a bag owned by an object. Each container takes its lock only to change its own bookkeeping.
 * It moves the entries it gives up into a local and disposes or releases them after the lock is
 * gone, because teardown can run arbitrary code that may call back into the same container. Once a
 * group or slot is disposed, anything added later is disposed at once instead of stored.
 */
#include "platform/rx/Disposable.hpp"

#include <algorithm>
#include <atomic>

namespace platform::rx {
namespace {

class ActionDisposable final : public DisposableBase {
public:
    explicit ActionDisposable(std::function<void()> action) : action_(std::move(action)) {}

    void dispose() override {
        // exchange returns the old flag, so only the first of several repeated or concurrent calls
        // sees false and goes on; every later call returns at once.
        if (disposed_.exchange(true)) return;
        // Only the thread that won the exchange touches the action from here on.
        auto action = std::move(action_);
        // A moved-from std::function is left in an unspecified state, so it is cleared explicitly
        // and no longer holds anything the action captured.
        action_ = nullptr;
        if (action) action();
    }
    bool isDisposed() const override { return disposed_.load(); }

private:
    std::atomic<bool> disposed_{false};
    std::function<void()> action_;
};

}  // namespace

Disposable Disposable::create(std::function<void()> action) {
    return Disposable(std::make_shared<ActionDisposable>(std::move(action)));
}

// With a null action, dispose only flips the flag, since an empty action is skipped.
Disposable Disposable::create() { return create(nullptr); }

void Disposable::disposed(DisposeBag& bag) const { bag.insert(*this); }

// --- CompositeDisposable

class CompositeDisposable::Impl final : public DisposableBase {
public:
    Key add(Disposable disposable) {
        {
            std::lock_guard lock(mutex_);
            if (!disposed_) {
                const auto key = nextKey_++;
                items_.emplace(key, std::move(disposable));
                return key;
            }
        }
        // A disposed group stores nothing: the newcomer is disposed outside the lock and gets key
        // 0. Keys are issued from 1, so erasing 0 finds nothing.
        disposable.dispose();
        return 0;
    }

    void erase(Key key) {
        Disposable removed;  // released outside the lock: its destructor may run arbitrary code
        std::lock_guard lock(mutex_);
        auto it = items_.find(key);
        if (it == items_.end()) return;
        removed = std::move(it->second);
        items_.erase(it);
    }

    void dispose() override {
        std::map<Key, Disposable> items;
        {
            std::lock_guard lock(mutex_);
            if (disposed_) return;
            disposed_ = true;
            // Swapping out the whole map lets every item be disposed unlocked; an add racing with
            // this sees disposed_ and disposes its own item.
            items.swap(items_);
        }
        for (auto& [key, item] : items) item.dispose();
    }

    bool isDisposed() const override {
        std::lock_guard lock(mutex_);
        return disposed_;
    }

private:
    mutable std::mutex mutex_;
    bool disposed_ = false;
    Key nextKey_ = 1;
    std::map<Key, Disposable> items_;
};

CompositeDisposable::CompositeDisposable() : impl_(std::make_shared<Impl>()) {}
CompositeDisposable::Key CompositeDisposable::add(Disposable disposable) const { return impl_->add(std::move(disposable)); }
void CompositeDisposable::erase(Key key) const { impl_->erase(key); }
void CompositeDisposable::dispose() const { impl_->dispose(); }
bool CompositeDisposable::isDisposed() const { return impl_->isDisposed(); }
CompositeDisposable::operator Disposable() const { return Disposable(impl_); }

// --- SerialDisposable

class SerialDisposable::Impl final : public DisposableBase {
public:
    void set(Disposable disposable) {
        Disposable previous;
        bool accepted = false;
        {
            std::lock_guard lock(mutex_);
            if (!disposed_) {
                // The old occupant is only moved out here and is disposed below, once the lock is
                // gone; when the slot was already disposed, previous stays empty and its dispose
                // does nothing.
                previous = std::move(current_);
                current_ = std::move(disposable);
                accepted = true;
            }
        }
        if (!accepted) disposable.dispose();
        previous.dispose();
    }

    void dispose() override {
        Disposable current;
        {
            std::lock_guard lock(mutex_);
            if (disposed_) return;
            disposed_ = true;
            current = std::move(current_);
        }
        current.dispose();
    }

    bool isDisposed() const override { return disposed_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> disposed_{false};
    Disposable current_;
};

SerialDisposable::SerialDisposable() : impl_(std::make_shared<Impl>()) {}
void SerialDisposable::set(Disposable disposable) const { impl_->set(std::move(disposable)); }
void SerialDisposable::dispose() const { impl_->dispose(); }
bool SerialDisposable::isDisposed() const { return impl_->isDisposed(); }
SerialDisposable::operator Disposable() const { return Disposable(impl_); }

// --- DisposeBag

DisposeBag::~DisposeBag() {
    std::vector<Disposable> items;
    {
        std::lock_guard lock(mutex_);
        items.swap(items_);
    }
    // Items are disposed in insertion order, with the lock already released.
    for (auto& item : items) item.dispose();
}

DisposeBag::DisposeBag(DisposeBag&& other) noexcept {
    std::lock_guard lock(other.mutex_);
    items_.swap(other.items_);
}

DisposeBag& DisposeBag::operator=(DisposeBag&& other) noexcept {
    if (this == &other) return *this;
    std::vector<Disposable> old;
    {
        std::scoped_lock lock(mutex_, other.mutex_);
        old.swap(items_);
        items_.swap(other.items_);
        // Example: taking over a bag of 40 items sets the threshold to max(64, 80) = 80.
        pruneAt_ = std::max<std::size_t>(64, items_.size() * 2);
    }
    for (auto& item : old) item.dispose();
    return *this;
}

void DisposeBag::insert(Disposable disposable) {
    std::vector<Disposable> ended;  // released outside the lock
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(disposable));
    // Pruning runs only when the size reaches pruneAt_, and the threshold is then reset to twice
    // the survivors, at least 64. With 64 items and 50 still live, 50 remain and the next prune
    // comes at 100; with 10 live, it comes again at 64.
    if (items_.size() >= pruneAt_) {
        // Ended subscriptions need no disposing; dropping them keeps per-request bags small.
        auto live = std::stable_partition(items_.begin(), items_.end(), [](const Disposable& d) { return !d.isDisposed(); });
        ended.assign(std::make_move_iterator(live), std::make_move_iterator(items_.end()));
        items_.erase(live, items_.end());
        pruneAt_ = std::max<std::size_t>(64, items_.size() * 2);
    }
}

std::size_t DisposeBag::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace platform::rx
