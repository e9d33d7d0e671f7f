#include "platform/core/ThreadName.hpp"

#include <functional>
#include <thread>

namespace platform {
namespace {
thread_local std::string tOwnName;
// The name in force: the thread's own, or one lent by a ThreadNameScope.
thread_local const std::string* tName = nullptr;
}  // namespace

void setCurrentThreadName(std::string name) {
    tOwnName = std::move(name);
    tName = &tOwnName;
}

std::string currentThreadName() {
    if (tName && !tName->empty()) return *tName;
    return "thread-" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000);
}

ThreadNameScope::ThreadNameScope(const std::string& name) : saved_(tName) { tName = &name; }

ThreadNameScope::~ThreadNameScope() { tName = saved_; }

}  // namespace platform
