#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NimboKit/Conference/Conference.hpp"
#include "VelmoKit/Conference/Model/VelmoConference.hpp"
#include "VelmoKit/Conference/Nimbo/ConferenceBook.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

// The callback conference object over one media-side Conference. It follows the room's updates,
// destruction (or the media side's end: told to the delegate once, as the room's destruction)
// and the cancellation of its invitation from construction on, and the media room's
// participants from each successful join (replacing, never adding to, the previous join's), or,
// for a conference joined without it (the media client joins answers to the user's own
// invitation requests by itself), from construction or a refused join. The streams the media
// room had before construction are kept too, without delegate calls (no delegate is set yet). It
// leaves by itself when the room's owner is left alone in a joined conference with nothing
// pending, and when its invitation is cancelled after it joined; each leave cancels the
// invitations still pending. When the media side ends a conference the user is in (its server
// destroyed the room, or the media connection was lost), the pending invitations are cancelled
// and the media-side conference leaves the signalling room by itself, once; a join under way
// then answers notJoinedConference at once. A leave is taken while joined, while a join is under
// way (ending it) and while a leave runs, the kit's own included (sharing its outcome): a
// hang-up after the media end sends nothing more, and once that leave is over it is refused with
// notJoinedConference. When that leave waits for a signalling session that went down with the
// media, a hang-up answers once the session is back and the leave answered, or at once when that
// session ends (a logout, another user's sign-in) or its login is refused: it never waits on a
// session that will not come back, and nothing is sent for an ended session. Cancellations of
// invitations made while the signalling connection is down go out once its session is back. The
// views it hands out are detached from
// their track when the stream goes or the conference ends. An invitation on its way (until its
// answer, failure or the signalling request's time-out), a view being made and a participant
// query hold the object until they end, so their completions are still called when the
// application lets go of it.
//
// Threads: as VelmoConference says. Construction subscribes at once on the constructing thread.
class NimboConference : public VelmoConference, public std::enable_shared_from_this<NimboConference> {
public:
    using ViewFactory = ConferenceBook::ViewFactory;

    // `makeView` makes the video views (the platform's view by default); it is called on the main thread.
    static std::shared_ptr<NimboConference> create(std::shared_ptr<NimboKit::Conference> conference,
                                                   std::shared_ptr<UserResolver> userResolver, ViewFactory makeView = {});
    ~NimboConference() override;
    NimboConference(const NimboConference&) = delete;
    NimboConference& operator=(const NimboConference&) = delete;

    const std::shared_ptr<NimboKit::Conference>& conference() const { return conference_; }

    bool invited() const override;
    bool isAnswerToInvitationRequest() const override;
    std::shared_ptr<VelmoConferenceDelegate> delegate() const override;
    void setDelegate(const std::shared_ptr<VelmoConferenceDelegate>& delegate) override;

    using VelmoConference::join;
    void join(const std::optional<std::vector<ConferenceConstraint>>& for_,
              std::shared_ptr<NimboKit::ConferenceConfiguration> configuration, Completion task) override;
    void previewMedia(Completion task) override;
    void invite(const std::string& participant, const std::vector<ConferenceConstraint>& for_,
                const std::optional<std::string>& replyOf, InviteCompletion task) override;
    void cancelInvitation(const std::string& for_) override;
    void expel(const std::string& participant, Completion task) override;
    void leave(Completion task = {}) override;
    void declineInvitation() override;
    void update(const std::vector<ConferenceConstraint>& constraints, Completion task) override;
    void startRecording(Completion task) override;
    void stopRecording(Completion task) override;
    std::shared_ptr<platform::webrtc::VideoView> userView(platform::webrtc::Rect frame) override;
    void viewFor(const std::string& remoteParticipant, platform::webrtc::Rect frame, ViewCompletion completion) override;
    void remoteParticipants(ParticipantsCompletion completion) override;
    void remoteParticipantConstraints(ConstraintsCompletion completion) override;

    // The streams and invitations kept so far (for inspection).
    std::vector<NimboKit::ConferenceMediaStream> localStreams() const { return book_.localStreams(); }
    std::vector<NimboKit::ConferenceMediaStream> remoteStreams() const { return book_.remoteStreams(); }
    std::map<std::string, std::string> pendingInvites() const { return book_.pendingInvites(); }
    std::shared_ptr<NimboKit::ConferenceConfiguration> configuration() const { return book_.configuration(); }

private:
    NimboConference(std::shared_ptr<NimboKit::Conference> conference, std::shared_ptr<UserResolver> userResolver,
                    ViewFactory makeView);

    void subscribeToConferenceEvents();
    void subscribeToStreamEvents();
    void subscribeToParticipantEvents();
    // A later refused join follows the participants again (the room may be another one by then).
    void stopFollowingParticipants();
    void notifyVideoAdded(const NimboKit::ConferenceMediaStream& stream);
    void notifyVideoRemoved(const NimboKit::ConferenceMediaStream& stream);
    bool userIsAlone(const std::vector<std::string>& currentParticipants) const;
    // Cancels every pending invitation, then the media-side leave; its outcome is dropped.
    void leaveQuietly();
    void clear();
    platform::rx::Observable<ParticipantConstraints> resolveToUsernamesWithConstraints(
        const NimboKit::Conference::ParticipantsConstraints& constraints);
    std::shared_ptr<VelmoConference> self();
    void keep(platform::rx::Disposable disposable);

    const std::shared_ptr<NimboKit::Conference> conference_;
    const std::shared_ptr<UserResolver> userResolver_;
    ConferenceBook book_;
    mutable std::mutex delegateMutex_;  // guards the delegate and followingParticipants_
    std::weak_ptr<VelmoConferenceDelegate> delegate_;
    bool followingParticipants_ = false;
    // The delegate heard that the conference ended.
    std::atomic<bool> endTold_{false};
    // The participant subscriptions of the latest join; replaced (and so ended) by the next one.
    const platform::rx::SerialDisposable participantSubscriptions_;
    platform::rx::DisposeBag subscriptionBag_;
};

}  // namespace VelmoKit
