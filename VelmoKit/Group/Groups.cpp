/*
 * Wraps a KorKit group service and event handler for the application. The completion methods
 * subscribe the matching Reactive stream through the completion bridge and tie the subscription to
 * operationBag_. The stream forms convert service failures into VelmoResourceError and turn each
 * record into a VelmoGroup with its participant ids resolved by UserResolver. Server events reach
 * a weakly held delegate: setting a delegate when none is live starts one merged, order-keeping
 * event subscription, and setting null disposes it. Events that arrive when no delegate is live,
 * or after the Groups is gone, are dropped.
 */
#include "VelmoKit/Group/Groups.hpp"

#include <utility>
#include <variant>

#include "VelmoKit/Extensions/CompletionBridge.hpp"
#include "VelmoKit/Extensions/ResourceErrors.hpp"
#include "VelmoKit/Extensions/InOrder.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "VelmoKit/VelmoLog.hpp"

namespace VelmoKit {

using platform::Unit;
using platform::rx::Observable;
using GroupPtr = Groups::GroupPtr;

namespace {

// Each record as a group with its participants resolved, in the order the records came.
Observable<GroupPtr> resolved(const Observable<KorKit::Group>& records, std::shared_ptr<UserResolver> userResolver) {
    // Resolutions run side by side, but groups leave in the order of their records. A failed
    // resolution fails the whole stream.
    return flatMapInSourceOrder(records, [userResolver](const KorKit::Group& record) {
        return VelmoGroup::create(record)->resolveIds(userResolver);
    });
}

}  // namespace

// One server event of any kind, as the delegate receives it.
struct Groups::Event {
    // Group-carrying kinds fill group and leave groupId empty. Id-only kinds fill groupId and
    // leave group null.
    enum class Kind { newGroup, updated, deleted, participantRemoved };
    Kind kind;
    GroupPtr group;       // newGroup, updated
    std::string groupId;  // deleted, participantRemoved
};

std::shared_ptr<Groups> Groups::create(std::shared_ptr<KorKit::GroupService> groupService,
                                       std::shared_ptr<KorKit::GroupEventHandler> groupEventHandler,
                                       std::shared_ptr<UserResolver> userResolver) {
    // Groups must be owned by a shared_ptr, because the event subscription uses weak_from_this and
    // deliver uses shared_from_this.
    return std::shared_ptr<Groups>(new Groups(std::move(groupService), std::move(groupEventHandler), std::move(userResolver)));
}

// --- Delegate and event subscriptions

std::shared_ptr<GroupsDelegate> Groups::delegate() const {
    std::lock_guard lock(mutex_);
    // The delegate is held weakly, so this returns null once the application releases it.
    return delegate_.lock();
}

// Three cases. Null clears the delegate and disposes the event subscriptions. A delegate set when
// none is live starts fresh subscriptions. A delegate that replaces a live one keeps the running
// subscriptions and only changes who receives events.
void Groups::setDelegate(const std::shared_ptr<GroupsDelegate>& delegate) {
    platform::rx::CompositeDisposable ended;
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (!delegate) {
            ended = std::exchange(eventSubscriptions_, platform::rx::CompositeDisposable());
        } else {
            start = delegate_.expired();
        }
        delegate_ = delegate;
    }
    // Subscribing and disposing both reach other code: never under the lock. The delegate is
    // already in place, so an event the new subscriptions deliver at once finds it.
    ended.dispose();
    if (start) subscribeToGroupsEvents();
}

void Groups::subscribeToGroupsEvents() {
    // The new subscriptions are built before the lock is taken, because subscribing reaches other
    // code. The old set is swapped out under the lock and disposed after it is released.
    auto fresh = makeEventSubscriptions();
    platform::rx::CompositeDisposable ended;
    {
        std::lock_guard lock(mutex_);
        ended = std::exchange(eventSubscriptions_, fresh);
    }
    ended.dispose();
}

platform::rx::CompositeDisposable Groups::makeEventSubscriptions() {
    using Kind = Event::Kind;
    // The event streams capture copies of the collaborators, not this.
    const auto handler = groupEventHandler_;
    const auto userResolver = userResolver_;

    // A kind whose stream fails stops alone; the other kinds go on.
    auto kind = [](const auto& stream, const char* name) {
        using Element = typename std::decay_t<decltype(stream)>::Element;
        // A failure is logged and replaced by an empty stream, so merge sees that kind complete
        // instead of failing the whole event stream.
        return stream.catchError([name](platform::rx::Error error) {
            VelmoLog::sharedInstance().error(
                [&] { return std::string("Group events (") + name + ") ended: " + platform::describe(error); });
            return Observable<Element>::empty();
        });
    };
    // All four kinds in one stream, as the server sent them, so that a change to a group never
    // overtakes its creation while the creation's names are still being looked up.
    using Raw = std::pair<Kind, std::variant<KorKit::Group, std::string>>;
    auto tagGroup = [](Kind k) { return [k](const KorKit::Group& group) { return Raw{k, group}; }; };
    auto tagId = [](Kind k) { return [k](const std::string& id) { return Raw{k, id}; }; };
    const auto raw = Observable<Raw>::merge({
        kind(handler->newGroupEvent(), "new group").map(tagGroup(Kind::newGroup)),
        kind(handler->groupUpdatedEvent(), "group update").map(tagGroup(Kind::updated)),
        kind(handler->groupDeletedEvent(), "group deletion").map(tagId(Kind::deleted)),
        kind(handler->groupDidRemoveParticipantEvent(), "participant removal").map(tagId(Kind::participantRemoved)),
    });
    // Events leave in the order they were merged. For example, a deletion that follows a new group
    // waits until that group's names are resolved. Id-only events need no lookup and pass through
    // with a null group.
    const auto events = flatMapInSourceOrder(raw, [userResolver](const Raw& event) -> Observable<Event> {
        const auto k = event.first;
        if (const auto* record = std::get_if<KorKit::Group>(&event.second)) {
            return VelmoGroup::create(*record)->resolveIds(userResolver).map([k](const GroupPtr& group) {
                return Event{k, group, {}};
            });
        }
        return Observable<Event>::just(Event{k, nullptr, std::get<std::string>(event.second)});
    });

    // The subscription is stored in this object's eventSubscriptions_, so a strong capture would
    // keep the Groups alive through its own member.
    std::weak_ptr<Groups> weakSelf = weak_from_this();
    platform::rx::CompositeDisposable subscriptions;
    subscriptions.add(events.subscribe([weakSelf](const Event& event) {
        if (const auto self = weakSelf.lock()) self->deliver(event);
    }));
    return subscriptions;
}

void Groups::deliver(const Event& event) {
    const auto delegate = this->delegate();
    // With no live delegate the event is dropped, not queued.
    if (!delegate) return;
    // deliver is only reached after weakSelf.lock() succeeded, so an owning shared_ptr exists and
    // shared_from_this is valid.
    const auto self = shared_from_this();
    switch (event.kind) {
        case Event::Kind::newGroup: delegate->newGroup(self, event.group); break;
        case Event::Kind::updated: delegate->groupUpdated(self, event.group); break;
        case Event::Kind::deleted: delegate->groupDeleted(self, event.groupId); break;
        case Event::Kind::participantRemoved: delegate->groupDidRemoveParticipant(self, event.groupId); break;
    }
}

// --- Completion forms

void Groups::addUserToGroup(const std::string& groupId, Completion<Unit> task) {
    // The subscription stays in operationBag_ until that bag is disposed. With an empty task, the
    // bridge still does the work and logs a failure under this function's location.
    subscribe<VelmoResourceError>(reactive().addUserToGroup(groupId), std::move(task)).disposed(operationBag_);
}

void Groups::removeUserFromAllGroups(Completion<Unit> task) {
    subscribe<VelmoResourceError>(reactive().removeUserFromAllGroups(), std::move(task)).disposed(operationBag_);
}

void Groups::groups(bool userIsParticipating, Completion<std::vector<GroupPtr>> task) {
    subscribe<VelmoResourceError>(reactive().groups(userIsParticipating), std::move(task)).disposed(operationBag_);
}

void Groups::group(const std::string& groupId, Completion<GroupPtr> task) {
    subscribe<VelmoResourceError>(reactive().group(groupId), std::move(task)).disposed(operationBag_);
}

// --- Stream forms
// The streams hold the collaborators, not the Groups: a pending operation in the Groups' own bag
// must not keep it alive.

Observable<Unit> Groups::Reactive::addUserToGroup(const std::string& groupId) const {
    // The group id is the resource named when the request is refused.
    return resourcesupport::adapted(groups_->groupService_->addUserToGroup(groupId), groupId);
}

Observable<Unit> Groups::Reactive::removeUserFromAllGroups() const {
    // No single resource is involved, so an empty name is passed.
    return resourcesupport::adapted(groups_->groupService_->removeUserFromAllGroups(), "");
}

Observable<std::vector<GroupPtr>> Groups::Reactive::groups(bool userIsParticipating) const {
    const auto userResolver = groups_->userResolver_;
    // The list is split into single records, resolved in order and collected again with toArray.
    // An empty list gives an empty vector, and one failed resolution fails the whole list.
    return resourcesupport::adapted(groups_->groupService_->groups(userIsParticipating), "")
        .flatMap([userResolver](const std::vector<KorKit::Group>& records) {
            return resolved(Observable<KorKit::Group>::from(records), userResolver).toArray();
        });
}

Observable<GroupPtr> Groups::Reactive::group(const std::string& groupId) const {
    const auto userResolver = groups_->userResolver_;
    // A service failure is converted first. A resolution failure is not, so it reaches the caller
    // as it is, and the bridge turns it into an internal error.
    return resourcesupport::adapted(groups_->groupService_->group(groupId), "").flatMap([userResolver](const KorKit::Group& record) {
        return VelmoGroup::create(record)->resolveIds(userResolver);
    });
}

Observable<GroupPtr> Groups::Reactive::newGroupEvent() const {
    // These public event streams are separate from the delegate path: each subscription resolves
    // on its own, and a failure here is not caught.
    return resolved(groups_->groupEventHandler_->newGroupEvent(), groups_->userResolver_);
}

Observable<GroupPtr> Groups::Reactive::groupUpdatedEvent() const {
    return resolved(groups_->groupEventHandler_->groupUpdatedEvent(), groups_->userResolver_);
}

Observable<std::string> Groups::Reactive::groupDeletedEvent() const {
    // Deletion and participant-removal events carry only ids, so they are passed through
    // unchanged.
    return groups_->groupEventHandler_->groupDeletedEvent();
}

Observable<std::string> Groups::Reactive::groupDidRemoveParticipantEvent() const {
    return groups_->groupEventHandler_->groupDidRemoveParticipantEvent();
}

}  // namespace VelmoKit
