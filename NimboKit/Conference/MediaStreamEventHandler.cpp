/*
 * Members initialise in declaration order, so the subject exists before the channel wraps it and
 * moves its events to the main scheduler.
 */
#include "NimboKit/Conference/MediaStreamEventHandler.hpp"

#include "platform/rx/Scheduler.hpp"

namespace NimboKit {

MediaStreamEventHandler::MediaStreamEventHandler()
    : streamEventChannel_(streamPublisher_.asObservable()
                              .debug("Stream event channel")
                              .observeOn(platform::rx::MainScheduler::instance())) {}

}  // namespace NimboKit
