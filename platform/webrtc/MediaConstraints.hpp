#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::webrtc {

inline constexpr char kOfferToReceiveAudio[] = "OfferToReceiveAudio";
inline constexpr char kOfferToReceiveVideo[] = "OfferToReceiveVideo";
inline constexpr char kDtlsSrtpKeyAgreement[] = "DtlsSrtpKeyAgreement";
inline constexpr char kValueTrue[] = "true";
inline constexpr char kValueFalse[] = "false";

// Key/value constraints of a peer connection, an offer or an answer.
struct MediaConstraints {
    std::map<std::string, std::string> mandatoryConstraints;
    std::map<std::string, std::string> optionalConstraints;

    MediaConstraints() = default;
    MediaConstraints(std::map<std::string, std::string> mandatory, std::map<std::string, std::string> optional)
        : mandatoryConstraints(std::move(mandatory)), optionalConstraints(std::move(optional)) {}

    // The value of `key`, looked up in the mandatory constraints first.
    std::optional<std::string> value(std::string_view key) const {
        for (const auto* map : {&mandatoryConstraints, &optionalConstraints}) {
            const auto it = map->find(std::string(key));
            if (it != map->end()) return it->second;
        }
        return std::nullopt;
    }

    // A boolean constraint: "true" or "false"; anything else counts as not given.
    std::optional<bool> flag(std::string_view key) const {
        const auto text = value(key);
        if (text == kValueTrue) return true;
        if (text == kValueFalse) return false;
        return std::nullopt;
    }

    friend bool operator==(const MediaConstraints&, const MediaConstraints&) = default;
};

}  // namespace platform::webrtc
