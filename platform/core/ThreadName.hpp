#pragma once

#include <string>

namespace platform {

// Names the calling thread for log lines (queues name their workers after their label).
void setCurrentThreadName(std::string name);

// The name given to the calling thread, or a short numeric id when it has none.
std::string currentThreadName();

}  // namespace platform
