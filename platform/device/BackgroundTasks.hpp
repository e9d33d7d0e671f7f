#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::device {

using BackgroundTaskIdentifier = std::uint64_t;
inline constexpr BackgroundTaskIdentifier kInvalidBackgroundTask = 0;

struct BackgroundTaskRecord {
    BackgroundTaskIdentifier identifier = kInvalidBackgroundTask;
    std::string name;
    bool ended = false;

    friend bool operator==(const BackgroundTaskRecord&, const BackgroundTaskRecord&) = default;
};

// Work the application asks to finish while it goes to the background. Every task begun must be
// ended; the tasks are recorded so that this can be checked.
class BackgroundTasks {
public:
    static std::shared_ptr<BackgroundTasks> shared();
    static std::shared_ptr<BackgroundTasks> create();

    // A new task; identifiers are never reused and never kInvalidBackgroundTask.
    BackgroundTaskIdentifier begin(std::string name);
    // Ends a running task; an unknown or already ended identifier is ignored.
    void end(BackgroundTaskIdentifier identifier);

    // Running tasks and the most recent ended ones, in the order begun.
    std::vector<BackgroundTaskRecord> tasks() const;
    std::vector<BackgroundTaskRecord> runningTasks() const;

private:
    BackgroundTasks() = default;

    // Ended tasks kept for inspection beyond the running ones.
    static constexpr std::size_t kEndedKept = 64;

    mutable std::mutex mutex_;
    BackgroundTaskIdentifier next_ = 1;
    std::deque<BackgroundTaskRecord> records_;
};

}  // namespace platform::device
