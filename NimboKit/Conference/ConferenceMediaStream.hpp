#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "NimboKit/Conference/FeedConstraint.hpp"
#include "platform/webrtc/MediaStream.hpp"

namespace NimboKit {

class ConferenceMediaStream;

// One local or remote media stream of a conference as reported to the application. A value;
// equality and hash go by `id` alone.
// Threads: it has no callbacks or streams of its own; a value is safe to copy and read on any
// thread. The stream events carrying it reach subscribers on the main thread (see
// MediaStreamEventHandler).
class ConferenceMediaStream {
public:
    std::string id;
    std::optional<std::string> feed;
    bool local = false;
    FeedConstraint constraint = FeedConstraint::video;
    std::shared_ptr<platform::webrtc::MediaStream> mediaStream;

    ConferenceMediaStream(std::string id, std::optional<std::string> feed, bool local, FeedConstraint constraint,
                          std::shared_ptr<platform::webrtc::MediaStream> mediaStream)
        : id(std::move(id)), feed(std::move(feed)), local(local), constraint(constraint), mediaStream(std::move(mediaStream)) {}

    bool video() const { return constraint == FeedConstraint::video; }
    bool audio() const { return constraint == FeedConstraint::audio; }

    // "ConferenceMediaStream(id: ..., feed: ..., local: false, constraint: video)"
    std::string description() const;

    friend bool operator==(const ConferenceMediaStream& a, const ConferenceMediaStream& b) { return a.id == b.id; }
};

// A stream joined or left the conference.
class MediaStreamEvent {
public:
    enum class Case { newStream, removeStream };

    static MediaStreamEvent newStream(ConferenceMediaStream stream) { return {Case::newStream, std::move(stream)}; }
    static MediaStreamEvent removeStream(ConferenceMediaStream stream) { return {Case::removeStream, std::move(stream)}; }

    Case kind() const { return kind_; }
    const ConferenceMediaStream& stream() const { return stream_; }

    // The stream and whether it is new.
    struct Components {
        ConferenceMediaStream stream;
        bool new_;
    };
    Components components() const { return {stream_, kind_ == Case::newStream}; }

    std::string description() const;

    friend bool operator==(const MediaStreamEvent& a, const MediaStreamEvent& b) {
        return a.kind_ == b.kind_ && a.stream_ == b.stream_;
    }

private:
    MediaStreamEvent(Case kind, ConferenceMediaStream stream) : kind_(kind), stream_(std::move(stream)) {}

    Case kind_;
    ConferenceMediaStream stream_;
};

}  // namespace NimboKit

template <>
struct std::hash<NimboKit::ConferenceMediaStream> {
    std::size_t operator()(const NimboKit::ConferenceMediaStream& stream) const noexcept {
        return std::hash<std::string>{}(stream.id);
    }
};
