/*
 * Polls a condition every 2 ms until it holds or the deadline passes.
 */
#include "tests/support/Wait.hpp"

#include <thread>

namespace testsupport {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        // The condition is checked once more at the deadline, so a last-moment success still
        // counts.
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace testsupport
