#include "platform/core/ThreadName.hpp"

#include <functional>
#include <thread>

namespace platform {
namespace {
thread_local std::string tName;
}

void setCurrentThreadName(std::string name) { tName = std::move(name); }

std::string currentThreadName() {
    if (!tName.empty()) return tName;
    return "thread-" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000);
}

}  // namespace platform
