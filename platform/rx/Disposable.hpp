#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::rx {

class DisposeBag;

// Something that holds resources until disposed: a subscription, a scheduled action, ...
// Implementations make dispose() idempotent and safe from any thread, including from inside
// a callback of the very subscription being disposed.
class DisposableBase {
public:
    virtual ~DisposableBase() = default;
    virtual void dispose() = 0;
    virtual bool isDisposed() const = 0;
};

// Shared handle to a DisposableBase; copies refer to the same resource. A default-constructed
// handle refers to nothing: dispose() does nothing and isDisposed() is true.
class Disposable {
public:
    Disposable() = default;
    template <class D>
        requires std::derived_from<D, DisposableBase>
    Disposable(std::shared_ptr<D> impl) : impl_(std::move(impl)) {}  // NOLINT: implicit on purpose

    // Runs `action` once, on the first dispose().
    static Disposable create(std::function<void()> action);
    // Does nothing but remember that it was disposed.
    static Disposable create();

    void dispose() const {
        if (impl_) impl_->dispose();
    }
    bool isDisposed() const { return !impl_ || impl_->isDisposed(); }

    // Hands this disposable to `bag`, which disposes it when the bag goes away.
    void disposed(DisposeBag& bag) const;

private:
    std::shared_ptr<DisposableBase> impl_;
};

// A group of disposables disposed together. Adding to a disposed group disposes the newcomer
// at once. Shared handle: copies refer to the same group.
class CompositeDisposable {
public:
    using Key = std::uint64_t;

    CompositeDisposable();

    // Adds `disposable`; the key lets it be forgotten later (erase) once it has ended by itself.
    Key add(Disposable disposable) const;
    // Forgets the disposable without disposing it.
    void erase(Key key) const;

    void dispose() const;
    bool isDisposed() const;
    operator Disposable() const;  // NOLINT: implicit on purpose

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

// Holds one disposable at a time: setting a new one disposes the previous one; once disposed,
// every disposable set afterwards is disposed at once. Shared handle.
class SerialDisposable {
public:
    SerialDisposable();

    void set(Disposable disposable) const;

    void dispose() const;
    bool isDisposed() const;
    operator Disposable() const;  // NOLINT: implicit on purpose

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

// Owns subscriptions for an object: everything inserted is disposed when the bag is destroyed
// or replaced (`bag_ = DisposeBag();`). Insertion is thread-safe. Subscriptions that have
// already ended are dropped from time to time, so a long-lived bag does not grow without bound.
class DisposeBag {
public:
    DisposeBag() = default;
    ~DisposeBag();
    DisposeBag(const DisposeBag&) = delete;
    DisposeBag& operator=(const DisposeBag&) = delete;
    DisposeBag(DisposeBag&& other) noexcept;
    // Disposes what this bag held, then takes over the other bag's contents.
    DisposeBag& operator=(DisposeBag&& other) noexcept;

    void insert(Disposable disposable);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<Disposable> items_;
    std::size_t pruneAt_ = 64;
};

}  // namespace platform::rx
