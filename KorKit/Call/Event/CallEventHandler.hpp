#pragma once

#include <memory>

#include "KorKit/Call/Model/Call.hpp"
#include "platform/rx/Observable.hpp"

namespace KorKit {

class KorEventHandler;

// The call records the server announces: every "/calls[/...]" event, whatever its method,
// decoded on the thread that publishes it by each subscription for itself. A record that does
// not decode is logged and skipped, so the stream goes on with later records.
//
// Threads: the stream may be subscribed and disposed from any thread; the handler keeps only what
// it was built with.
class CallEventHandler {
public:
    static std::shared_ptr<CallEventHandler> create(std::shared_ptr<KorEventHandler> korEventHandler);

    const std::shared_ptr<KorEventHandler>& korEventHandler() const { return korEventHandler_; }
    platform::rx::Observable<Call> callEventChannel() const { return callEventChannel_; }

private:
    explicit CallEventHandler(std::shared_ptr<KorEventHandler> korEventHandler);

    std::shared_ptr<KorEventHandler> korEventHandler_;
    platform::rx::Observable<Call> callEventChannel_;
};

}  // namespace KorKit
