/*
 * Builds the application-facing conference log entry from a server record and then fills in user
 * names where the record has addresses. Each object copies the record's fixed fields when it is
 * built and keeps the names, which start empty, behind its own mutex. resolveAddresses returns a
 * deferred stream: once subscribed, it looks up every address through nameFor, writes each result
 * through the matching setter and finally delivers one value. The entry resolves its participants,
 * invites and transfers together. An invite resolves its candidates first, then its sender, then
 * its recipient. A lookup that fails or finds nothing falls back to the address.
 */
#include "VelmoKit/Conference/Model/VelmoConferenceEntry.hpp"

#include "KorKit/Description.hpp"
#include "VelmoKit/Extensions/InOrder.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"

namespace VelmoKit {

using platform::rx::Observable;
using Entry = VelmoConferenceEntry;
using Invite = VelmoConferenceEntry::VelmoInviteEntry;
using Candidate = VelmoConferenceEntry::VelmoInviteEntry::VelmoCandidateEntry;
using Transfer = VelmoConferenceEntry::VelmoTransferEntry;

namespace {

// The user name for one address; the address itself when it cannot be had.
Observable<std::string> nameFor(const std::shared_ptr<UserResolver>& resolver, const std::string& address) {
    // Without a resolver the address is emitted as the only value, so callers still get exactly
    // one name.
    if (!resolver) return Observable<std::string>::just(address);
    // take(1) keeps only the first name. ifEmpty covers a lookup that completes with no value.
    // catchErrorJustReturn turns a failure into the address, so no error leaves this stream.
    return resolver->username(address).take(1).ifEmpty(address).catchErrorJustReturn(address);
}

// Every stream to its end, side by side; one true afterwards.
Observable<bool> allDone(std::vector<Observable<bool>> resolutions) {
    // The collected values are thrown away. Only the moment every stream has finished matters, and
    // it is turned into a single true.
    return inorder::allInOrder(std::move(resolutions)).map([](const std::vector<bool>&) { return true; });
}

// The optional is copied while the lock is held and returned by value, so a later setter cannot
// change what the caller holds.
template <class T>
std::optional<T> locked(std::mutex& mutex, const std::optional<T>& value) {
    std::lock_guard lock(mutex);
    return value;
}


// The sender's name, then the receiver's, each handed to its setter as it comes; then true.
template <class Entry>
Observable<bool> resolveFromAndTo(const std::shared_ptr<UserResolver>& userResolver, const std::shared_ptr<Entry>& self,
                                  const std::string& from, const std::string& to) {
    // The flatMap runs the lookups one after another: the receiver's lookup starts only after the
    // sender's name has been written. Both lambdas capture self, which keeps the object alive
    // until the stream ends.
    return nameFor(userResolver, from)
        .flatMap([self, userResolver, to](const std::string& name) {
            self->setFromUser(name);
            return nameFor(userResolver, to);
        })
        .map([self](const std::string& name) {
            self->setToUser(name);
            return true;
        });
}

}  // namespace

// How the nested objects print inside the lists of their owners' descriptions.
std::string debugDescription(const std::shared_ptr<Candidate>& candidate) { return candidate ? candidate->description() : "nil"; }
// A null pointer prints as "nil" and is never dereferenced.
std::string debugDescription(const std::shared_ptr<Invite>& invite) { return invite ? invite->description() : "nil"; }
std::string debugDescription(const std::shared_ptr<Transfer>& transfer) { return transfer ? transfer->description() : "nil"; }

// --- Candidate

std::shared_ptr<Candidate> Candidate::create(const KorKit::ConferenceEntry::Invite::Candidate& candidate) {
    // The constructor is private, so new is used instead of make_shared. Because create is the
    // only way to build a candidate, every candidate is owned by a shared_ptr, which
    // shared_from_this in resolveAddresses needs.
    return std::shared_ptr<Candidate>(new Candidate(candidate.endReason, candidate.address));
}

std::optional<std::string> Candidate::user() const { return locked(mutex_, user_); }

void Candidate::setUser(std::optional<std::string> user) {
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
}

Observable<bool> Candidate::resolveAddresses(const std::shared_ptr<UserResolver>& userResolver) {
    // shared_from_this works here because create always puts the object in a shared_ptr.
    auto self = shared_from_this();
    // Nothing is looked up until someone subscribes, and each subscription looks the name up
    // again.
    return Observable<bool>::deferred([self, userResolver] {
        return nameFor(userResolver, self->address_).map([self](const std::string& name) {
            self->setUser(name);
            return true;
        });
    });
}

std::string Candidate::description() const {
    return KorKit::Description("VelmoCandidateEntry").field("endReason", endReason_).field("user", user()).str();
}

// --- Invite

Invite::VelmoInviteEntry(const KorKit::ConferenceEntry::Invite& invite)
    : invitationState_(invite.state),
      group_(invite.group),
      inviteRequest_(invite.inviteRequest),
      error_(invite.error),
      mediatypes_(invite.mediatypes),
      fromAddress_(invite.from),
      toAddress_(invite.to) {
    // Candidates keep the record's order.
    for (const auto& candidate : invite.candidates) candidates_.push_back(Candidate::create(candidate));
}

std::shared_ptr<Invite> Invite::create(const KorKit::ConferenceEntry::Invite& invite) {
    return std::shared_ptr<Invite>(new Invite(invite));
}

std::optional<std::string> Invite::fromUser() const { return locked(mutex_, fromUser_); }
std::optional<std::string> Invite::toUser() const { return locked(mutex_, toUser_); }

void Invite::setFromUser(std::optional<std::string> user) {
    std::lock_guard lock(mutex_);
    fromUser_ = std::move(user);
}

void Invite::setToUser(std::optional<std::string> user) {
    std::lock_guard lock(mutex_);
    toUser_ = std::move(user);
}

// Returns a copy of the pointer list. The candidate objects themselves are shared, not copied.
std::vector<std::shared_ptr<Candidate>> Invite::candidates() const {
    std::lock_guard lock(mutex_);
    return candidates_;
}

void Invite::setCandidates(std::vector<std::shared_ptr<Candidate>> candidates) {
    std::lock_guard lock(mutex_);
    candidates_ = std::move(candidates);
}

Observable<bool> Invite::resolveAddresses(const std::shared_ptr<UserResolver>& userResolver) {
    auto self = shared_from_this();
    return Observable<bool>::deferred([self, userResolver] {
        std::vector<Observable<bool>> candidates;
        // The loop runs over a snapshot from candidates(). A concurrent setCandidates does not
        // disturb it, but candidates set afterwards are not resolved by this run.
        for (const auto& candidate : self->candidates()) candidates.push_back(candidate->resolveAddresses(userResolver));
        return allDone(std::move(candidates))
            .flatMap([self, userResolver](bool) {
                return resolveFromAndTo(userResolver, self, self->fromAddress_, self->toAddress_);
            });
    });
}

std::string Invite::description() const {
    return KorKit::Description("VelmoInviteEntry")
        .field("fromUser", fromUser())
        .field("toUser", toUser())
        .field("invitationState", invitationState_)
        .field("group", group_)
        .field("inviteRequest", inviteRequest_)
        .field("error", error_)
        .field("mediatypes", mediatypes_)
        .field("candidates", candidates())
        .str();
}

// --- Transfer

Transfer::VelmoTransferEntry(const KorKit::ConferenceEntry::Transfer& transfer)
    : state_(transfer.state),
      room_(transfer.roomId),
      inviteId_(transfer.idInvite),
      fromAddress_(transfer.from),
      toAddress_(transfer.to) {}

std::shared_ptr<Transfer> Transfer::create(const KorKit::ConferenceEntry::Transfer& transfer) {
    return std::shared_ptr<Transfer>(new Transfer(transfer));
}

std::optional<std::string> Transfer::fromUser() const { return locked(mutex_, fromUser_); }
std::optional<std::string> Transfer::toUser() const { return locked(mutex_, toUser_); }

void Transfer::setFromUser(std::optional<std::string> user) {
    std::lock_guard lock(mutex_);
    fromUser_ = std::move(user);
}

void Transfer::setToUser(std::optional<std::string> user) {
    std::lock_guard lock(mutex_);
    toUser_ = std::move(user);
}

Observable<bool> Transfer::resolveAddresses(const std::shared_ptr<UserResolver>& userResolver) {
    auto self = shared_from_this();
    return Observable<bool>::deferred([self, userResolver] {
        return resolveFromAndTo(userResolver, self, self->fromAddress_, self->toAddress_);
    });
}

std::string Transfer::description() const {
    return KorKit::Description("VelmoTransferEntry")
        .field("fromUser", fromUser())
        .field("toUser", toUser())
        .field("state", state_)
        .field("room", room_)
        .field("inviteId", inviteId_)
        .str();
}

// --- Entry

namespace {

std::vector<std::shared_ptr<Invite>> invitesOf(const KorKit::ConferenceEntry& record) {
    std::vector<std::shared_ptr<Invite>> invites;
    for (const auto& invite : record.invites) invites.push_back(Invite::create(invite));
    return invites;
}

std::vector<std::string> addressesOf(const KorKit::ConferenceEntry& record) {
    std::vector<std::string> addresses;
    for (const auto& participant : record.participants) addresses.push_back(participant.address);
    return addresses;
}

}  // namespace

// createdAt turns the server's milliseconds into seconds with a floating-point divide: 1500
// becomes 1.5 seconds after the epoch. participants_ stays empty until resolution; only
// participantsAddress_ is filled here.
Entry::VelmoConferenceEntry(const KorKit::ConferenceEntry& conferenceEntry)
    : room_(conferenceEntry.roomId),
      conferenceState_(conferenceEntry.state),
      createdAt_(platform::Date::sinceUnixEpoch(conferenceEntry.createdAt / 1000.0)),
      invites_(invitesOf(conferenceEntry)),
      participantsAddress_(addressesOf(conferenceEntry)) {
    // Transfers keep the record's order.
    for (const auto& transfer : conferenceEntry.transfers) transfers_.push_back(Transfer::create(transfer));
}

std::shared_ptr<Entry> Entry::create(const KorKit::ConferenceEntry& conferenceEntry) {
    return std::shared_ptr<Entry>(new Entry(conferenceEntry));
}

std::vector<std::string> Entry::participants() const {
    std::lock_guard lock(mutex_);
    return participants_;
}

void Entry::setParticipants(std::vector<std::string> participants) {
    std::lock_guard lock(mutex_);
    participants_ = std::move(participants);
}

std::vector<std::shared_ptr<Transfer>> Entry::transfers() const {
    std::lock_guard lock(mutex_);
    return transfers_;
}

void Entry::setTransfers(std::vector<std::shared_ptr<Transfer>> transfers) {
    std::lock_guard lock(mutex_);
    transfers_ = std::move(transfers);
}

Observable<std::shared_ptr<Entry>> Entry::resolveAddresses(const std::shared_ptr<UserResolver>& userResolver) {
    auto self = shared_from_this();
    // Deferred, so every subscription builds fresh lookup streams from the current transfers and
    // repeats every lookup.
    return Observable<std::shared_ptr<Entry>>::deferred([self, userResolver] {
        // Participants stay in the record's order whatever order their lookups finish in.
        std::vector<Observable<std::string>> names;
        for (const auto& address : self->participantsAddress_) names.push_back(nameFor(userResolver, address));
        // The resolved list replaces participants_ all at once, so a reader never sees a
        // half-written list.
        auto participants = inorder::allInOrder(std::move(names)).map([self](const std::vector<std::string>& resolved) {
            self->setParticipants(resolved);
            return true;
        });
        std::vector<Observable<bool>> invites;
        // invites_ is const and is read without the lock. transfers_ can be replaced by
        // setTransfers, so it is read through the locked copy.
        for (const auto& invite : self->invites_) invites.push_back(invite->resolveAddresses(userResolver));
        std::vector<Observable<bool>> transfers;
        for (const auto& transfer : self->transfers()) transfers.push_back(transfer->resolveAddresses(userResolver));
        // The three groups run side by side. The entry is delivered only after all of them have
        // finished writing their names.
        return allDone({participants, allDone(std::move(invites)), allDone(std::move(transfers))}).map([self](bool) {
            return self;
        });
    });
}

std::string Entry::description() const {
    return KorKit::Description("VelmoConferenceEntry")
        .field("room", room_)
        .field("conferenceState", conferenceState_)
        .field("createdAt", createdAt_)
        .field("invites", invites_)
        .field("participants", participants())
        .field("transfers", transfers())
        .str();
}

}  // namespace VelmoKit
