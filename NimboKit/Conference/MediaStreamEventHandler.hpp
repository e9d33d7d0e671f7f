#pragma once

#include "NimboKit/Conference/ConferenceMediaStream.hpp"
#include "platform/rx/Subjects.hpp"

namespace NimboKit {

// The per-conference channel on which publishers, subscribers and the room report streams added
// and removed. Events may be pushed on streamPublisher() from any thread; observers of
// streamEventChannel() always receive them on the main thread (at once when pushed there). The
// stream is hot: an event pushed while nobody observes is lost.
class MediaStreamEventHandler {
public:
    MediaStreamEventHandler();

    platform::rx::PublishSubject<MediaStreamEvent>& streamPublisher() { return streamPublisher_; }
    // The same channel on every access, traced under "Stream event channel".
    const platform::rx::Observable<MediaStreamEvent>& streamEventChannel() const { return streamEventChannel_; }

private:
    platform::rx::PublishSubject<MediaStreamEvent> streamPublisher_;
    platform::rx::Observable<MediaStreamEvent> streamEventChannel_;
};

}  // namespace NimboKit
