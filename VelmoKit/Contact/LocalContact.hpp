#pragma once

#include <memory>
#include <string>
#include <vector>

#include "VelmoKit/Contact/ContactStore.hpp"
#include "platform/device/AddressBook.hpp"

namespace VelmoKit {

// The device's address book as a ContactStore. Holds nothing between calls: every read asks the
// address book afresh, first asking the user for access where it has not been granted.
//
// Threads: safe from any thread. With access already granted the address book is read on the
// subscribing thread; otherwise on the thread that answers the access request. Results and
// failures are delivered on a concurrent background scheduler made for each call, never on the
// main thread. A refusal fails with PermissionError notGranted("ContactsPermission") (or the
// address book's own error when it gives one), so a caller always gets an answer.
class LocalContact final : public ContactStore {
public:
    explicit LocalContact(std::shared_ptr<platform::device::AddressBook> addressBook =
                              platform::device::AddressBook::shared());

    platform::rx::Observable<std::vector<KorKit::Contact>> contacts(const std::string& owner,
                                                                    const std::string& deviceID) override;
    platform::rx::Observable<std::vector<ThumbnailPair>> thumbnails(const std::vector<std::string>& identifiers) override;

    // The record of one address-book contact: source "device", not a favourite, no server id,
    // the given name alone, labels as the address book words them in the device's language.
    static KorKit::Contact with(const platform::device::AddressBookContact& contact,
                                const platform::device::AddressBook& addressBook, const std::string& owner,
                                const std::string& deviceID);

private:
    platform::rx::Observable<bool> requestAccess() const;
    platform::rx::Observable<std::vector<platform::device::AddressBookContact>> contacts(
        const std::vector<std::string>& identifiers, platform::device::ContactKeys keys) const;

    const std::shared_ptr<platform::device::AddressBook> addressBook_;
};

}  // namespace VelmoKit
