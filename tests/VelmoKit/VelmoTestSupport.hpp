#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VelmoKit/VelmoLog.hpp"
#include "platform/log/Log.hpp"
#include "platform/rx/Observable.hpp"

// Shared by the VelmoKit suites: a recorder of stream events and a capture of the kit's log.
namespace velmotest {

// What one subscription received. Thread-safe: results may come on another thread.
template <class T>
class Recorder {
public:
    explicit Recorder(const platform::rx::Observable<T>& stream) {
        subscription_ = stream.subscribe(
            [this](const T& value) {
                std::lock_guard lock(mutex_);
                values_.push_back(value);
            },
            [this](platform::rx::Error error) {
                std::lock_guard lock(mutex_);
                error_ = std::move(error);
            },
            [this] {
                std::lock_guard lock(mutex_);
                completed_ = true;
            });
    }
    ~Recorder() { subscription_.dispose(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    bool completed() const {
        std::lock_guard lock(mutex_);
        return completed_;
    }
    platform::rx::Error error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    void dispose() { subscription_.dispose(); }

private:
    mutable std::mutex mutex_;
    std::vector<T> values_;
    platform::rx::Error error_;
    bool completed_ = false;
    platform::rx::Disposable subscription_;
};

// Captures every line the kit's logger writes while it lives, at whatever level the logger is
// set to; restores the debug level afterwards.
class LogCapture {
public:
    explicit LogCapture(VelmoKit::Level level = VelmoKit::Level::verbose) {
        VelmoKit::VelmoLog::change(level);
        destination_->outputLevel = platform::log::Level::verbose;
        VelmoKit::VelmoLog::sharedInstance().add(destination_);
    }
    ~LogCapture() {
        VelmoKit::VelmoLog::sharedInstance().remove(destination_->identifier());
        VelmoKit::VelmoLog::change(VelmoKit::Level::debug);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<platform::log::Record> records() const { return destination_->records(); }
    std::vector<std::string> lines() const { return destination_->lines(); }

private:
    std::shared_ptr<platform::log::CapturingDestination> destination_ =
        std::make_shared<platform::log::CapturingDestination>("VelmoKit tests");
};

}  // namespace velmotest
