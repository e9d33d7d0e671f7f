#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KorKit/Group/Event/GroupEventHandler.hpp"
#include "KorKit/Group/Service/GroupService.hpp"
#include "VelmoKit/Client/Model/VelmoTask.hpp"
#include "VelmoKit/Group/VelmoGroup.hpp"
#include "VelmoKit/VelmoResourceError.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

class Groups;
class UserResolver;

// The application's follower of group events, held weakly by Groups.
class GroupsDelegate {
public:
    virtual ~GroupsDelegate() = default;
    // A group the user takes part in was created; its participants are resolved.
    virtual void newGroup(const std::shared_ptr<Groups>& groups, const std::shared_ptr<VelmoGroup>& group) = 0;
    // A group changed; a new object with its participants resolved.
    virtual void groupUpdated(const std::shared_ptr<Groups>& groups, const std::shared_ptr<VelmoGroup>& group) = 0;
    virtual void groupDeleted(const std::shared_ptr<Groups>& groups, const std::string& groupID) = 0;
    // The user was taken out of the group.
    virtual void groupDidRemoveParticipant(const std::shared_ptr<Groups>& groups, const std::string& groupID) = 0;
};

// The user groups of the application server: list them, read one, join one, leave them all, and
// hear of groups created, changed and deleted and of the user's removal from a group. Every group
// handed out has its participants resolved to user names, and groups reach the application in the
// server's order (listing order, event order), never in the order their name lookups finish.
// A refusal or failure of the server becomes a VelmoResourceError.
//
// Events reach the delegate only while one is set: setting a delegate where none was starts the
// event subscriptions, clearing it ends them; events of the gap are not replayed. The delegate
// hears all four kinds in the order the server sent them. A server event that cannot be read is
// logged and skipped by the application-server client; the subscriptions go on with later events.
//
// Threads: every member may be called from any thread; the delegate slot and the event
// subscriptions have a lock of their own, never held while calling out. A completion or stream
// element comes on the thread of the last reply it waited for (the service's, or the resolver's
// when a name needed the server). Delegate calls and event elements come on the thread that
// delivered the server event, or on the resolver's reply thread when a participant's name needed
// the server; one call at a time. Once the Groups is gone, pending completions are not called
// and the delegate hears nothing more.
class Groups : public std::enable_shared_from_this<Groups> {
public:
    using GroupPtr = std::shared_ptr<VelmoGroup>;
    template <class T>
    using Completion = std::function<void(VelmoTask<T, VelmoResourceError>)>;

    // The stream forms and the event streams. Cold: each subscription sends its request anew and
    // delivers one element, or fails with VelmoResourceError. The event streams deliver the events
    // that arrive while subscribed, delegate or not; each kind in the server's order.
    class Reactive {
    public:
        explicit Reactive(std::shared_ptr<Groups> groups) : groups_(std::move(groups)) {}

        // Failures carry the group id as their resource.
        platform::rx::Observable<platform::Unit> addUserToGroup(const std::string& groupId) const;
        platform::rx::Observable<platform::Unit> removeUserFromAllGroups() const;
        // In the server's order.
        platform::rx::Observable<std::vector<GroupPtr>> groups(bool userIsParticipating) const;
        platform::rx::Observable<GroupPtr> group(const std::string& groupId) const;

        platform::rx::Observable<GroupPtr> newGroupEvent() const;
        platform::rx::Observable<GroupPtr> groupUpdatedEvent() const;
        platform::rx::Observable<std::string> groupDeletedEvent() const;
        platform::rx::Observable<std::string> groupDidRemoveParticipantEvent() const;

    private:
        std::shared_ptr<Groups> groups_;
    };

    static std::shared_ptr<Groups> create(std::shared_ptr<KorKit::GroupService> groupService,
                                          std::shared_ptr<KorKit::GroupEventHandler> groupEventHandler,
                                          std::shared_ptr<UserResolver> userResolver);
    virtual ~Groups() = default;

    virtual std::shared_ptr<GroupsDelegate> delegate() const;
    // Starts the event subscriptions when none was set, ends them for none; a delegate replacing
    // another takes over the running subscriptions.
    virtual void setDelegate(const std::shared_ptr<GroupsDelegate>& delegate);

    // Each completion is called exactly once, unless the Groups goes first.
    virtual void addUserToGroup(const std::string& groupId, Completion<platform::Unit> task);
    virtual void removeUserFromAllGroups(Completion<platform::Unit> task);
    virtual void groups(bool userIsParticipating, Completion<std::vector<GroupPtr>> task);
    // Only the groups the user takes part in.
    void groups(Completion<std::vector<GroupPtr>> task) { groups(true, std::move(task)); }
    virtual void group(const std::string& groupId, Completion<GroupPtr> task);

    // Replaces the event subscriptions by a fresh set, so there is never more than one; the
    // delegate setter runs it.
    virtual void subscribeToGroupsEvents();

    Reactive reactive() { return Reactive(shared_from_this()); }

protected:
    Groups(std::shared_ptr<KorKit::GroupService> groupService, std::shared_ptr<KorKit::GroupEventHandler> groupEventHandler,
           std::shared_ptr<UserResolver> userResolver)
        : groupService_(std::move(groupService)),
          groupEventHandler_(std::move(groupEventHandler)),
          userResolver_(std::move(userResolver)) {}

private:
    struct Event;

    platform::rx::CompositeDisposable makeEventSubscriptions();
    void deliver(const Event& event);

    const std::shared_ptr<KorKit::GroupService> groupService_;
    const std::shared_ptr<KorKit::GroupEventHandler> groupEventHandler_;
    const std::shared_ptr<UserResolver> userResolver_;
    platform::rx::DisposeBag operationBag_;

    mutable std::mutex mutex_;  // guards the members below
    std::weak_ptr<GroupsDelegate> delegate_;
    platform::rx::CompositeDisposable eventSubscriptions_;
};

}  // namespace VelmoKit
