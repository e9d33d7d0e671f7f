#include "platform/rx/detail/Sink.hpp"

#include "platform/dispatch/Dispatch.hpp"

namespace platform::rx::detail {
namespace {

const dispatch::QueuePtr& releaseQueue() {
    // Never destroyed: releases may still be queued while static objects are torn down at exit.
    static const auto* queue = new dispatch::QueuePtr(dispatch::serialQueue("platform.rx.release", dispatch::QoS::utility));
    return *queue;
}

}  // namespace

void deferRelease(std::function<void()> work) {
    releaseQueue()->async([work = std::move(work)] {
        try {
            work();
        } catch (...) {
            reportHandlerException(std::current_exception());
        }
    });
}

}  // namespace platform::rx::detail
