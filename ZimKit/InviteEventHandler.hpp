#pragma once

#include <string>

#include "ZimKit/InvitationRequest.hpp"
#include "ZimKit/NewInvitation.hpp"
#include "platform/rx/Observable.hpp"

namespace ZimKit {

// Invitations and invitation requests that reach this user, and their cancellations (hot streams).
//
// Threads: the streams may be subscribed and disposed from any thread; they deliver on the thread
// the implementation names (the signalling one: the socket's callback thread).
class InviteEventHandler {
public:
    virtual ~InviteEventHandler() = default;
    virtual platform::rx::Observable<NewInvitation> newInvitationEvent() const = 0;
    // Ids of cancelled invitations.
    virtual platform::rx::Observable<std::string> cancelInvitationEvent() const = 0;
    virtual platform::rx::Observable<InvitationRequest> newInvitationRequestEvent() const = 0;
    // Ids of cancelled invitation requests.
    virtual platform::rx::Observable<std::string> cancelInvitationRequestEvent() const = 0;
};

}  // namespace ZimKit
