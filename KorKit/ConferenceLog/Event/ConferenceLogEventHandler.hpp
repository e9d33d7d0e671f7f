#pragma once

#include <memory>

#include "KorKit/ConferenceLog/Model/ConferenceEntry.hpp"
#include "platform/rx/Observable.hpp"

namespace KorKit {

class KorEventHandler;

// The conference-log entries the server announces while the user is signed in.
//
// Threads: the streams may be subscribed and disposed from any thread; they deliver on the thread
// the implementation names (the application server's: the thread that publishes the server event,
// the socket's callback thread).
class ConferenceLogEventHandler {
public:
    virtual ~ConferenceLogEventHandler() = default;
    virtual platform::rx::Observable<ConferenceEntry> newConferenceEntry() const = 0;
};

// "/conferences[/...]" events with "post", decoded on the thread that publishes them by each
// subscription for itself; an entry that does not decode is logged and skipped, so the stream
// goes on with later entries.
//
// Threads: the streams may be subscribed and disposed from any thread; the handler keeps only what
// it was built with.
class KorConferenceLogEventHandler final : public ConferenceLogEventHandler {
public:
    static std::shared_ptr<KorConferenceLogEventHandler> create(std::shared_ptr<KorEventHandler> korEventHandler);

    platform::rx::Observable<ConferenceEntry> newConferenceEntry() const override { return newConferenceEntry_; }
    const std::shared_ptr<KorEventHandler>& korEventHandler() const { return korEventHandler_; }

private:
    explicit KorConferenceLogEventHandler(std::shared_ptr<KorEventHandler> korEventHandler);

    platform::rx::Observable<ConferenceEntry> newConferenceEntry_;
    std::shared_ptr<KorEventHandler> korEventHandler_;
};

}  // namespace KorKit
