#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "NimboKit/Conference/ConferenceConfiguration.hpp"
#include "NimboKit/Conference/ConferenceMediaStream.hpp"
#include "platform/webrtc/MediaStreamTrack.hpp"
#include "platform/webrtc/VideoView.hpp"

namespace VelmoKit {

// What a conference object keeps of its conference: the local and remote media streams announced
// so far, the invitations it sent and has not seen settled, the configuration of its last accepted
// join, and the video views it attached to the streams' tracks. Shared by the callback and stream
// objects.
//
// Threads: every operation is safe from any thread and is one step under the book's lock, which
// is never held while calling out (views are made and attached outside it).
class ConferenceBook {
public:
    using ViewFactory = std::function<std::shared_ptr<platform::webrtc::VideoView>(platform::webrtc::Rect)>;

    explicit ConferenceBook(ViewFactory makeView);

    // Appends to the local or remote list by the stream's own flag; duplicates are kept, except
    // the first announcement of a stream already taken in by seed(): false then.
    bool add(const NimboKit::ConferenceMediaStream& stream);
    // Takes in a stream announced before the book's owner listened, unless listed already; its
    // announcement may still be on its way, and is then not counted twice.
    void seed(const NimboKit::ConferenceMediaStream& stream);
    // Removes the first entry of the stream's list with the same id; detaches the views shown on
    // that stream once no entry with its id is left.
    void remove(const NimboKit::ConferenceMediaStream& stream);
    std::vector<NimboKit::ConferenceMediaStream> localStreams() const;
    std::vector<NimboKit::ConferenceMediaStream> remoteStreams() const;

    // The first local video stream, and the first remote video stream whose feed is `feed`.
    std::optional<NimboKit::ConferenceMediaStream> firstLocalVideo() const;
    std::optional<NimboKit::ConferenceMediaStream> firstRemoteVideo(const std::string& feed) const;
    // A new view of `frame` rendering the stream's first video track, made on the main thread
    // (waiting for it from another thread); none when the stream has no media stream or no video
    // track. The view is remembered so that the stream's end or the conference's end detaches it.
    std::shared_ptr<platform::webrtc::VideoView> attachView(const NimboKit::ConferenceMediaStream& stream,
                                                            platform::webrtc::Rect frame);
    // Detaches every view this book attached (the conference ended).
    void detachAll();

    // Stores `id` under `key` unless an invitation to `key` is pending; false then.
    bool addInvite(const std::string& key, const std::string& id);
    // Removes the entry of `key` when it still holds `id` (a later invitation to the same key is
    // left alone); true when removed.
    bool removeInvite(const std::string& key, const std::string& id);
    // Removes the entry of `key` and gives its invitation id.
    std::optional<std::string> takeInvite(const std::string& key);
    // Every entry, removed from the book.
    std::map<std::string, std::string> takeAllInvites();
    std::map<std::string, std::string> pendingInvites() const;
    bool noPendingInvites() const;

    std::shared_ptr<NimboKit::ConferenceConfiguration> configuration() const;
    void setConfiguration(std::shared_ptr<NimboKit::ConferenceConfiguration> configuration);

private:
    struct Attachment {
        std::string streamID;
        bool local = false;
        std::weak_ptr<platform::webrtc::VideoTrack> track;
        std::weak_ptr<platform::webrtc::VideoView> view;
    };
    static void detach(const std::vector<Attachment>& attachments);

    const ViewFactory makeView_;
    mutable std::mutex mutex_;
    std::vector<NimboKit::ConferenceMediaStream> localStreams_;
    std::vector<NimboKit::ConferenceMediaStream> remoteStreams_;
    // Ids of seeded streams whose announcement has not come (yet).
    std::set<std::string> seeded_;
    std::map<std::string, std::string> pendingInvites_;
    std::shared_ptr<NimboKit::ConferenceConfiguration> configuration_;
    std::vector<Attachment> attachments_;
};

}  // namespace VelmoKit
