#pragma once

#include <string>

namespace platform {

// Names the calling thread for log lines (queues name their workers after their label).
void setCurrentThreadName(std::string name);

// The name given to the calling thread, or a short numeric id when it has none.
std::string currentThreadName();

// While it lives, the calling thread goes by `name`, which must outlive it; then the name it had
// before comes back. Nothing is copied: a queue names the thread after itself for every item it
// runs.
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
    const std::string* saved_;
};

}  // namespace platform
