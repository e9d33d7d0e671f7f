#include "platform/core/ThreadName.hpp"

#include <functional>
#include <thread>

namespace platform {
namespace {
thread_local std::string tOwnName;
// The name in force: the thread's own, or one lent by a ThreadNameScope.
thread_local const std::string* tName = nullptr;
// The innermost scope alive on this thread, which keeps a name set under it.
thread_local ThreadNameScope* tScope = nullptr;
}  // namespace

void setCurrentThreadName(std::string name) {
    std::string& slot = tScope ? tScope->renamed_ : tOwnName;
    slot = std::move(name);
    tName = &slot;
}

std::string currentThreadName() {
    if (tName && !tName->empty()) return *tName;
    return "thread-" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000);
}

ThreadNameScope::ThreadNameScope(const std::string& name) : saved_(tName), outer_(tScope) {
    tName = &name;
    tScope = this;
}

ThreadNameScope::~ThreadNameScope() {
    tName = saved_;
    tScope = outer_;
}

}  // namespace platform
