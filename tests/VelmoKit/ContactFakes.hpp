/*
 * Test doubles for the KorKit contact, presence and resolver services and for the contact event
 * handler. Each service fake appends a description of every call to a list guarded by a mutex, and
 * tests read that list back as a copy. A call is answered through an optional std::function hook
 * the test assigns; if the hook is empty, or the method has none, the fake answers with a fixed
 * value. The event fake exposes three public subjects that a test emits into to stand in for
 * server events. The resolver fake answers from two configured strings and a stored error.
 */
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KorKit/Contact/Event/ContactEventHandler.hpp"
#include "KorKit/Contact/Service/ContactService.hpp"
#include "KorKit/Presence/Service/PresenceService.hpp"
#include "KorKit/Resolver/Service/ResolverService.hpp"
#include "platform/rx/Subjects.hpp"

// Fakes of the application server's contact, presence and resolver services: each records its
// requests and answers with what the test scripted (success by default), synchronously.
namespace contactfakes {

using KorKit::Contact;
using platform::Unit;
using platform::rx::Observable;

class FakeContactService : public KorKit::ContactService {
public:
    // One recorded call. contacts is filled only by writes; what text holds depends on the
    // operation; paged is true only for a list call that was given pagination.
    struct Request {
        std::string operation;  // "insert_many", "deleteAll", "list", "delete", "add", "get", "find", "update"
        std::vector<Contact> contacts;
        std::string text;  // source, device id, id or name
        std::optional<std::vector<std::string>> sources;
        bool paged = false;
    };

    // The bulk upload is recorded as "insert_many", with the source in text; bulkAnswer receives
    // the uploaded contacts.
    Observable<Unit> add(const std::vector<Contact>& contacts, const std::string& source) override {
        record(request("insert_many", contacts, source));
        return bulkAnswer ? bulkAnswer(contacts) : Observable<Unit>::just(Unit{});
    }
    // Recorded as "deleteAll", with the device id in text.
    Observable<Unit> deleteContacts(const std::string& deviceId) override {
        record(request("deleteAll", {}, deviceId));
        return deleteAllAnswer ? deleteAllAnswer() : Observable<Unit>::just(Unit{});
    }
    Observable<std::vector<Contact>> contacts(const std::optional<std::vector<std::string>>& sources,
                                              const std::optional<std::string>& deviceId,
                                              const std::optional<KorKit::Pagination>& pagination) override {
        // An absent device id is recorded as an empty string. listAnswer receives an empty vector
        // when sources is nullopt, so the hook cannot tell "no filter" from an empty filter.
        record(request("list", {}, deviceId.value_or(""), sources, pagination.has_value()));
        return listAnswer ? listAnswer(sources.value_or(std::vector<std::string>{}))
                          : Observable<std::vector<Contact>>::just({});
    }
    Observable<Unit> deleteContact(const Contact& contact) override {
        // The contact's contactIDFromKor is recorded as text, so tests can check which server id
        // was deleted.
        record(request("delete", {contact}, contact.contactIDFromKor));
        return deleteAnswer ? deleteAnswer(contact) : Observable<Unit>::just(Unit{});
    }
    // By default the stored copy gets "new-id" as its server id. writeAnswer is shared with
    // update, so one hook scripts both calls.
    Observable<Contact> add(const Contact& contact) override {
        record(request("add", {contact}, ""));
        if (writeAnswer) return writeAnswer(contact);
        auto stored = contact;
        stored.contactIDFromKor = "new-id";
        return Observable<Contact>::just(stored);
    }
    // There is no hook: this always answers with a "kor" contact named "found" whose server id is
    // the requested id.
    Observable<Contact> contactIdentifiedBy(const std::string& id) override {
        record(request("get", {}, id));
        return Observable<Contact>::just(Contact::make("kor", "u", "found", "", "", {}, {}, false, id));
    }
    // A single source is recorded as a one-element sources list. The answer is always "no match".
    Observable<std::optional<Contact>> contactWith(const std::string& name, const std::optional<std::string>& source) override {
        record(request("find", {}, name, source ? std::optional<std::vector<std::string>>({*source}) : std::nullopt));
        return Observable<std::optional<Contact>>::just(std::nullopt);
    }
    // By default it echoes the contact back unchanged.
    Observable<Contact> update(const Contact& contact) override {
        record(request("update", {contact}, contact.contactIDFromKor));
        return writeAnswer ? writeAnswer(contact) : Observable<Contact>::just(contact);
    }

    // Returns a copy taken under the lock, so callers can iterate while other threads keep
    // recording.
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Filters the copy from requests(), which takes the lock itself, so the mutex is never locked
    // twice.
    std::vector<Request> requests(const std::string& operation) const {
        std::vector<Request> out;
        for (auto& request : requests())
            if (request.operation == operation) out.push_back(request);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

    // Empty by default, which selects the fixed answer in the matching method.
    std::function<Observable<Unit>(const std::vector<Contact>&)> bulkAnswer;
    std::function<Observable<Unit>()> deleteAllAnswer;
    std::function<Observable<std::vector<Contact>>(const std::vector<std::string>& sources)> listAnswer;
    std::function<Observable<Unit>(const Contact&)> deleteAnswer;
    std::function<Observable<Contact>(const Contact&)> writeAnswer;

private:
    static Request request(std::string operation, std::vector<Contact> contacts, std::string text,
                           std::optional<std::vector<std::string>> sources = std::nullopt, bool paged = false) {
        return Request{std::move(operation), std::move(contacts), std::move(text), std::move(sources), paged};
    }
    void record(Request request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    // mutable so the const requests() can lock it.
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

class FakeContactEvents : public KorKit::ContactEventHandler {
public:
    // Consumers subscribe through these overrides, while the test emits into the public subjects
    // below.
    Observable<Contact> newContactEvent() const override { return created.asObservable(); }
    Observable<Contact> contactUpdatedEvent() const override { return updated.asObservable(); }
    Observable<std::string> contactDeletedEvent() const override { return deleted.asObservable(); }

    platform::rx::PublishSubject<Contact> created;
    platform::rx::PublishSubject<Contact> updated;
    platform::rx::PublishSubject<std::string> deleted;
};

class FakePresenceService : public KorKit::PresenceService {
public:
    Observable<KorKit::Presence> subscribe(const std::string& address) override {
        record("subscribe " + address);
        return answer(address);
    }
    // Records only the number of addresses, ignores presenceAnswer, and answers every address as
    // online.
    Observable<std::vector<KorKit::Presence>> subscribe(const std::vector<std::string>& addresses) override {
        record("subscribe-list " + std::to_string(addresses.size()));
        std::vector<KorKit::Presence> out;
        for (const auto& address : addresses) out.push_back(presenceOf(address));
        return Observable<std::vector<KorKit::Presence>>::just(out);
    }
    Observable<KorKit::Presence> presence(const std::string& address) override {
        record("presence " + address);
        return answer(address);
    }
    // Records "list avatar" or "list", and always answers with the single presence "kor-user:x".
    Observable<std::vector<KorKit::Presence>> userPresences(bool avatar) override {
        record(avatar ? "list avatar" : "list");
        return Observable<std::vector<KorKit::Presence>>::just({presenceOf("kor-user:x")});
    }
    // Echoes the presence with its address replaced by "kor-user:me".
    Observable<KorKit::Presence> update(const KorKit::Presence& presence) override {
        record("update");
        auto stored = presence;
        stored.address = "kor-user:me";
        return Observable<KorKit::Presence>::just(stored);
    }

    static KorKit::Presence presenceOf(const std::string& address) {
        KorKit::Presence presence;
        presence.address = address;
        presence.online = true;
        return presence;
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Scripts the two single-address calls, subscribe and presence; when empty they answer
    // presenceOf(address).
    std::function<Observable<KorKit::Presence>(const std::string&)> presenceAnswer;

private:
    Observable<KorKit::Presence> answer(const std::string& address) {
        return presenceAnswer ? presenceAnswer(address) : Observable<KorKit::Presence>::just(presenceOf(address));
    }
    void record(std::string request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Knows the users whose mobile phone is in `known`; a lookup of a number in `failing` fails.
class FakeResolverService : public KorKit::ResolverService {
public:
    // The failing check runs first, so an address equal to both failing and known fails. A known
    // address yields one record for user "u-1"; any other address yields an empty list, not an
    // error.
    Observable<std::vector<KorKit::AddressResolved>> addressResolved(const std::string& address) override {
        if (failing == address) return Observable<std::vector<KorKit::AddressResolved>>::error(failure);
        std::vector<KorKit::AddressResolved> found;
        if (known == address) {
            KorKit::AddressResolved record;
            record.userID = "u-1";
            record.username = "known";
            record.mobilePhones = {address};
            found.push_back(record);
        }
        return Observable<std::vector<KorKit::AddressResolved>>::just(found);
    }
    // Always an empty list.
    Observable<std::vector<KorKit::AddressResolved>> addressesResolved() override {
        return Observable<std::vector<KorKit::AddressResolved>>::just({});
    }

    std::string known;
    std::string failing;
    platform::rx::Error failure;
};

}  // namespace contactfakes
