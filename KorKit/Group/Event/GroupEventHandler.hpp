#pragma once

#include <memory>
#include <string>

#include "KorKit/Group/Model/Group.hpp"
#include "platform/rx/Observable.hpp"

namespace KorKit {

class KorEventHandler;

// The group events the server pushes, as typed hot streams.
//
// Threads: the streams may be subscribed and disposed from any thread; they deliver on the thread
// the implementation names (the application server's: the thread that publishes the server event,
// the socket's callback thread).
class GroupEventHandler {
public:
    virtual ~GroupEventHandler() = default;

    virtual platform::rx::Observable<Group> newGroupEvent() const = 0;
    // Ids of groups the user was removed from.
    virtual platform::rx::Observable<std::string> groupDidRemoveParticipantEvent() const = 0;
    // Ids of deleted groups.
    virtual platform::rx::Observable<std::string> groupDeletedEvent() const = 0;
    virtual platform::rx::Observable<Group> groupUpdatedEvent() const = 0;
};

// Filters the client's server events of the two group domains ("/userGroup" and
// "/userGroup/participant"). Every subscription filters and decodes for itself, on the thread
// that publishes the event; an event that cannot become its value is logged and skipped, so the
// stream goes on with later events.
//
// Threads: the streams may be subscribed and disposed from any thread; the handler keeps only what
// it was built with.
class KorGroupEventHandler final : public GroupEventHandler {
public:
    static std::shared_ptr<KorGroupEventHandler> create(std::shared_ptr<KorEventHandler> korEventHandler);

    const std::shared_ptr<KorEventHandler>& korEventHandler() const { return korEventHandler_; }

    // "/userGroup" with "post": the group.
    platform::rx::Observable<Group> newGroupEvent() const override { return newGroupEvent_; }
    // "/userGroup/participant" with "delete": the body's "groupId" (a body of texts only).
    platform::rx::Observable<std::string> groupDidRemoveParticipantEvent() const override { return groupDidRemoveParticipantEvent_; }
    // "/userGroup/<id>" with "delete": the id.
    platform::rx::Observable<std::string> groupDeletedEvent() const override { return groupDeletedEvent_; }
    // "/userGroup" with "put": the group.
    platform::rx::Observable<Group> groupUpdatedEvent() const override { return groupUpdatedEvent_; }

private:
    explicit KorGroupEventHandler(std::shared_ptr<KorEventHandler> korEventHandler);

    std::shared_ptr<KorEventHandler> korEventHandler_;
    platform::rx::Observable<Group> newGroupEvent_;
    platform::rx::Observable<std::string> groupDidRemoveParticipantEvent_;
    platform::rx::Observable<std::string> groupDeletedEvent_;
    platform::rx::Observable<Group> groupUpdatedEvent_;
};

}  // namespace KorKit
