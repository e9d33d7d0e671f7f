#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KorKit/ConferenceLog/Model/ConferenceCode.hpp"
#include "platform/json/Json.hpp"

namespace KorKit {

// One conference of the user's conference log. Built only by decoding; every key is the field's
// name.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct ConferenceEntry {
    enum class ConferenceState { finished, active };
    enum class InviteState { declined, cancelByCreator, timeout, accepted };
    enum class TransferState { declined, cancelByCreator, timeout, accepted };

    struct Invite {
        struct Candidate {
            std::string address;
            // Read leniently: any value that names no code is ok; only the key is required.
            ConferenceCode endReason = ConferenceCode::ok;

            static Candidate decode(const platform::json::Value& value);
        };

        std::string from;
        std::string to;
        std::vector<Candidate> candidates;
        InviteState state = InviteState::declined;
        bool group = false;
        bool inviteRequest = false;
        // Never fails the invite: nothing unless the value is one of the codes.
        std::optional<ConferenceCode> error;
        std::map<std::string, bool> mediatypes;

        static Invite decode(const platform::json::Value& value);
        std::string description() const;
    };

    struct Participant {
        std::string address;
        double createdAt = 0;

        static Participant decode(const platform::json::Value& value);
        std::string description() const;
    };

    struct Transfer {
        std::string roomId;
        std::string from;
        std::string to;
        TransferState state = TransferState::declined;
        std::map<std::string, bool> mediatypes;
        std::string idInvite;

        static Transfer decode(const platform::json::Value& value);
        std::string description() const;
    };

    std::string roomId;
    ConferenceState state = ConferenceState::finished;
    double createdAt = 0;  // milliseconds since 1970
    std::vector<Invite> invites;
    std::vector<Participant> participants;
    std::vector<Transfer> transfers;

    static ConferenceEntry decode(const platform::json::Value& value);
    std::string description() const;
};

std::string_view rawValue(ConferenceEntry::ConferenceState state);
std::string_view rawValue(ConferenceEntry::InviteState state);
std::string_view rawValue(ConferenceEntry::TransferState state);
// Exact, case-sensitive matches of the raw values.
std::optional<ConferenceEntry::ConferenceState> conferenceStateFromRawValue(std::string_view text);
std::optional<ConferenceEntry::InviteState> inviteStateFromRawValue(std::string_view text);
std::optional<ConferenceEntry::TransferState> transferStateFromRawValue(std::string_view text);

std::string caseName(ConferenceEntry::ConferenceState state);
std::string caseName(ConferenceEntry::InviteState state);
std::string caseName(ConferenceEntry::TransferState state);
inline std::string_view qualifiedTypeName(ConferenceEntry::ConferenceState) { return "KorKit.ConferenceEntry.ConferenceState"; }
inline std::string_view qualifiedTypeName(ConferenceEntry::InviteState) { return "KorKit.ConferenceEntry.InviteState"; }
inline std::string_view qualifiedTypeName(ConferenceEntry::TransferState) { return "KorKit.ConferenceEntry.TransferState"; }

// KorKit.ConferenceEntry.Invite.Candidate(address: "...", endReason: KorKit.ConferenceCode.ok)
std::string debugDescription(const ConferenceEntry::Invite::Candidate& candidate);

}  // namespace KorKit
