/*
 * Records one conference's media streams, pending invitations, join configuration and the video
 * views attached to stream tracks, with every operation taking the one mutex. Streams go into a
 * local or a remote list by their own flag, and seed() and add() share the seeded_ id set so that
 * a stream taken in early is not listed twice when its announcement arrives. attachView() records
 * weak references to each view and its track. remove() and detachAll() collect the matching
 * attachments under the lock and detach them after releasing it.
 */
#include "VelmoKit/Conference/Nimbo/ConferenceBook.hpp"

#include <algorithm>
#include <utility>

#include "platform/dispatch/Dispatch.hpp"

namespace VelmoKit {

using NimboKit::ConferenceMediaStream;
using platform::webrtc::VideoView;

namespace {

// With no feed given, any video stream matches; with one given, a stream without a feed never
// matches.
std::optional<ConferenceMediaStream> firstVideo(const std::vector<ConferenceMediaStream>& streams,
                                                const std::optional<std::string>& feed) {
    for (const auto& stream : streams) {
        if (!stream.video()) continue;
        if (feed && stream.feed != feed) continue;
        return stream;
    }
    return std::nullopt;
}

// Views belong to the main thread; a caller elsewhere waits for the main thread to make it.
std::shared_ptr<VideoView> onMainThread(const std::function<std::shared_ptr<VideoView>()>& make) {
    // Waiting synchronously on the main queue from the main thread itself would never return, so
    // that case runs the factory directly.
    if (platform::dispatch::isMainThread()) return make();
    std::shared_ptr<VideoView> view;
    platform::dispatch::mainQueue()->sync([&] { view = make(); });
    return view;
}

}  // namespace

ConferenceBook::ConferenceBook(ViewFactory makeView) : makeView_(std::move(makeView)) {}

bool ConferenceBook::add(const ConferenceMediaStream& stream) {
    std::lock_guard lock(mutex_);
    auto& streams = stream.local ? localStreams_ : remoteStreams_;
    // erase runs first on every call, so only the first announcement after seed() uses up the
    // mark. For example, seed(A) lists A, then add(A) finds the mark and returns false, and a
    // second add(A) appends a duplicate.
    if (seeded_.erase(stream.id) > 0 && std::find(streams.begin(), streams.end(), stream) != streams.end()) return false;
    streams.push_back(stream);
    return true;
}

void ConferenceBook::seed(const ConferenceMediaStream& stream) {
    std::lock_guard lock(mutex_);
    auto& streams = stream.local ? localStreams_ : remoteStreams_;
    if (std::find(streams.begin(), streams.end(), stream) != streams.end()) return;
    streams.push_back(stream);
    // The id is marked so that the coming announcement can be recognised and dropped.
    seeded_.insert(stream.id);
}

void ConferenceBook::remove(const ConferenceMediaStream& stream) {
    std::vector<Attachment> gone;
    {
        std::lock_guard lock(mutex_);
        // The mark is cleared even when no entry is found, so a later add() of this id is appended
        // normally.
        seeded_.erase(stream.id);
        auto& streams = stream.local ? localStreams_ : remoteStreams_;
        const auto sameId = [&](const ConferenceMediaStream& listed) { return listed.id == stream.id; };
        const auto found = std::find_if(streams.begin(), streams.end(), sameId);
        if (found == streams.end()) return;
        streams.erase(found);
        // Duplicates share the id: a stream added twice and removed once keeps its views attached.
        if (std::any_of(streams.begin(), streams.end(), sameId)) return;
        const auto shownHere = [&](const Attachment& attachment) {
            return attachment.streamID == stream.id && attachment.local == stream.local;
        };
        std::copy_if(attachments_.begin(), attachments_.end(), std::back_inserter(gone), shownHere);
        std::erase_if(attachments_, shownHere);
    }
    detach(gone);
}

std::vector<ConferenceMediaStream> ConferenceBook::localStreams() const {
    std::lock_guard lock(mutex_);
    return localStreams_;
}

std::vector<ConferenceMediaStream> ConferenceBook::remoteStreams() const {
    std::lock_guard lock(mutex_);
    return remoteStreams_;
}

std::optional<ConferenceMediaStream> ConferenceBook::firstLocalVideo() const {
    std::lock_guard lock(mutex_);
    return firstVideo(localStreams_, std::nullopt);
}

std::optional<ConferenceMediaStream> ConferenceBook::firstRemoteVideo(const std::string& feed) const {
    std::lock_guard lock(mutex_);
    return firstVideo(remoteStreams_, feed);
}

std::shared_ptr<VideoView> ConferenceBook::attachView(const ConferenceMediaStream& stream, platform::webrtc::Rect frame) {
    if (!stream.mediaStream) return nullptr;
    const auto tracks = stream.mediaStream->videoTracks();
    if (tracks.empty()) return nullptr;
    const auto track = tracks.front();
    // An empty factory falls back to VideoView::create; no lock is held while the view is made or
    // the renderer added.
    auto view = onMainThread([&] { return makeView_ ? makeView_(frame) : VideoView::create(frame); });
    if (!view) return nullptr;
    track->addRenderer(view);
    {
        std::lock_guard lock(mutex_);
        // Entries whose view was already released are pruned here, so the list does not grow with
        // discarded views.
        std::erase_if(attachments_, [](const Attachment& attachment) { return attachment.view.expired(); });
        attachments_.push_back({stream.id, stream.local, track, view});
    }
    return view;
}

void ConferenceBook::detachAll() {
    std::vector<Attachment> gone;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties the list under the lock, so two concurrent calls never detach the same
        // attachment twice.
        gone.swap(attachments_);
    }
    detach(gone);
}

void ConferenceBook::detach(const std::vector<Attachment>& attachments) {
    for (const auto& attachment : attachments) {
        auto track = attachment.track.lock();
        auto view = attachment.view.lock();
        // If either the track or the view is already gone, there is no renderer left to remove.
        if (track && view) track->removeRenderer(view);
    }
}

bool ConferenceBook::addInvite(const std::string& key, const std::string& id) {
    std::lock_guard lock(mutex_);
    // emplace never overwrites an existing key; its second member is false when the key was
    // already present.
    return pendingInvites_.emplace(key, id).second;
}

bool ConferenceBook::removeInvite(const std::string& key, const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto found = pendingInvites_.find(key);
    // The id check protects a newer invitation: if (k, id1) was taken and k re-invited as id2, a
    // late removeInvite(k, id1) returns false and keeps id2.
    if (found == pendingInvites_.end() || found->second != id) return false;
    pendingInvites_.erase(found);
    return true;
}

std::optional<std::string> ConferenceBook::takeInvite(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = pendingInvites_.find(key);
    if (found == pendingInvites_.end()) return std::nullopt;
    auto id = std::move(found->second);
    pendingInvites_.erase(found);
    return id;
}

std::map<std::string, std::string> ConferenceBook::takeAllInvites() {
    std::lock_guard lock(mutex_);
    // Hands back the whole map and leaves an empty one in its place in the same locked step.
    return std::exchange(pendingInvites_, {});
}

std::map<std::string, std::string> ConferenceBook::pendingInvites() const {
    std::lock_guard lock(mutex_);
    return pendingInvites_;
}

bool ConferenceBook::noPendingInvites() const {
    std::lock_guard lock(mutex_);
    return pendingInvites_.empty();
}

std::shared_ptr<NimboKit::ConferenceConfiguration> ConferenceBook::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

void ConferenceBook::setConfiguration(std::shared_ptr<NimboKit::ConferenceConfiguration> configuration) {
    std::lock_guard lock(mutex_);
    configuration_ = std::move(configuration);
}

}  // namespace VelmoKit
