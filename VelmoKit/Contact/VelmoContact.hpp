#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KorKit/Contact/Model/Contact.hpp"
#include "KorKit/Contact/Model/Email.hpp"
#include "KorKit/Contact/Model/Phone.hpp"
#include "KorKit/Presence/Model/Presence.hpp"

namespace VelmoKit {

// One contact as the application sees it: the user's own server-side contact, a contact of the
// user's domain, a fixed contact of the server, or one this device uploaded from its address
// book. Every contact the kit hands out is a snapshot of one server record; a later change on the
// server arrives as a new object. Shared by reference: two contacts are the same only when they
// are the same object.
//
// Threads: the kit only reads contacts it handed out. Every accessor is safe from any thread; the
// two settable fields (favourite mark, presence) are guarded by the contact's own lock, and
// setting them changes this object only (no cache, no server).
class VelmoContact {
public:
    // A new contact made by the application: no server id, no device identifier, source "kor",
    // no presence.
    static std::shared_ptr<VelmoContact> create(std::string name, bool favorite, std::vector<KorKit::Email> emails,
                                                std::vector<KorKit::Phone> phones);
    // The snapshot of a server record; its owner, device id and unnormalised phones are not kept.
    static std::shared_ptr<VelmoContact> create(const KorKit::Contact& korContact);

    const std::string& name() const { return name_; }
    bool favorite() const;
    void setFavorite(bool favorite);
    // The server's id; empty in a contact the application made itself.
    const std::string& contactKorID() const { return contactKorID_; }
    const std::vector<KorKit::Email>& emails() const { return emails_; }
    const std::vector<KorKit::Phone>& phones() const { return phones_; }
    // The application's place for a presence it obtained; the kit never sets it.
    std::optional<KorKit::Presence> presence() const;
    void setPresence(std::optional<KorKit::Presence> presence);
    // "kor", "device", "domain", "static" or whatever the server sent.
    const std::string& source() const { return source_; }
    // The device address book's identifier; empty for a contact that came from no device.
    const std::string& contactDeviceID() const { return contactDeviceID_; }

    // True unless the source is "kor".
    bool readOnly() const;
    // The contact's user address: "kor-user:" followed by the first run of characters of the
    // server id other than "@". None when the id holds no such character (every contact the
    // application made itself, every device contact not yet stored on the server).
    std::optional<std::string> address() const;

    // The reflective description: the type line, then one line per stored field.
    std::string description() const;

private:
    VelmoContact() = default;

    std::string name_;
    bool favorite_ = false;  // guarded by mutex_
    std::string contactKorID_;
    std::vector<KorKit::Email> emails_;
    std::vector<KorKit::Phone> phones_;
    std::optional<KorKit::Presence> presence_;  // guarded by mutex_
    std::string source_;
    std::string contactDeviceID_;

    mutable std::mutex mutex_;
};

using VelmoContactPtr = std::shared_ptr<VelmoContact>;

// A list of contacts as text: each description, separated by ", ", in square brackets.
std::string describe(const std::vector<VelmoContactPtr>& contacts);

}  // namespace VelmoKit
