#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KorKit/Contact/Model/Contact.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

// The thumbnail of one address-book contact; none when the contact has no image.
struct ThumbnailPair {
    std::string contactID;
    std::optional<platform::Data> thumbnailData;
};

// The kit's way into the device's address book. Both streams are cold: each subscription reads
// again, delivers one list and ends, or fails. A read that did not work fails; it never looks
// like an empty address book.
//
// Threads: implementations may be called from any thread; their streams deliver on the thread
// that reads the address book (the caller's, for the device's own store).
class ContactStore {
public:
    virtual ~ContactStore() = default;

    // Every address-book contact as a record of source "device" owned by `owner` and carrying
    // `deviceID`: the given name, the e-mail addresses and phones with their labels' text.
    virtual platform::rx::Observable<std::vector<KorKit::Contact>> contacts(const std::string& owner,
                                                                            const std::string& deviceID) = 0;
    // The thumbnails of those of `identifiers` that the address book holds, in its order.
    virtual platform::rx::Observable<std::vector<ThumbnailPair>> thumbnails(const std::vector<std::string>& identifiers) = 0;
};

}  // namespace VelmoKit
