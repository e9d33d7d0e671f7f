#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace NimboKit {

// A kind of media a participant sends or asks for. Pure values: every function here is safe on any thread.
enum class FeedConstraint { video, audio };

// "video" or "audio".
const char* toString(FeedConstraint constraint);
// Exactly "video" or "audio" (case-sensitive, no trimming); nothing for any other text.
std::optional<FeedConstraint> feedConstraintFromString(std::string_view rawValue);

// The media server's names of the two kinds.
struct Medium {
    static constexpr const char* sfuVideo = "sfuvideo";
    static constexpr const char* sipCall = "sipcall";

    // "sfuvideo" for video, "sipcall" for audio.
    static const char* of(FeedConstraint constraint);
};

// A media map ("mediatypes"): kind text to whether that kind is wanted.
using MediaMap = std::map<std::string, bool>;

// One entry, true, per distinct kind; never writes false. An empty list gives an empty map.
MediaMap toMediaConstraints(const std::vector<FeedConstraint>& constraints);

// Nothing for an empty map (the caller's default applies); otherwise the kinds whose entry is
// true, video before audio, keys naming no kind skipped; an empty list when none is true.
std::optional<std::vector<FeedConstraint>> fromMediaConstraints(const MediaMap& mediaMap);

// Whether the list holds the kind.
bool contains(const std::vector<FeedConstraint>& list, FeedConstraint constraint);

// Whether the two lists hold the same kinds, as sets: order and repeats do not matter, so
// [video, video] is the same as [video] and never the same as [video, audio].
bool same(const std::vector<FeedConstraint>& constraints, const std::vector<FeedConstraint>& other);

// The list without repeats, first occurrences kept in order.
std::vector<FeedConstraint> distinct(const std::vector<FeedConstraint>& constraints);

}  // namespace NimboKit

template <>
struct std::hash<NimboKit::FeedConstraint> {
    std::size_t operator()(NimboKit::FeedConstraint constraint) const noexcept {
        return static_cast<std::size_t>(constraint);
    }
};
