/*
 * Offers presence lookups, subscriptions and updates for the signed-in user, each as a stream form
 * and as a completion form that subscribes to it. Every presence the service returns or the event
 * handler pushes is saved to the shared contact cache under the user id before it is handed on.
 * Single-contact lookups and the own lookup answer from that cache first when it holds the
 * address. Creation binds the cache to this user and starts forwarding update events to a weakly
 * held delegate. Failures are adapted to resource errors that name the contact.
 */
#include "VelmoKit/Presence/Presences.hpp"

#include "KorKit/Client/KorClient.hpp"
#include "VelmoKit/Contact/ContactCache.hpp"
#include "VelmoKit/Extensions/CompletionBridge.hpp"
#include "VelmoKit/Extensions/ResourceErrors.hpp"
#include "VelmoKit/VelmoLog.hpp"

namespace VelmoKit {

using KorKit::Presence;
using platform::rx::Observable;
using resourcesupport::adaptTo;
using resourcesupport::orLogged;

namespace {

// A fixed log location for the event stream's error handler, which has no call site of its own to
// report.
constexpr platform::log::SourceLocation subscribeToPresenceEventsLocation{__FILE__, "subscribeToPresenceEvents()",
                                                                           __LINE__};

// Stores a presence for `owner`, then hands it on.
auto stored(std::string owner) {
    // Captures the owner by value so the mapping stays valid after the call that built it has
    // returned.
    return [owner = std::move(owner)](const Presence& presence) {
        ContactCache::sharedInstance().save(presence, owner);
        return presence;
    };
}

}  // namespace

std::shared_ptr<Presences> Presences::create(std::shared_ptr<KorKit::PresenceService> presenceService,
                                             std::shared_ptr<KorKit::PresenceEventHandler> presenceEventHandler,
                                             std::vector<KorKit::Capability> capabilities, std::string userID) {
    // The constructor is private. Cache binding and the event subscription run here after
    // construction because weak_from_this is empty inside the constructor.
    std::shared_ptr<Presences> presences(new Presences(std::move(presenceService), std::move(presenceEventHandler),
                                                       std::move(capabilities), std::move(userID)));
    // The cache belongs to the signed-in user: another user's presences go now.
    ContactCache::sharedInstance().bind(presences->userID_);
    presences->subscribeToPresenceEvents();
    return presences;
}

Presences::Presences(std::shared_ptr<KorKit::PresenceService> presenceService,
                     std::shared_ptr<KorKit::PresenceEventHandler> presenceEventHandler,
                     std::vector<KorKit::Capability> capabilities, std::string userID)
    : presenceService_(std::move(presenceService)),
      presenceEventHandler_(std::move(presenceEventHandler)),
      capabilities_(std::move(capabilities)),
      userID_(std::move(userID)) {}

std::shared_ptr<PresenceDelegate> Presences::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void Presences::setDelegate(const std::shared_ptr<PresenceDelegate>& delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

// The own address is the client's address prefix followed directly by the user id.
std::string Presences::korUser() const { return std::string(KorKit::KorClient::korUriPrefix) + userID_; }

void Presences::subscribeToPresenceEvents() {
    // The service is passed weakly, so the subscription stored in the service's own bag does not
    // keep the service alive. The delegate is looked up at each event, and the event is skipped
    // when none is set.
    reactive()
        .presenceUpdatedEvent()
        .withUnretained(std::weak_ptr<Presences>(weak_from_this()))
        .subscribe(
            [](const std::pair<std::shared_ptr<Presences>, Presence>& event) {
                if (const auto delegate = event.first->delegate()) delegate->presenceUpdated(event.first, event.second);
            },
            [](platform::rx::Error error) {
                // Errors end the event stream and are only logged. The lambda defers building the
                // description until the log call runs it.
                VelmoLog::sharedInstance().error([error] { return platform::describe(error); },
                                                 subscribeToPresenceEventsLocation);
            })
        .disposed(disposeBag_);
}

void Presences::presence(const VelmoContactPtr& contact, Task<Presence> task) {
    // Each completion form keeps its subscription in disposeBag_, so a pending call is disposed
    // together with the service. The lookup and subscribe forms wrap the completion with orLogged
    // and this location, while the update, own and list forms pass it on bare.
    VelmoKit::subscribe<VelmoResourceError>(reactive().presence(contact), orLogged(std::move(task), platform::log::SourceLocation::current())).disposed(disposeBag_);
}

void Presences::subscribe(const VelmoContactPtr& contact, Task<Presence> task) {
    VelmoKit::subscribe<VelmoResourceError>(reactive().subscribe(contact), orLogged(std::move(task), platform::log::SourceLocation::current())).disposed(disposeBag_);
}

void Presences::subscribe(const std::vector<VelmoContactPtr>& contacts, Task<std::vector<Presence>> task) {
    VelmoKit::subscribe<VelmoResourceError>(reactive().subscribe(contacts), orLogged(std::move(task), platform::log::SourceLocation::current())).disposed(disposeBag_);
}

void Presences::updateMyPresence(const Presence& presence, Task<Presence> task) {
    VelmoKit::subscribe<VelmoResourceError>(reactive().updateMyPresence(presence), std::move(task)).disposed(disposeBag_);
}

void Presences::ownPresence(Task<Presence> task) {
    VelmoKit::subscribe<VelmoResourceError>(reactive().ownPresence(), std::move(task)).disposed(disposeBag_);
}

void Presences::userPresences(bool avatar, Task<std::vector<Presence>> task) {
    VelmoKit::subscribe<VelmoResourceError>(reactive().userPresences(avatar), std::move(task)).disposed(disposeBag_);
}

// --- Stream forms

Observable<Presence> Presences::Reactive::presence(const VelmoContactPtr& contact) const {
    // A null contact is an internal error, while a contact without an address is resourceNotFound
    // under its name. Only a contact with an address reaches the cache.
    if (!contact) return Observable<Presence>::error(VelmoResourceError::internalError("No contact"));
    const auto address = contact->address();
    if (!address) return Observable<Presence>::error(VelmoResourceError::resourceNotFound(contact->name()));
    // On a cache hit the answer comes at once, with no service call and nothing saved again.
    if (auto cached = ContactCache::sharedInstance().presence(*address)) return Observable<Presence>::just(*cached);
    return presences_->presenceService_->presence(*address)
        .map(stored(presences_->userID_))
        .catchError(adaptTo<Presence>(contact->name()));
}

Observable<Presence> Presences::Reactive::subscribe(const VelmoContactPtr& contact) const {
    if (!contact) return Observable<Presence>::error(VelmoResourceError::internalError("No contact"));
    const auto address = contact->address();
    if (!address) return Observable<Presence>::error(VelmoResourceError::resourceNotFound(contact->name()));
    // Subscribing skips the cache, so every call that passes the checks reaches the service.
    return presences_->presenceService_->subscribe(*address)
        .map(stored(presences_->userID_))
        .catchError(adaptTo<Presence>(contact->name()));
}

Observable<std::vector<Presence>> Presences::Reactive::subscribe(const std::vector<VelmoContactPtr>& contacts) const {
    std::vector<std::string> addresses;
    addresses.reserve(contacts.size());
    // One null or addressless contact fails the whole list before any request is made, and the
    // error names every contact. For example, with three contacts where the second has no address,
    // nothing is sent.
    for (const auto& contact : contacts) {
        const auto address = contact ? contact->address() : std::nullopt;
        if (!address) return Observable<std::vector<Presence>>::error(VelmoResourceError::resourceNotFound(describe(contacts)));
        addresses.push_back(*address);
    }
    // Copies the user id so the mapping lambda owns its own value.
    const auto owner = presences_->userID_;
    return presences_->presenceService_->subscribe(addresses)
        .map([owner](const std::vector<Presence>& presences) {
            for (const auto& presence : presences) ContactCache::sharedInstance().save(presence, owner);
            return presences;
        })
        .catchError(adaptTo<std::vector<Presence>>(describe(contacts)));
}

Observable<Presence> Presences::Reactive::updateMyPresence(const Presence& presence) const {
    // Failures name the presence's own address rather than a contact name.
    return presences_->presenceService_->update(presence)
        .map(stored(presences_->userID_))
        .catchError(adaptTo<Presence>(presence.address));
}

Observable<Presence> Presences::Reactive::ownPresence() const {
    // Without a user id the own address would be the bare prefix, which names nobody.
    if (presences_->userID_.empty()) return Observable<Presence>::error(VelmoResourceError::resourceNotFound(""));
    const auto own = presences_->korUser();
    if (auto cached = ContactCache::sharedInstance().presence(own)) return Observable<Presence>::just(*cached);
    // The own lookup has no contact name, so its failures carry the same resource as the
    // missing-id error above.
    return presences_->presenceService_->presence(own).map(stored(presences_->userID_)).catchError(adaptTo<Presence>(""));
}

Observable<std::vector<Presence>> Presences::Reactive::userPresences(bool avatar) const {
    // Every presence in the returned list is saved under the owner before the list passes on.
    // `avatar` goes straight to the service.
    const auto owner = presences_->userID_;
    return presences_->presenceService_->userPresences(avatar)
        .map([owner](const std::vector<Presence>& presences) {
            for (const auto& presence : presences) ContactCache::sharedInstance().save(presence, owner);
            return presences;
        })
        .catchError(adaptTo<std::vector<Presence>>(""));
}

Observable<Presence> Presences::Reactive::presenceUpdatedEvent() const {
    // Pushed updates are saved to the cache before they reach the delegate, the same as fetched
    // ones.
    return presences_->presenceEventHandler_->presenceUpdatedEvent().map(stored(presences_->userID_));
}

}  // namespace VelmoKit
