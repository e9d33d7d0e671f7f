/*
 * Decodes a conference record from JSON into its entry, with invites and their candidates,
 * participants and transfers, and renders each as a description. The invite and transfer states
 * share one table of raw values and case names, looked up by case position in both directions.
 * Conference codes are read from integers or integral floats. Each decode first requires an
 * object, then reads its fields by key, with nested lists read through value.get.
 */
#include "KorKit/ConferenceLog/Model/ConferenceEntry.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "KorKit/Description.hpp"

namespace KorKit {

namespace {

// The four raw values shared by the invite and transfer states, in case order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOutcomes = {{
    {"DECLINED", "declined"},
    {"DECLINED_BY_CREATOR", "cancelByCreator"},
    {"DECLINED_BY_TIMEOUT", "timeout"},
    {"ACCEPTED", "accepted"},
}};

// The enum's case order must match kOutcomes, because the index found becomes the case. Example:
// "DECLINED_BY_TIMEOUT" sits at index 2, so it decodes to the third case, whose name is "timeout".
// Unknown text, including text that differs only in case, gives nothing.
template <class E>
std::optional<E> outcomeFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kOutcomes.size(); ++i)
        if (kOutcomes[i].first == text) return static_cast<E>(i);
    return std::nullopt;
}

// A state text that names none of the raw values corrupts the record.
template <class E, class FromRaw>
E decodeState(const platform::json::Value& value, FromRaw fromRaw) {
    // The text is read first so that an unknown state reaches dataCorrupted with the offending
    // text in its message.
    const auto text = value.as<std::string>();
    if (auto state = fromRaw(text)) return *state;
    value.dataCorrupted("cannot initialize the state from invalid value " + text);
}

}  // namespace

std::optional<ConferenceCode> conferenceCodeFromRawValue(long long value) {
    // Linear search over the five codes; a value such as 404 matches none and gives nothing.
    for (const auto code : {ConferenceCode::decline, ConferenceCode::ok, ConferenceCode::busy, ConferenceCode::cancel,
                            ConferenceCode::timeout})
        if (rawValue(code) == value) return code;
    return std::nullopt;
}

std::optional<ConferenceCode> conferenceCodeFrom(const platform::json::Json& json) {
    if (json.is_number_integer()) return conferenceCodeFromRawValue(json.get<long long>());
    // A float counts only when it is finite and integral: 486.0 gives busy, while 486.5 and NaN
    // give nothing. Staying below 1e9 keeps the cast to long long in range, and no code is that
    // large anyway.
    if (json.is_number_float()) {
        const double number = json.get<double>();
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 1e9)
            return conferenceCodeFromRawValue(static_cast<long long>(number));
    }
    return std::nullopt;
}

std::string caseName(ConferenceCode code) {
    switch (code) {
        case ConferenceCode::decline: return "decline";
        case ConferenceCode::ok: return "ok";
        case ConferenceCode::busy: return "busy";
        case ConferenceCode::cancel: return "cancel";
        case ConferenceCode::timeout: return "timeout";
    }
    // Reached only for a value outside the named cases, which yields an empty name.
    return "";
}

std::string_view rawValue(ConferenceEntry::ConferenceState state) {
    // Any value other than active renders as "finished".
    return state == ConferenceEntry::ConferenceState::active ? "active" : "finished";
}
// Both state enums index kOutcomes by case position, so their raw values come from the same table.
std::string_view rawValue(ConferenceEntry::InviteState state) { return kOutcomes.at(static_cast<std::size_t>(state)).first; }
std::string_view rawValue(ConferenceEntry::TransferState state) { return kOutcomes.at(static_cast<std::size_t>(state)).first; }

std::optional<ConferenceEntry::ConferenceState> conferenceStateFromRawValue(std::string_view text) {
    if (text == "finished") return ConferenceEntry::ConferenceState::finished;
    if (text == "active") return ConferenceEntry::ConferenceState::active;
    return std::nullopt;
}
std::optional<ConferenceEntry::InviteState> inviteStateFromRawValue(std::string_view text) {
    return outcomeFromRawValue<ConferenceEntry::InviteState>(text);
}
std::optional<ConferenceEntry::TransferState> transferStateFromRawValue(std::string_view text) {
    return outcomeFromRawValue<ConferenceEntry::TransferState>(text);
}

std::string caseName(ConferenceEntry::ConferenceState state) { return std::string(rawValue(state)); }
// Case names come from the table's second column, so they differ from the raw values:
// DECLINED_BY_CREATOR is named cancelByCreator.
std::string caseName(ConferenceEntry::InviteState state) { return std::string(kOutcomes.at(static_cast<std::size_t>(state)).second); }
std::string caseName(ConferenceEntry::TransferState state) { return std::string(kOutcomes.at(static_cast<std::size_t>(state)).second); }

ConferenceEntry::Invite::Candidate ConferenceEntry::Invite::Candidate::decode(const platform::json::Value& value) {
    value.requireObject();
    Candidate candidate;
    candidate.address = value.get<std::string>("address");
    // An endReason that names no code (a text, 486.5 or an unknown number) falls back to ok
    // instead of failing the candidate.
    candidate.endReason = conferenceCodeFrom(value["endReason"].json()).value_or(ConferenceCode::ok);
    return candidate;
}

ConferenceEntry::Invite ConferenceEntry::Invite::decode(const platform::json::Value& value) {
    value.requireObject();
    Invite invite;
    invite.from = value.get<std::string>("from");
    invite.to = value.get<std::string>("to");
    invite.candidates = value.get<std::vector<Candidate>>("candidates");
    // The state must be one of the four outcome texts; anything else corrupts the invite.
    invite.state = decodeState<InviteState>(value["state"], inviteStateFromRawValue);
    invite.group = value.get<bool>("group");
    invite.inviteRequest = value.get<bool>("inviteRequest");
    // The error is optional: when absent it stays empty, and a present value that names no code
    // also leaves it empty, unlike endReason, which defaults to ok.
    if (value.contains("error")) invite.error = conferenceCodeFrom(value["error"].json());
    invite.mediatypes = value.get<std::map<std::string, bool>>("mediatypes");
    return invite;
}

std::string ConferenceEntry::Invite::description() const {
    return Description("Invite")
        .field("from", from)
        .field("to", to)
        .field("candidates", candidates)
        .field("state", state)
        .field("group", group)
        .field("inviteRequest", inviteRequest)
        .field("error", error)
        .field("mediatypes", mediatypes)
        .str();
}

ConferenceEntry::Participant ConferenceEntry::Participant::decode(const platform::json::Value& value) {
    value.requireObject();
    Participant participant;
    participant.address = value.get<std::string>("address");
    // createdAt is read as a plain double, with no unit conversion here.
    participant.createdAt = value.get<double>("createdAt");
    return participant;
}

std::string ConferenceEntry::Participant::description() const {
    return Description("Participant").field("address", address).field("createdAt", createdAt).str();
}

ConferenceEntry::Transfer ConferenceEntry::Transfer::decode(const platform::json::Value& value) {
    value.requireObject();
    Transfer transfer;
    transfer.roomId = value.get<std::string>("roomId");
    transfer.from = value.get<std::string>("from");
    transfer.to = value.get<std::string>("to");
    // This uses the same outcome table as invites, so a transfer's state accepts exactly the
    // invite texts.
    transfer.state = decodeState<TransferState>(value["state"], transferStateFromRawValue);
    transfer.mediatypes = value.get<std::map<std::string, bool>>("mediatypes");
    transfer.idInvite = value.get<std::string>("idInvite");
    return transfer;
}

std::string ConferenceEntry::Transfer::description() const {
    return Description("Transfer")
        .field("roomId", roomId)
        .field("from", from)
        .field("to", to)
        .field("state", state)
        .field("mediatypes", mediatypes)
        .field("idInvite", idInvite)
        .str();
}

ConferenceEntry ConferenceEntry::decode(const platform::json::Value& value) {
    value.requireObject();
    ConferenceEntry entry;
    entry.roomId = value.get<std::string>("roomId");
    // Only "active" and "finished" are accepted for a conference; the outcome texts are rejected
    // here.
    entry.state = decodeState<ConferenceState>(value["state"], conferenceStateFromRawValue);
    entry.createdAt = value.get<double>("createdAt");
    entry.invites = value.get<std::vector<Invite>>("invites");
    entry.participants = value.get<std::vector<Participant>>("participants");
    entry.transfers = value.get<std::vector<Transfer>>("transfers");
    return entry;
}

std::string ConferenceEntry::description() const {
    return Description("ConferenceEntry")
        .field("roomId", roomId)
        .field("state", state)
        .field("createdAt", createdAt)
        .field("invites", invites)
        .field("participants", participants)
        .field("transfers", transfers)
        .str();
}

std::string debugDescription(const ConferenceEntry::Invite::Candidate& candidate) {
    // Unlike description(), this prints the fully qualified type name and each field in its debug
    // form.
    return "KorKit.ConferenceEntry.Invite.Candidate(address: " + description::debugForm(candidate.address) +
           ", endReason: " + description::debugForm(candidate.endReason) + ")";
}

}  // namespace KorKit
