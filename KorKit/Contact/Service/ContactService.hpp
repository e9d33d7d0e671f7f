#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KorKit/Client/Model/Pagination.hpp"
#include "KorKit/Contact/Model/Contact.hpp"
#include "KorKit/Service.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"

namespace KorKit {

// The user's address book on the application server. Every stream is cold: subscribing sends
// the request.
//
// Threads: every operation may be called from any thread. Each stream delivers on the thread its
// implementation names (the application-server one: the scheduler of the socket it was built on).
class ContactService : public Service {
public:
    // Uploads the contacts in one request.
    virtual platform::rx::Observable<platform::Unit> add(const std::vector<Contact>& contacts, const std::string& source) = 0;
    // Deletes every contact uploaded from the device.
    virtual platform::rx::Observable<platform::Unit> deleteContacts(const std::string& deviceId) = 0;
    // The contacts of these sources and this device, in this window; each filter only when given.
    virtual platform::rx::Observable<std::vector<Contact>> contacts(const std::optional<std::vector<std::string>>& sources,
                                                                     const std::optional<std::string>& deviceId,
                                                                     const std::optional<Pagination>& pagination) = 0;
    virtual platform::rx::Observable<platform::Unit> deleteContact(const Contact& contact) = 0;
    virtual platform::rx::Observable<Contact> add(const Contact& contact) = 0;
    virtual platform::rx::Observable<Contact> contactIdentifiedBy(const std::string& id) = 0;
    // The first contact of that name (and source, when given), or nothing.
    virtual platform::rx::Observable<std::optional<Contact>> contactWith(const std::string& name,
                                                                         const std::optional<std::string>& source) = 0;
    virtual platform::rx::Observable<Contact> update(const Contact& contact) = 0;

    // Every contact, unfiltered.
    platform::rx::Observable<std::vector<Contact>> contacts() { return contacts(std::nullopt, std::nullopt, std::nullopt); }
};

}  // namespace KorKit
