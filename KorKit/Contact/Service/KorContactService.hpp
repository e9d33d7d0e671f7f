#pragma once

#include <memory>
#include <string_view>

#include "KorKit/Client/SocketHolder.hpp"
#include "KorKit/Contact/Service/ContactService.hpp"

namespace KorKit {

// The contact service over the client's application-server socket. Each operation reads the
// holder and builds its request when called; an operation on a contact without server id fails
// with clientNotReady and sends nothing.
//
// Threads: every operation may be called from any thread: the service keeps only what it was built
// with and never changes it. A stream delivers the reply, or the request's time-out, on the
// scheduler of the socket it was built on (by default a concurrent utility queue); a failure found
// before anything is sent (no socket, an empty id) reaches the subscriber on the subscribing
// thread.
class KorContactService final : public ContactService {
public:
    enum class Path { contacts, insertMany };

    static std::shared_ptr<KorContactService> create(SocketHolder socketClient, TokenHeader tokenHeader);

    const SocketHolder& socketClient() const { return socketClient_; }
    const TokenHeader& tokenHeader() const { return tokenHeader_; }

    using ContactService::add;
    using ContactService::contacts;

    // POST "/contacts/insert_many" with {"source": source, "contacts": [write forms]}.
    platform::rx::Observable<platform::Unit> add(const std::vector<Contact>& contacts, const std::string& source) override;
    // DELETE "/contacts?deviceId=<id>".
    platform::rx::Observable<platform::Unit> deleteContacts(const std::string& deviceId) override;
    // GET "/contacts" with "source" (["a", "b"]), "deviceId", "limit" and "offset" as given.
    platform::rx::Observable<std::vector<Contact>> contacts(const std::optional<std::vector<std::string>>& sources,
                                                             const std::optional<std::string>& deviceId,
                                                             const std::optional<Pagination>& pagination) override;
    // DELETE "/contacts/<server id>".
    platform::rx::Observable<platform::Unit> deleteContact(const Contact& contact) override;
    // POST "/contacts" with the write form.
    platform::rx::Observable<Contact> add(const Contact& contact) override;
    // GET "/contacts/<id>".
    platform::rx::Observable<Contact> contactIdentifiedBy(const std::string& id) override;
    // GET "/contacts?name=<name>[&source=<source>]": the first contact of the list.
    platform::rx::Observable<std::optional<Contact>> contactWith(const std::string& name,
                                                                 const std::optional<std::string>& source) override;
    // PUT "/contacts/<server id>" with the write form.
    platform::rx::Observable<Contact> update(const Contact& contact) override;

private:
    KorContactService(SocketHolder socketClient, TokenHeader tokenHeader)
        : socketClient_(std::move(socketClient)), tokenHeader_(std::move(tokenHeader)) {}

    const SocketHolder socketClient_;
    const TokenHeader tokenHeader_;
};

std::string_view rawValue(KorContactService::Path path);

}  // namespace KorKit
