/*
 * Converts between the application's media kinds, their text names, the true-valued map form and
 * the media side's feed kinds. Each conversion depends on its argument alone.
 */
#include "VelmoKit/Conference/Model/ConferenceConstraint.hpp"

namespace VelmoKit {

const char* toString(ConferenceConstraint constraint) {
    // Any value that is not video is named audio, so this mapping counts on the enum having
    // exactly these two cases.
    return constraint == ConferenceConstraint::video ? "video" : "audio";
}

std::optional<ConferenceConstraint> conferenceConstraintFromString(std::string_view rawValue) {
    if (rawValue == "video") return ConferenceConstraint::video;
    if (rawValue == "audio") return ConferenceConstraint::audio;
    return std::nullopt;
}

std::map<std::string, bool> toMediaConstraints(const std::vector<ConferenceConstraint>& constraints) {
    std::map<std::string, bool> mediaMap;
    // Assigning by key merges repeats: [video, audio, video] gives {audio: true, video: true},
    // ordered by key.
    for (const auto constraint : constraints) mediaMap[toString(constraint)] = true;
    return mediaMap;
}

std::vector<ConferenceConstraint> fromMediaConstraints(const std::map<std::string, bool>& mediaMap) {
    std::vector<ConferenceConstraint> constraints;
    // std::map iterates in key order, so a map holding video and audio, both true, comes back as
    // [audio, video], whatever order the entries were inserted in.
    for (const auto& [key, wanted] : mediaMap) {
        if (!wanted) continue;
        if (const auto constraint = conferenceConstraintFromString(key)) constraints.push_back(*constraint);
    }
    return constraints;
}

NimboKit::FeedConstraint toFeedConstraint(ConferenceConstraint constraint) {
    return constraint == ConferenceConstraint::video ? NimboKit::FeedConstraint::video : NimboKit::FeedConstraint::audio;
}

std::vector<NimboKit::FeedConstraint> toFeedConstraints(const std::vector<ConferenceConstraint>& constraints) {
    std::vector<NimboKit::FeedConstraint> result;
    result.reserve(constraints.size());
    for (const auto constraint : constraints) result.push_back(toFeedConstraint(constraint));
    return result;
}

ConferenceConstraint toConferenceConstraint(NimboKit::FeedConstraint constraint) {
    // Any feed kind other than video becomes audio, mirroring toFeedConstraint.
    return constraint == NimboKit::FeedConstraint::video ? ConferenceConstraint::video : ConferenceConstraint::audio;
}

std::vector<ConferenceConstraint> toConferenceConstraints(const std::vector<NimboKit::FeedConstraint>& constraints) {
    std::vector<ConferenceConstraint> result;
    result.reserve(constraints.size());
    for (const auto constraint : constraints) result.push_back(toConferenceConstraint(constraint));
    return result;
}

}  // namespace VelmoKit
