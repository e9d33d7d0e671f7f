/*
 * Reads the device address book as reactive streams, with every read gated by an access check.
 * requestAccess answers at once when access is already granted, and otherwise turns the platform's
 * callback-style request into a stream. The private keyed contacts read chains after that check,
 * and both public reads build on it. One public read converts entries into KorKit records through
 * with; the other converts them into identifier and thumbnail pairs. Synchronous reads that throw
 * become failing streams through attempt, so a failure travels down the chain to the subscriber
 * instead of escaping.
 */
#include "VelmoKit/Contact/LocalContact.hpp"

#include "VelmoKit/Client/PermissionError.hpp"
#include "VelmoKit/Contact/ContactSource.hpp"
#include "platform/rx/Scheduler.hpp"

namespace VelmoKit {

using platform::device::AddressBook;
using platform::device::AddressBookContact;
using platform::device::AuthorizationStatus;
using platform::device::ContactKeys;
using platform::rx::Observable;

namespace {

// Each call builds a scheduler on the background quality of service, so every stream that calls it
// gets its own scheduler.
platform::rx::SchedulerPtr backgroundScheduler() {
    return platform::rx::ConcurrentDispatchQueueScheduler::create(platform::dispatch::QoS::background);
}

// A synchronous read as a one-element stream, or the failure it threw.
template <class F, class T = std::invoke_result_t<F>>
Observable<T> attempt(F read) {
    // read runs when attempt is called, not at subscription. Callers call it inside flatMap, so
    // the read happens once per upstream element.
    try {
        return Observable<T>::just(read());
    } catch (...) {
        return Observable<T>::error(std::current_exception());
    }
}

}  // namespace

LocalContact::LocalContact(std::shared_ptr<AddressBook> addressBook) : addressBook_(std::move(addressBook)) {}

Observable<bool> LocalContact::requestAccess() const {
    // Only the authorized status skips the request. Every other status, including an earlier
    // denial, goes through requestAccess and may end in a failure.
    if (addressBook_->authorizationStatus() == AuthorizationStatus::authorized) return Observable<bool>::just(true);
    // The stream holds its own reference to the address book, so it keeps working after this
    // LocalContact is gone.
    const auto book = addressBook_;
    return Observable<bool>::create([book](const platform::rx::Observer<bool>& observer) {
               // The observer is copied into the callback because the answer can arrive after the
               // create lambda has returned.
               book->requestAccess([observer](bool granted, std::exception_ptr error) {
                   if (error) {
                       observer.onError(error);
                   } else if (granted) {
                       observer.onNext(true);
                       observer.onCompleted();
                   } else {
                       // A refusal without an error still answers the caller.
                       observer.onError(std::make_exception_ptr(PermissionError::notGranted("ContactsPermission")));
                   }
               });
               return platform::rx::Disposable::create();
           })
        .observeOn(backgroundScheduler());
}

Observable<std::vector<AddressBookContact>> LocalContact::contacts(const std::vector<std::string>& identifiers,
                                                                   ContactKeys keys) const {
    const auto book = addressBook_;
    // The bool is ignored: requestAccess only emits true or fails, so reaching this lambda means
    // access was granted.
    return requestAccess().flatMap(
        [book, identifiers, keys](bool) { return attempt([&] { return book->contacts(identifiers, keys); }); });
}

Observable<std::vector<KorKit::Contact>> LocalContact::contacts(const std::string& owner, const std::string& deviceID) {
    const auto book = addressBook_;
    ContactKeys keys;
    // Only the fields that with reads are fetched.
    keys.givenName = keys.emailAddresses = keys.phoneNumbers = true;
    // Two reads in sequence: first the identifiers of every contact, then those contacts with the
    // chosen keys. A failure in either step ends the stream before the map.
    return requestAccess()
        .flatMap([book](bool) { return attempt([&] { return book->identifiers(); }); })
        .flatMap([book, keys](const std::vector<std::string>& identifiers) {
            return attempt([&] { return book->contacts(identifiers, keys); });
        })
        .observeOn(backgroundScheduler())
        .map([book, owner, deviceID](const std::vector<AddressBookContact>& found) {
            std::vector<KorKit::Contact> records;
            records.reserve(found.size());
            // with needs the address book to localize labels, so the map captures the shared
            // pointer rather than this. Records keep the order of found.
            for (const auto& contact : found) records.push_back(with(contact, *book, owner, deviceID));
            return records;
        });
}

Observable<std::vector<ThumbnailPair>> LocalContact::thumbnails(const std::vector<std::string>& identifiers) {
    ContactKeys keys;
    // Only thumbnail data is fetched. The pairs follow the order the address book returns, which
    // may differ from identifiers.
    keys.thumbnailImageData = true;
    return contacts(identifiers, keys)
        .observeOn(backgroundScheduler())
        .map([](const std::vector<AddressBookContact>& found) {
            std::vector<ThumbnailPair> pairs;
            pairs.reserve(found.size());
            for (const auto& contact : found) pairs.push_back({contact.identifier, contact.thumbnailImageData});
            return pairs;
        });
}

// Each email and phone label is passed through localizedStringForLabel, and its value is kept as
// is. The address-book identifier becomes the record's device contact id, and deviceID becomes the
// device id.
KorKit::Contact LocalContact::with(const AddressBookContact& contact, const AddressBook& addressBook,
                                   const std::string& owner, const std::string& deviceID) {
    std::vector<KorKit::Email> emails;
    for (const auto& entry : contact.emailAddresses)
        emails.push_back(KorKit::Email{addressBook.localizedStringForLabel(entry.label), entry.value});
    std::vector<KorKit::Phone> phones;
    for (const auto& entry : contact.phoneNumbers)
        phones.push_back(KorKit::Phone{addressBook.localizedStringForLabel(entry.label), entry.value});
    return KorKit::Contact::make(ContactSource::device, owner, contact.givenName, deviceID, contact.identifier,
                                 std::move(phones), std::move(emails));
}

}  // namespace VelmoKit
