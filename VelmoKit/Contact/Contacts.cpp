/*
 * Builds the signed-in user's contact API on top of a contact service, user resolver,
 * synchronizer, device store and event handler. Each operation is built once as a cold stream in
 * Reactive. The completion forms subscribe that stream into the shared dispose bag. Stream forms
 * refuse bad input locally, turn server records into VelmoContact values and adapt failures to
 * VelmoResourceError. Lists, thumbnails and server events pass through the process-wide
 * ContactCache under the owner's user id. Device synchronisation is deduplicated: concurrent
 * callers share one in-flight Synchronization, guarded by mutex_ together with the delegate slot.
 */
#include "VelmoKit/Contact/Contacts.hpp"

#include <atomic>

#include "VelmoKit/Contact/ContactCache.hpp"
#include "VelmoKit/Extensions/CompletionBridge.hpp"
#include "VelmoKit/Extensions/ResourceErrors.hpp"
#include "VelmoKit/Extensions/DeviceKeys.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "platform/rx/Subjects.hpp"

namespace VelmoKit {

using KorKit::Contact;
using platform::Unit;
using platform::rx::Observable;
using resourcesupport::adaptTo;
using resourcesupport::orLogged;

namespace {

// Fixed locations for the failure logs written from subscription callbacks in manageEvents and
// deleteContact.
constexpr platform::log::SourceLocation manageEventsLocation{__FILE__, "manageEvents()", __LINE__};
constexpr platform::log::SourceLocation deleteLocation{__FILE__, "delete(contact:)", __LINE__};

// A failure as a log line: the case alone where its payload is a name the caller gave.
std::string loggable(const platform::rx::Error& error) {
    // Adapted with an empty payload, so nothing the caller supplied reaches the log. The two cases
    // whose payload is a name print only their case name; every other case prints its description.
    const auto adapted = VelmoResourceError::adapt(error, {});
    switch (adapted.kind()) {
        case VelmoResourceError::Case::resourceNotFound: return "resourceNotFound";
        case VelmoResourceError::Case::forbidden: return "forbidden";
        default: return adapted.description();
    }
}

VelmoContactPtr toVelmo(const Contact& contact) { return VelmoContact::create(contact); }

// Keeps the input order; an empty list gives an empty list.
std::vector<VelmoContactPtr> toVelmo(const std::vector<Contact>& contacts) {
    std::vector<VelmoContactPtr> out;
    out.reserve(contacts.size());
    for (const auto& contact : contacts) out.push_back(VelmoContact::create(contact));
    return out;
}

// The local refusals of update and delete; none when the contact may be sent.
std::optional<VelmoResourceError> refusal(const VelmoContactPtr& contact, const char* verb) {
    // The checks run in this order, so a read-only contact with no server id is refused as
    // notAllowed, not resourceNotFound. For a read-only contact of source X and verb "updated" the
    // message reads "Contact with source: X cannot be updated".
    if (!contact) return VelmoResourceError::internalError("No contact");
    if (contact->readOnly())
        return VelmoResourceError::notAllowed("Contact with source: " + contact->source() + " cannot be " + verb);
    // Never stored on the server: there is nothing to address, and an empty id would address
    // the whole collection.
    if (contact->contactKorID().empty()) return VelmoResourceError::resourceNotFound(contact->name());
    return std::nullopt;
}

}  // namespace

// One synchronisation under way: every caller that joins it hears its one answer.
struct Contacts::Synchronization {
    // Each caller that joins subscribes here. The run answers once with onNext then onCompleted,
    // or with onError, and then no one else can join.
    platform::rx::PublishSubject<bool> answer;
};

// The only way to build the service, since the constructor is private.
std::shared_ptr<Contacts> Contacts::create(std::shared_ptr<KorKit::ContactService> contactService,
                                           std::shared_ptr<UserResolver> userResolver,
                                           std::shared_ptr<ContactSynchronizer> contactSynchronizer,
                                           std::shared_ptr<ContactStore> contactStore,
                                           std::shared_ptr<KorKit::ContactEventHandler> contactEventHandler,
                                           std::string userID, std::shared_ptr<platform::device::UserDefaults> defaults) {
    std::shared_ptr<Contacts> contacts(new Contacts(std::move(contactService), std::move(userResolver),
                                                    std::move(contactSynchronizer), std::move(contactStore),
                                                    std::move(contactEventHandler), std::move(userID), std::move(defaults)));
    // The cache belongs to the signed-in user: another user's contacts and presences go now.
    ContactCache::sharedInstance().bind(contacts->userID_);
    // Runs after construction because manageEvents needs weak_from_this, which stays empty until a
    // shared_ptr owns the object.
    contacts->manageEvents();
    return contacts;
}

Contacts::Contacts(std::shared_ptr<KorKit::ContactService> contactService, std::shared_ptr<UserResolver> userResolver,
                   std::shared_ptr<ContactSynchronizer> contactSynchronizer, std::shared_ptr<ContactStore> contactStore,
                   std::shared_ptr<KorKit::ContactEventHandler> contactEventHandler, std::string userID,
                   std::shared_ptr<platform::device::UserDefaults> defaults)
    : contactService_(std::move(contactService)),
      userResolver_(std::move(userResolver)),
      contactSynchronizer_(std::move(contactSynchronizer)),
      contactEventHandler_(std::move(contactEventHandler)),
      userID_(std::move(userID)),
      contactStore_(std::move(contactStore)),
      defaults_(std::move(defaults)) {}

std::shared_ptr<ContactDelegate> Contacts::delegate() const {
    // A copy is taken under the lock and returned, so callers invoke the delegate without holding
    // mutex_. It is null once the application has released the delegate.
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void Contacts::setDelegate(const std::shared_ptr<ContactDelegate>& delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

void Contacts::manageEvents() {
    // The event subscriptions live in disposeBag_, inside this object, so they refer to it weakly
    // rather than through this.
    const std::weak_ptr<Contacts> weakSelf = weak_from_this();
    const auto events = reactive();
    const auto logFailure = [](platform::rx::Error error) {
        // The message closure is only a function; loggable runs when the logger calls it.
        VelmoLog::sharedInstance().error([error] { return loggable(error); }, manageEventsLocation);
    };
    events.newContactEvent()
        .withUnretained(weakSelf)
        .subscribe(
            [](const std::pair<std::shared_ptr<Contacts>, VelmoContactPtr>& event) {
                // The delegate is looked up for every event, so one set or replaced after create
                // is used. If none is set or it was released, the event is dropped after the cache
                // has already applied it.
                if (const auto delegate = event.first->delegate()) delegate->newContact(event.first, event.second);
            },
            logFailure)
        .disposed(disposeBag_);
    events.contactUpdatedEvent()
        .withUnretained(weakSelf)
        .subscribe(
            [](const std::pair<std::shared_ptr<Contacts>, VelmoContactPtr>& event) {
                if (const auto delegate = event.first->delegate()) delegate->contactUpdated(event.first, event.second);
            },
            logFailure)
        .disposed(disposeBag_);
    events.contactDeletedEvent()
        .withUnretained(weakSelf)
        .subscribe(
            [](const std::pair<std::shared_ptr<Contacts>, std::string>& event) {
                if (const auto delegate = event.first->delegate()) delegate->contactDeleted(event.first, event.second);
            },
            logFailure)
        .disposed(disposeBag_);
}

// The record is stamped with this service's userID_, not any owner the contact may carry. Two
// fields are sent empty.
Contact Contacts::writeRecord(const VelmoContact& contact) const {
    // The contact's own source, favourite mark and e-mail addresses: the server keeps what the
    // application set.
    return Contact::make(contact.source(), userID_, contact.name(), {}, {}, contact.phones(), contact.emails(),
                         contact.favorite(), contact.contactKorID());
}

// --- Completion forms

void Contacts::add(const VelmoContactPtr& contact, Task<VelmoContactPtr> task) {
    // The subscription is kept in disposeBag_, so it lives as long as the service and not as long
    // as the caller.
    subscribe<VelmoResourceError>(reactive().add(contact), orLogged(std::move(task), platform::log::SourceLocation::current())).disposed(disposeBag_);
}

void Contacts::add(const std::vector<VelmoContactPtr>& contacts, const std::string& source, Task<Unit> task) {
    subscribe<VelmoResourceError>(reactive().add(contacts, source), orLogged(std::move(task), platform::log::SourceLocation::current())).disposed(disposeBag_);
}

void Contacts::contactWith(const std::string& name, const std::optional<std::string>& source,
                           Task<std::optional<VelmoContactPtr>> task) {
    subscribe<VelmoResourceError>(reactive().contactWith(name, source), orLogged(std::move(task), platform::log::SourceLocation::current())).disposed(disposeBag_);
}

void Contacts::update(const VelmoContactPtr& contact, Task<VelmoContactPtr> task) {
    subscribe<VelmoResourceError>(reactive().update(contact), orLogged(std::move(task), platform::log::SourceLocation::current())).disposed(disposeBag_);
}

void Contacts::deleteContact(const VelmoContactPtr& contact) {
    // Read before the call because the contact may be null; a null contact is logged with an empty
    // id.
    const auto id = contact ? contact->contactKorID() : std::string();
    reactive()
        .deleteContact(contact)
        .subscribe({}, [id](platform::rx::Error error) {
            // The id is logged, never the name. A contact with no server id fails locally with
            // resourceNotFound carrying its name, and the log reads resourceNotFound for contact
            // "" without it.
            VelmoLog::sharedInstance().error([&] { return loggable(error) + " for contact \"" + id + "\""; }, deleteLocation);
        })
        .disposed(disposeBag_);
}

void Contacts::deleteAll() { reactive().deleteAll().subscribe({}, [](platform::rx::Error) {}).disposed(disposeBag_); }

void Contacts::contacts(const std::optional<KorKit::Pagination>& pagination, Task<std::vector<VelmoContactPtr>> task) {
    // Unlike the forms above, the task is handed over as is, not through orLogged.
    subscribe<VelmoResourceError>(reactive().contacts(pagination), std::move(task)).disposed(disposeBag_);
}

void Contacts::isKorUser(const VelmoContactPtr& contact, Task<bool> task) {
    subscribe<VelmoResourceError>(reactive().isKorUser(contact), orLogged(std::move(task), platform::log::SourceLocation::current())).disposed(disposeBag_);
}

void Contacts::synchronizeMobileContacts(Task<bool> task) {
    subscribe<VelmoResourceError>(reactive().synchronizeMobileContacts(), std::move(task)).disposed(disposeBag_);
}

void Contacts::thumbnailFor(const VelmoContactPtr& contact, std::function<void(std::optional<platform::Data>)> task) {
    // Exactly one answer: the thumbnail, or nothing when there is none or the read failed.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The answered flag is shared by the value, error and completion paths, and exchange lets only
    // the first through. A value followed by completion delivers the value and then finds the flag
    // set. With an empty task the flag is set and nothing is called.
    auto answer = [task = std::move(task), answered](std::optional<platform::Data> data) {
        if (answered->exchange(true) || !task) return;
        task(std::move(data));
    };
    reactive()
        .thumbnailFor(contact)
        .subscribe([answer](const std::optional<platform::Data>& data) { answer(data); },
                   [answer](platform::rx::Error) { answer(std::nullopt); }, [answer] { answer(std::nullopt); })
        .disposed(disposeBag_);
}

// --- Synchronisation

void Contacts::setJoinedForTesting(std::function<void()> joined) {
    std::lock_guard lock(mutex_);
    joinedForTesting_ = std::move(joined);
}

platform::rx::Disposable Contacts::joinSynchronization(const platform::rx::Observer<bool>& observer) {
    // Creates the shared run if none is under way and subscribes the observer to it. Only the
    // caller that created the run starts the synchronizer chain. Every caller gets back only its
    // own subscription to the answer.
    std::shared_ptr<Synchronization> flight;
    bool starting = false;
    platform::rx::Disposable subscription;
    std::function<void()> joined;
    {
        std::lock_guard lock(mutex_);
        // No run under way: this caller creates it and becomes the one that starts it.
        if (!synchronization_) {
            synchronization_ = std::make_shared<Synchronization>();
            starting = true;
        }
        flight = synchronization_;
        // Subscribed in the same step as the flight is taken: a flight answers only after it has
        // left `synchronization_` under this lock, so a caller that found it hears the answer
        // (subscribed later, it could miss it). Nothing is called out here: the flight has not
        // ended, so subscribing only records the observer.
        subscription = flight->answer.asObservable().subscribe(observer);
        // The hook is copied under the lock and called outside it. land takes mutex_, so a test
        // hook that makes the run answer synchronously would otherwise deadlock.
        joined = joinedForTesting_;
    }
    if (joined) joined();
    // A joiner only listens; the chain is already running for the caller that started it.
    if (!starting) return subscription;

    // Copied so the chain's closures hold the synchronizer, not the service.
    const auto sync = contactSynchronizer_;
    const std::weak_ptr<Contacts> weakSelf = weak_from_this();
    // Ends the flight before answering, so a call made after the answer starts a new one.
    const auto land = [weakSelf, flight] {
        if (const auto self = weakSelf.lock()) {
            std::lock_guard lock(self->mutex_);
            // Only clears the flight it belongs to. If flight A has ended and flight B has
            // started, A's late land leaves B in place.
            if (self->synchronization_ == flight) self->synchronization_.reset();
        }
    };
    // Order of steps: the first-run upload answers true if it uploaded. Otherwise one need check
    // is taken; if nothing changed the answer is false, if it did the changed contacts are
    // synchronised. Only the first value of the whole chain is kept, and failures are adapted with
    // an empty payload.
    sync->uploadAllContactsInFirstExecution()
        .flatMap([sync](bool uploaded) -> Observable<bool> {
            if (uploaded) return Observable<bool>::just(true);
            return sync->contactSyncIsNeeded().take(1).flatMap(
                [sync](const std::pair<bool, std::vector<Contact>>& check) -> Observable<bool> {
                    if (!check.first) return Observable<bool>::just(false);
                    return sync->fireContactSync(check.second);
                });
        })
        .take(1)
        .debug("synchronizeMobileContacts")
        .catchError(adaptTo<bool>(""))
        .subscribe(
            [flight, land](bool value) {
                // Landing before answering means an observer that calls synchronizeMobileContacts
                // again from its onNext starts a fresh run instead of joining the finished one.
                land();
                flight->answer.onNext(value);
                flight->answer.onCompleted();
            },
            [flight, land](platform::rx::Error error) {
                // The error and empty-completion paths also land, so a failed run or one without a
                // value does not leave synchronization_ set and block every later call.
                land();
                flight->answer.onError(error);
            },
            [flight, land] {
                land();
                flight->answer.onCompleted();
            })
        .disposed(disposeBag_);
    return subscription;
}

// --- Stream forms

Observable<VelmoContactPtr> Contacts::Reactive::add(const VelmoContactPtr& contact) const {
    // A null contact fails before any request is sent.
    if (!contact) return Observable<VelmoContactPtr>::error(VelmoResourceError::internalError("No contact"));
    return contacts_->contactService_->add(contacts_->writeRecord(*contact))
        .map([](const Contact& record) { return toVelmo(record); })
        .catchError(adaptTo<VelmoContactPtr>(contact->name()));
}

Observable<Unit> Contacts::Reactive::add(const std::vector<VelmoContactPtr>& contacts, const std::string& source) const {
    std::vector<Contact> records;
    records.reserve(contacts.size());
    for (const auto& contact : contacts) {
        // One null entry refuses the whole batch before anything is sent, so [a, null, b] sends
        // neither a nor b.
        if (!contact) return Observable<Unit>::error(VelmoResourceError::internalError("No contact"));
        records.push_back(contacts_->writeRecord(*contact));
    }
    return contacts_->contactService_->add(records, source).catchError(adaptTo<Unit>(describe(contacts)));
}

Observable<std::optional<VelmoContactPtr>> Contacts::Reactive::contactWith(const std::string& name,
                                                                           const std::optional<std::string>& source) const {
    using Found = std::optional<VelmoContactPtr>;
    return contacts_->contactService_->contactWith(name, source)
        .map([](const std::optional<Contact>& record) { return record ? Found(toVelmo(*record)) : Found(); })
        .catchError(adaptTo<Found>(name));
}

Observable<VelmoContactPtr> Contacts::Reactive::contactIdentifiedBy(const std::string& id) const {
    // An empty id is refused locally rather than sent.
    if (id.empty()) return Observable<VelmoContactPtr>::error(VelmoResourceError::resourceNotFound(id));
    return contacts_->contactService_->contactIdentifiedBy(id)
        .map([](const Contact& record) { return toVelmo(record); })
        .catchError(adaptTo<VelmoContactPtr>(id));
}

Observable<VelmoContactPtr> Contacts::Reactive::update(const VelmoContactPtr& contact) const {
    if (auto refused = refusal(contact, "updated")) return Observable<VelmoContactPtr>::error(*refused);
    return contacts_->contactService_->update(contacts_->writeRecord(*contact))
        .map([](const Contact& record) { return toVelmo(record); })
        .catchError(adaptTo<VelmoContactPtr>(contact->name()));
}

Observable<Unit> Contacts::Reactive::deleteContact(const VelmoContactPtr& contact) const {
    if (auto refused = refusal(contact, "deleted")) return Observable<Unit>::error(*refused);
    // The delete sends the full write record, built like an update, not just the id.
    return contacts_->contactService_->deleteContact(contacts_->writeRecord(*contact)).catchError(adaptTo<Unit>(contact->name()));
}

Observable<Unit> Contacts::Reactive::deleteAll() const {
    // Copied out so the deferred closure does not hold the Contacts object.
    const auto service = contacts_->contactService_;
    const auto sync = contacts_->contactSynchronizer_;
    const auto defaults = contacts_->defaults_;
    const auto owner = contacts_->userID_;
    // Deferred, so each subscription reads the custom device id afresh and sends a new request.
    return Observable<Unit>::deferred([service, sync, defaults, owner] {
        return service->deleteContacts(customDeviceID(defaults)).doOnNext([sync, owner](Unit) {
            // Runs only when the server answers with a value, so a failed delete leaves the cached
            // device contacts and the stored hash untouched.
            ContactCache::sharedInstance().removeDeviceContacts(owner);
            sync->resetStoredHash();
        });
    })
        .catchError(adaptTo<Unit>(""));
}

Observable<std::vector<VelmoContactPtr>> Contacts::Reactive::contacts(const std::optional<KorKit::Pagination>& pagination) const {
    using List = std::vector<Contact>;
    const auto service = contacts_->contactService_;
    const auto defaults = contacts_->defaults_;
    const auto owner = contacts_->userID_;
    // Deferred, so the cache's fetch plan is read at subscription time, not when the stream is
    // built.
    return Observable<std::vector<VelmoContactPtr>>::deferred([service, defaults, owner, pagination] {
               auto& cache = ContactCache::sharedInstance();
               const auto plan = cache.planFetch();
               // A half the plan does not need is replaced by an empty list. With only the device
               // half planned, the remote half adds nothing and only device contacts are fetched.
               auto device = plan.device ? service->contacts(std::vector<std::string>{Source::device},
                                                             customDeviceID(defaults), pagination)
                                         : Observable<List>::just({});
               auto remote = plan.remote ? service->contacts(
                                               std::vector<std::string>{Source::kor, Source::domain, Source::static_},
                                               std::nullopt, pagination)
                                         : Observable<List>::just({});
               // Merge then reduce gives one list only after both halves complete, concatenated in
               // arrival order; a failure in either half fails the whole fetch.
               return Observable<List>::merge({device, remote})
                   .reduce(List{},
                           [](List all, const List& part) {
                               all.insert(all.end(), part.begin(), part.end());
                               return all;
                           })
                   .map([plan, owner, paged = pagination.has_value()](const List& fetched) {
                       auto all = ContactCache::sharedInstance().saveFetched(fetched, plan, paged, owner);
                       // Another user signed in meanwhile: answer with what was fetched for this one.
                       return toVelmo(all ? *all : fetched);
                   });
           })
        .catchError(adaptTo<std::vector<VelmoContactPtr>>(""));
}

Observable<bool> Contacts::Reactive::isKorUser(const VelmoContactPtr& contact) const {
    if (!contact) return Observable<bool>::error(VelmoResourceError::internalError("No contact"));
    std::vector<std::string> numbers;
    // Each phone's callable form is sent; a contact with no phones sends an empty list.
    for (const auto& phone : contact->phones()) numbers.push_back(phone.callable);
    return contacts_->userResolver_->isKnown(numbers).catchError(adaptTo<bool>(contact->name()));
}

Observable<bool> Contacts::Reactive::synchronizeMobileContacts() const {
    // Permission is checked when the stream is built, not when it is subscribed.
    if (!contacts_->contactSynchronizer_->hasPermissionToUploadLocalContacts())
        return Observable<bool>::error(VelmoResourceError::notAllowed("synchronizeMobileContacts"));
    // Held weakly so the stream does not keep the service alive. If the service is gone at
    // subscription, the stream completes with no value.
    const std::weak_ptr<Contacts> weakService = contacts_;
    return Observable<bool>::create([weakService](const platform::rx::Observer<bool>& observer) {
        const auto service = weakService.lock();
        if (!service) {
            observer.onCompleted();
            return platform::rx::Disposable::create();
        }
        // Disposing the returned subscription only stops this observer's answer; the run itself
        // continues in disposeBag_.
        return service->joinSynchronization(observer);
    });
}

Observable<std::optional<platform::Data>> Contacts::Reactive::thumbnailFor(const VelmoContactPtr& contact) const {
    using Thumbnail = std::optional<platform::Data>;
    // A null contact yields no thumbnail rather than an error.
    if (!contact) return Observable<Thumbnail>::just(std::nullopt);
    const auto key = contact->contactDeviceID();
    const auto store = contacts_->contactStore_;
    const auto owner = contacts_->userID_;
    return Observable<Thumbnail>::deferred([key, store, owner] {
        // The cache answers first, on the subscribing thread, with no store read.
        if (auto cached = ContactCache::sharedInstance().thumbnail(key)) return Observable<Thumbnail>::just(std::move(cached));
        return store->thumbnails({key}).map([key, owner](const std::vector<ThumbnailPair>& pairs) -> Thumbnail {
            // Only the first pair is used; a missing pair or pair without data gives nothing and
            // caches nothing.
            if (pairs.empty() || !pairs.front().thumbnailData) return std::nullopt;
            // Saved under the owner so a later call for the same key is served from the cache.
            ContactCache::sharedInstance().save(*pairs.front().thumbnailData, key, owner);
            return pairs.front().thumbnailData;
        });
    });
}

Observable<VelmoContactPtr> Contacts::Reactive::newContactEvent() const {
    const auto owner = contacts_->userID_;
    // The cache is updated in map, before any subscriber or delegate sees the contact.
    return contacts_->contactEventHandler_->newContactEvent().map([owner](const Contact& contact) {
        ContactCache::sharedInstance().save(contact, owner);
        return toVelmo(contact);
    });
}

Observable<VelmoContactPtr> Contacts::Reactive::contactUpdatedEvent() const {
    const auto owner = contacts_->userID_;
    return contacts_->contactEventHandler_->contactUpdatedEvent().map([owner](const Contact& contact) {
        ContactCache::sharedInstance().save(contact, owner);
        return toVelmo(contact);
    });
}

Observable<std::string> Contacts::Reactive::contactDeletedEvent() const {
    const auto owner = contacts_->userID_;
    // The id is removed from the owner's cache before subscribers receive it.
    return contacts_->contactEventHandler_->contactDeletedEvent().doOnNext(
        [owner](const std::string& id) { ContactCache::sharedInstance().remove(id, owner); });
}

}  // namespace VelmoKit
