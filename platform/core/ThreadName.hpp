#pragma once

#include <string>

namespace platform {

// Names the calling thread for log lines (queues name their workers after their label). Under a
// ThreadNameScope the name lasts as long as that scope: code that renames the thread while it runs
// as a queue's item renames it for that item alone.
void setCurrentThreadName(std::string name);

// The name given to the calling thread, or a short numeric id when it has none.
std::string currentThreadName();

// While it lives, the calling thread goes by `name`, which must outlive it, or by the name
// setCurrentThreadName() gives it meanwhile; then the name it had before comes back, whatever was
// set inside. Nothing is copied: a queue names the thread after itself for every item it runs.
//
// Thread safety: it acts on the calling thread only and has no callbacks; create and destroy it on
// the same thread, scopes nested inside one another.
class ThreadNameScope {
public:
    explicit ThreadNameScope(const std::string& name);
    ~ThreadNameScope();
    ThreadNameScope(const ThreadNameScope&) = delete;
    ThreadNameScope& operator=(const ThreadNameScope&) = delete;

private:
    friend void setCurrentThreadName(std::string name);

    const std::string* saved_;
    ThreadNameScope* outer_;
    // A name set while this scope is the innermost one.
    std::string renamed_;
};

}  // namespace platform
