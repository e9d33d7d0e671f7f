#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KorKit/ConferenceLog/Model/ConferenceCode.hpp"
#include "KorKit/ConferenceLog/Model/ConferenceEntry.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

class UserResolver;

// One conference of the user's conference log as the application receives it: the server's
// record with every user named by user name instead of by application-server address. The kit
// builds it from the record and resolves the names before handing it on; the addresses it was
// resolved from are never handed out (a name the resolver cannot find stays the address).
// Participants keep the record's order.
//
// Threads: every accessor and setter is safe from any thread (each object guards its names with
// a lock of its own). The resolution streams deliver on the thread of the lookup that finished
// last: the subscribing thread when every name came from the resolver's cache, otherwise the
// application-server client's reply scheduler.
class VelmoConferenceEntry : public std::enable_shared_from_this<VelmoConferenceEntry> {
public:
    // One invitation sent in the conference.
    class VelmoInviteEntry : public std::enable_shared_from_this<VelmoInviteEntry> {
    public:
        // One user to whom the invitation was offered.
        class VelmoCandidateEntry : public std::enable_shared_from_this<VelmoCandidateEntry> {
        public:
            static std::shared_ptr<VelmoCandidateEntry> create(const KorKit::ConferenceEntry::Invite::Candidate& candidate);

            KorKit::ConferenceCode endReason() const { return endReason_; }
            std::optional<std::string> user() const;
            void setUser(std::optional<std::string> user);

            // Looks the user up and writes the name; one true, then completion. Never fails.
            platform::rx::Observable<bool> resolveAddresses(const std::shared_ptr<UserResolver>& userResolver);
            std::string description() const;

        private:
            VelmoCandidateEntry(KorKit::ConferenceCode endReason, std::string address)
                : endReason_(endReason), address_(std::move(address)) {}

            const KorKit::ConferenceCode endReason_;
            const std::string address_;
            mutable std::mutex mutex_;
            std::optional<std::string> user_;
        };

        static std::shared_ptr<VelmoInviteEntry> create(const KorKit::ConferenceEntry::Invite& invite);

        std::optional<std::string> fromUser() const;
        void setFromUser(std::optional<std::string> user);
        std::optional<std::string> toUser() const;
        void setToUser(std::optional<std::string> user);
        KorKit::ConferenceEntry::InviteState invitationState() const { return invitationState_; }
        bool group() const { return group_; }
        bool inviteRequest() const { return inviteRequest_; }
        const std::optional<KorKit::ConferenceCode>& error() const { return error_; }
        const std::map<std::string, bool>& mediatypes() const { return mediatypes_; }
        std::vector<std::shared_ptr<VelmoCandidateEntry>> candidates() const;
        void setCandidates(std::vector<std::shared_ptr<VelmoCandidateEntry>> candidates);

        // Resolves every candidate side by side, then the sender, then the recipient (each once);
        // one true, then completion. Never fails.
        platform::rx::Observable<bool> resolveAddresses(const std::shared_ptr<UserResolver>& userResolver);
        std::string description() const;

    private:
        explicit VelmoInviteEntry(const KorKit::ConferenceEntry::Invite& invite);

        const KorKit::ConferenceEntry::InviteState invitationState_;
        const bool group_;
        const bool inviteRequest_;
        const std::optional<KorKit::ConferenceCode> error_;
        const std::map<std::string, bool> mediatypes_;
        const std::string fromAddress_;
        const std::string toAddress_;
        mutable std::mutex mutex_;
        std::optional<std::string> fromUser_;
        std::optional<std::string> toUser_;
        std::vector<std::shared_ptr<VelmoCandidateEntry>> candidates_;
    };

    // One transfer recorded in the conference.
    class VelmoTransferEntry : public std::enable_shared_from_this<VelmoTransferEntry> {
    public:
        static std::shared_ptr<VelmoTransferEntry> create(const KorKit::ConferenceEntry::Transfer& transfer);

        std::optional<std::string> fromUser() const;
        void setFromUser(std::optional<std::string> user);
        std::optional<std::string> toUser() const;
        void setToUser(std::optional<std::string> user);
        KorKit::ConferenceEntry::TransferState state() const { return state_; }
        const std::string& room() const { return room_; }
        const std::string& inviteId() const { return inviteId_; }

        // Resolves the sender, then the recipient; one true, then completion. Never fails.
        platform::rx::Observable<bool> resolveAddresses(const std::shared_ptr<UserResolver>& userResolver);
        std::string description() const;

    private:
        explicit VelmoTransferEntry(const KorKit::ConferenceEntry::Transfer& transfer);

        const KorKit::ConferenceEntry::TransferState state_;
        const std::string room_;
        const std::string inviteId_;
        const std::string fromAddress_;
        const std::string toAddress_;
        mutable std::mutex mutex_;
        std::optional<std::string> fromUser_;
        std::optional<std::string> toUser_;
    };

    // The record copied; every name absent and no participants until resolved.
    static std::shared_ptr<VelmoConferenceEntry> create(const KorKit::ConferenceEntry& conferenceEntry);

    const std::string& room() const { return room_; }
    KorKit::ConferenceEntry::ConferenceState conferenceState() const { return conferenceState_; }
    // When the record was created, as a date: the server's milliseconds since 1970 converted,
    // fractions of a second kept.
    platform::Date createdAt() const { return createdAt_; }
    const std::vector<std::shared_ptr<VelmoInviteEntry>>& invites() const { return invites_; }
    std::vector<std::string> participants() const;
    void setParticipants(std::vector<std::string> participants);
    std::vector<std::shared_ptr<VelmoTransferEntry>> transfers() const;
    void setTransfers(std::vector<std::shared_ptr<VelmoTransferEntry>> transfers);

    // Cold: on subscription looks up every address (participants, invites and transfers side by
    // side), writes the names in place and delivers this entry once, then completes. Never
    // fails; each subscription does every lookup again. Not to be run twice at the same time.
    platform::rx::Observable<std::shared_ptr<VelmoConferenceEntry>> resolveAddresses(
        const std::shared_ptr<UserResolver>& userResolver);
    // The reflective description of the public fields.
    std::string description() const;

private:
    explicit VelmoConferenceEntry(const KorKit::ConferenceEntry& conferenceEntry);

    const std::string room_;
    const KorKit::ConferenceEntry::ConferenceState conferenceState_;
    const platform::Date createdAt_;
    const std::vector<std::shared_ptr<VelmoInviteEntry>> invites_;
    const std::vector<std::string> participantsAddress_;
    mutable std::mutex mutex_;
    std::vector<std::string> participants_;
    std::vector<std::shared_ptr<VelmoTransferEntry>> transfers_;
};

}  // namespace VelmoKit
