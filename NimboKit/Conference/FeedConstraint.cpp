/*
 * Converts media kinds to and from text, to the media server's medium names, and to and from media
 * maps, and compares kind lists as sets; every function depends only on its arguments.
 */
#include "NimboKit/Conference/FeedConstraint.hpp"

#include <algorithm>

namespace NimboKit {

// Anything other than video maps to "audio"; with two enumerators that covers both.
const char* toString(FeedConstraint constraint) { return constraint == FeedConstraint::video ? "video" : "audio"; }

std::optional<FeedConstraint> feedConstraintFromString(std::string_view rawValue) {
    if (rawValue == "video") return FeedConstraint::video;
    if (rawValue == "audio") return FeedConstraint::audio;
    return std::nullopt;
}

// The same two-way choice as toString: video gives the SFU name, audio the SIP one.
const char* Medium::of(FeedConstraint constraint) { return constraint == FeedConstraint::video ? sfuVideo : sipCall; }

MediaMap toMediaConstraints(const std::vector<FeedConstraint>& constraints) {
    MediaMap map;
    // Repeated kinds write the same key again with true, so [video, video] gives a single entry.
    for (const auto constraint : constraints) map[toString(constraint)] = true;
    return map;
}

std::optional<std::vector<FeedConstraint>> fromMediaConstraints(const MediaMap& mediaMap) {
    // An empty map and a map of only false entries differ: the first gives nothing, the second an
    // empty list.
    if (mediaMap.empty()) return std::nullopt;
    std::vector<FeedConstraint> constraints;
    // Walking the fixed kind order, not the map, puts video before audio and skips unknown keys;
    // e.g. {"audio": true, "video": true, "x": true} gives [video, audio].
    for (const auto kind : {FeedConstraint::video, FeedConstraint::audio}) {
        const auto it = mediaMap.find(toString(kind));
        if (it != mediaMap.end() && it->second) constraints.push_back(kind);
    }
    return constraints;
}

bool contains(const std::vector<FeedConstraint>& list, FeedConstraint constraint) {
    return std::find(list.begin(), list.end(), constraint) != list.end();
}

bool same(const std::vector<FeedConstraint>& constraints, const std::vector<FeedConstraint>& other) {
    // Inclusion is checked both ways: [video] against [video, audio] passes the first test and
    // fails the second.
    return std::all_of(constraints.begin(), constraints.end(), [&](FeedConstraint c) { return contains(other, c); }) &&
           std::all_of(other.begin(), other.end(), [&](FeedConstraint c) { return contains(constraints, c); });
}

std::vector<FeedConstraint> distinct(const std::vector<FeedConstraint>& constraints) {
    std::vector<FeedConstraint> result;
    // Each element is searched for in the result so far; e.g. [audio, video, audio] gives [audio,
    // video].
    for (const auto constraint : constraints)
        if (!contains(result, constraint)) result.push_back(constraint);
    return result;
}

}  // namespace NimboKit
