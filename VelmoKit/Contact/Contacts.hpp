#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KorKit/Client/Model/Pagination.hpp"
#include "KorKit/Contact/Event/ContactEventHandler.hpp"
#include "KorKit/Contact/Service/ContactService.hpp"
#include "VelmoKit/Client/Model/VelmoTask.hpp"
#include "VelmoKit/Contact/ContactSource.hpp"
#include "VelmoKit/Contact/ContactStore.hpp"
#include "VelmoKit/Contact/ContactSynchronizer.hpp"
#include "VelmoKit/Contact/VelmoContact.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "VelmoKit/VelmoResourceError.hpp"
#include "platform/core/Types.hpp"
#include "platform/device/UserDefaults.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

class Contacts;

// The application's receiver of contact changes made on the server. Held weakly.
class ContactDelegate {
public:
    virtual ~ContactDelegate() = default;
    virtual void newContact(const std::shared_ptr<Contacts>& contacts, const VelmoContactPtr& contact) = 0;
    virtual void contactUpdated(const std::shared_ptr<Contacts>& contacts, const VelmoContactPtr& contact) = 0;
    virtual void contactDeleted(const std::shared_ptr<Contacts>& contacts, const std::string& contactID) = 0;
};

// The public address-book service of the signed-in user: the merged contact list (this device's
// uploaded contacts and the user's server-side ones, served from the process-wide ContactCache
// once fetched), adding, looking up, updating and deleting contacts, whether a contact is a user
// of the service, device thumbnails, the device address-book synchronisation and the server's
// contact events, through the delegate or the streams of `reactive()`.
//
// Completion forms answer exactly once per call (a stream that ends without a value answers with
// an internal error; the thumbnail completion gets nothing on failure), unless the service is
// released first, which abandons what is under way. Failures are VelmoResourceError values.
// Logs carry counts and ids, never names, phone numbers or e-mail addresses.
//
// Threads: every operation may be called from any thread. Results, completions and delegate
// calls arrive on the thread that delivered them: the application-server client's reply
// scheduler, the thread of the server events, the address book's background scheduler, or the
// calling thread for an answer at hand (a cached list or thumbnail, a local refusal). The
// delegate slot has a lock of its own, never held while calling out.
class Contacts : public std::enable_shared_from_this<Contacts> {
public:
    using Source = ContactSource;
    template <class T>
    using Task = std::function<void(VelmoTask<T, VelmoResourceError>)>;

    // The stream forms. Each is cold: subscribing sends its requests, and each subscription sends
    // them again. Holds its service.
    class Reactive {
    public:
        explicit Reactive(std::shared_ptr<Contacts> contacts) : contacts_(std::move(contacts)) {}

        platform::rx::Observable<VelmoContactPtr> add(const VelmoContactPtr& contact) const;
        platform::rx::Observable<platform::Unit> add(const std::vector<VelmoContactPtr>& contacts,
                                                     const std::string& source) const;
        platform::rx::Observable<std::optional<VelmoContactPtr>> contactWith(const std::string& name,
                                                                             const std::optional<std::string>& source) const;
        platform::rx::Observable<VelmoContactPtr> contactIdentifiedBy(const std::string& id) const;
        // Refuses read-only contacts (notAllowed) and contacts never stored on the server.
        platform::rx::Observable<VelmoContactPtr> update(const VelmoContactPtr& contact) const;
        platform::rx::Observable<platform::Unit> deleteContact(const VelmoContactPtr& contact) const;
        // Deletes every contact this device uploaded; the cache drops them (the other contacts
        // and every presence stay) and the address book counts as never uploaded.
        platform::rx::Observable<platform::Unit> deleteAll() const;
        // Every cached contact, after fetching what the cache lacks. A paged fetch leaves the
        // cache marked incomplete.
        platform::rx::Observable<std::vector<VelmoContactPtr>> contacts(const std::optional<KorKit::Pagination>& pagination) const;
        // Whether one of the contact's phone numbers belongs to a user; a failed lookup fails.
        platform::rx::Observable<bool> isKorUser(const VelmoContactPtr& contact) const;
        // True when an upload or a synchronisation ran, false when nothing had changed. At most
        // one runs at a time per service: a call made while one is under way joins it.
        platform::rx::Observable<bool> synchronizeMobileContacts() const;
        platform::rx::Observable<std::optional<platform::Data>> thumbnailFor(const VelmoContactPtr& contact) const;

        // Hot: what the server pushes while subscribed, each already applied to the cache.
        platform::rx::Observable<VelmoContactPtr> newContactEvent() const;
        platform::rx::Observable<VelmoContactPtr> contactUpdatedEvent() const;
        platform::rx::Observable<std::string> contactDeletedEvent() const;

    private:
        std::shared_ptr<Contacts> contacts_;
    };

    static std::shared_ptr<Contacts> create(
        std::shared_ptr<KorKit::ContactService> contactService, std::shared_ptr<UserResolver> userResolver,
        std::shared_ptr<ContactSynchronizer> contactSynchronizer, std::shared_ptr<ContactStore> contactStore,
        std::shared_ptr<KorKit::ContactEventHandler> contactEventHandler, std::string userID,
        std::shared_ptr<platform::device::UserDefaults> defaults = platform::device::UserDefaults::standard());

    std::shared_ptr<ContactDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<ContactDelegate>& delegate);

    void add(const VelmoContactPtr& contact, Task<VelmoContactPtr> task);
    void add(const std::vector<VelmoContactPtr>& contacts, const std::string& source, Task<platform::Unit> task);
    void contactWith(const std::string& name, const std::optional<std::string>& source,
                     Task<std::optional<VelmoContactPtr>> task);
    void update(const VelmoContactPtr& contact, Task<VelmoContactPtr> task);
    // A failure is logged (without the contact's name).
    void deleteContact(const VelmoContactPtr& contact);
    // A failure is dropped.
    void deleteAll();
    void contacts(const std::optional<KorKit::Pagination>& pagination, Task<std::vector<VelmoContactPtr>> task);
    void isKorUser(const VelmoContactPtr& contact, Task<bool> task);
    void synchronizeMobileContacts(Task<bool> task);
    // Gets the thumbnail, or nothing when there is none or it could not be read; exactly once.
    void thumbnailFor(const VelmoContactPtr& contact, std::function<void(std::optional<platform::Data>)> task);

    Reactive reactive() { return Reactive(shared_from_this()); }

    const std::string& userID() const { return userID_; }

    // Called each time a caller has joined a synchronisation, before it is started or answered:
    // lets a test make the synchronisation answer at that very point.
    void setJoinedForTesting(std::function<void()> joined);

private:
    Contacts(std::shared_ptr<KorKit::ContactService> contactService, std::shared_ptr<UserResolver> userResolver,
             std::shared_ptr<ContactSynchronizer> contactSynchronizer, std::shared_ptr<ContactStore> contactStore,
             std::shared_ptr<KorKit::ContactEventHandler> contactEventHandler, std::string userID,
             std::shared_ptr<platform::device::UserDefaults> defaults);

    void manageEvents();
    // The server record of a contact the application hands in.
    KorKit::Contact writeRecord(const VelmoContact& contact) const;
    // Subscribes a synchronisation, starting one unless one is under way.
    platform::rx::Disposable joinSynchronization(const platform::rx::Observer<bool>& observer);

    const std::shared_ptr<KorKit::ContactService> contactService_;
    const std::shared_ptr<UserResolver> userResolver_;
    const std::shared_ptr<ContactSynchronizer> contactSynchronizer_;
    const std::shared_ptr<KorKit::ContactEventHandler> contactEventHandler_;
    const std::string userID_;
    const std::shared_ptr<ContactStore> contactStore_;
    const std::shared_ptr<platform::device::UserDefaults> defaults_;

    mutable std::mutex mutex_;  // guards the members below
    std::weak_ptr<ContactDelegate> delegate_;
    struct Synchronization;
    std::shared_ptr<Synchronization> synchronization_;  // the one under way
    std::function<void()> joinedForTesting_;

    platform::rx::DisposeBag disposeBag_;
};

}  // namespace VelmoKit
