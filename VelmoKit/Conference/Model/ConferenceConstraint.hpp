#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimboKit/Conference/FeedConstraint.hpp"

namespace VelmoKit {

// A kind of media of a conference as the application names it: what it publishes, what a remote
// participant sends, what an invitation request asks for. Pure values: every function here is
// safe on any thread.
enum class ConferenceConstraint { video, audio };

// "video" or "audio".
const char* toString(ConferenceConstraint constraint);
// Exactly "video" or "audio" (case-sensitive, no trimming); nothing for any other text.
std::optional<ConferenceConstraint> conferenceConstraintFromString(std::string_view rawValue);

// The media map ("mediatypes") of a list of kinds: one entry, true, per distinct kind; never an
// entry false. An empty list gives an empty map.
std::map<std::string, bool> toMediaConstraints(const std::vector<ConferenceConstraint>& constraints);
// The kinds whose entry is true, in the map's order; false entries and keys naming no kind give
// nothing.
std::vector<ConferenceConstraint> fromMediaConstraints(const std::map<std::string, bool>& mediaMap);

// The media side's kind of the same name, element for element (order and repeats kept).
NimboKit::FeedConstraint toFeedConstraint(ConferenceConstraint constraint);
std::vector<NimboKit::FeedConstraint> toFeedConstraints(const std::vector<ConferenceConstraint>& constraints);
ConferenceConstraint toConferenceConstraint(NimboKit::FeedConstraint constraint);
std::vector<ConferenceConstraint> toConferenceConstraints(const std::vector<NimboKit::FeedConstraint>& constraints);

}  // namespace VelmoKit

// The case's position: video 0, audio 1.
template <>
struct std::hash<VelmoKit::ConferenceConstraint> {
    std::size_t operator()(VelmoKit::ConferenceConstraint constraint) const noexcept {
        return static_cast<std::size_t>(constraint);
    }
};
