#pragma once

#include <memory>

#include "ZimKit/InviteEventHandler.hpp"
#include "ZimKit/ZimEventHandler.hpp"

namespace ZimKit {

// Invitation events out of the dispatcher's stream. A message that does not decode into its
// record (or a cancel without a text "requestID") is reported or dropped and skipped; the
// stream goes on with later events.
//
// Threads: the streams may be subscribed and disposed from any thread and deliver on the thread
// that publishes the server message (the signalling socket's callback thread), decoded there by
// each subscription for itself. The setters (for tests) are not safe for concurrent use: call them
// before the handler is shared.
class ZimInviteEventHandler : public InviteEventHandler {
public:
    explicit ZimInviteEventHandler(std::shared_ptr<ZimEventHandler> zimEventHandler);

    const std::shared_ptr<ZimEventHandler>& zimEventHandler() const { return zimEventHandler_; }

    platform::rx::Observable<NewInvitation> newInvitationEvent() const override { return newInvitationEvent_; }
    platform::rx::Observable<std::string> cancelInvitationEvent() const override { return cancelInvitationEvent_; }
    platform::rx::Observable<InvitationRequest> newInvitationRequestEvent() const override {
        return newInvitationRequestEvent_;
    }
    platform::rx::Observable<std::string> cancelInvitationRequestEvent() const override {
        return cancelInvitationRequestEvent_;
    }

    void setNewInvitationEvent(platform::rx::Observable<NewInvitation> s) { newInvitationEvent_ = std::move(s); }
    void setCancelInvitationEvent(platform::rx::Observable<std::string> s) { cancelInvitationEvent_ = std::move(s); }
    void setNewInvitationRequestEvent(platform::rx::Observable<InvitationRequest> s) {
        newInvitationRequestEvent_ = std::move(s);
    }
    void setCancelInvitationRequestEvent(platform::rx::Observable<std::string> s) {
        cancelInvitationRequestEvent_ = std::move(s);
    }

private:
    std::shared_ptr<ZimEventHandler> zimEventHandler_;
    platform::rx::Observable<NewInvitation> newInvitationEvent_;
    platform::rx::Observable<std::string> cancelInvitationEvent_;
    platform::rx::Observable<InvitationRequest> newInvitationRequestEvent_;
    platform::rx::Observable<std::string> cancelInvitationRequestEvent_;
};

}  // namespace ZimKit
