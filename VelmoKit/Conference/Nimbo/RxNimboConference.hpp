#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NimboKit/Conference/Conference.hpp"
#include "VelmoKit/Conference/Model/RxVelmoConference.hpp"
#include "VelmoKit/Conference/Nimbo/ConferenceBook.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "platform/rx/Disposable.hpp"

namespace VelmoKit {

// The stream-style conference object over one media-side Conference. From construction on it
// keeps the media streams the conference announces, with those its media room already had (the
// media client joins answers to the user's own invitation requests by itself), and it leaves a joined conference once when
// its invitation is cancelled (cancelling the invitations still pending), whoever listens to
// cancelInvitationEvent. A pending invitation is dropped when it is answered, fails, is disposed
// of, or cancelled, so the participant can be invited again. A leave is taken while joined, while
// a join is under way (ending it) and while a leave runs (sharing it). conferenceDestroyedEvent()
// also tells of the media side's end (its server destroyed the room or the connection was lost),
// once per subscriber. On that end, when the user is in the conference, the pending invitations
// are cancelled and the media-side conference leaves the signalling room by itself, once; a join
// under way then fails with notJoinedConference at once, and a leave() afterwards sends nothing
// more (it shares that leave while it runs, and is refused with notJoinedConference after). The
// views it hands out are detached from their track when the stream goes or the conference ends.
//
// Threads: as RxVelmoConference says. Construction subscribes at once on the constructing thread.
class RxNimboConference : public RxVelmoConference, public std::enable_shared_from_this<RxNimboConference> {
public:
    using ViewFactory = ConferenceBook::ViewFactory;

    // `makeView` makes the video views (the platform's view by default); it is called on the main thread.
    static std::shared_ptr<RxNimboConference> create(std::shared_ptr<NimboKit::Conference> conference,
                                                     std::shared_ptr<UserResolver> userResolver, ViewFactory makeView = {});
    ~RxNimboConference() override;
    RxNimboConference(const RxNimboConference&) = delete;
    RxNimboConference& operator=(const RxNimboConference&) = delete;

    const std::shared_ptr<NimboKit::Conference>& conference() const { return conference_; }

    bool invited() const override;
    bool isAnswerToInvitationRequest() const override;
    platform::rx::Observable<std::vector<std::string>> remoteParticipants() override;
    platform::rx::Observable<ParticipantConstraints> remoteParticipantsConstraints() override;
    platform::rx::Observable<platform::Unit> join(const std::optional<std::vector<ConferenceConstraint>>& for_,
                                                  std::shared_ptr<NimboKit::ConferenceConfiguration> configuration) override;
    platform::rx::Observable<platform::Unit> previewMedia() override;
    platform::rx::Observable<ZimKit::InvitationResponse> invite(const std::string& participant,
                                                                const std::vector<ConferenceConstraint>& for_,
                                                                const std::optional<std::string>& replyOf) override;
    platform::rx::Observable<std::string> cancelInvitation(const std::string& for_) override;
    platform::rx::Observable<platform::Unit> expel(const std::string& participant) override;
    platform::rx::Observable<platform::Unit> leave() override;
    void declineInvitation() override;
    platform::rx::Observable<platform::Unit> update(const std::vector<ConferenceConstraint>& constraints) override;
    platform::rx::Observable<platform::Unit> startRecording() override;
    platform::rx::Observable<platform::Unit> stopRecording() override;
    std::shared_ptr<platform::webrtc::VideoView> userView(platform::webrtc::Rect frame) override;
    platform::rx::Observable<std::shared_ptr<platform::webrtc::VideoView>> viewFor(const std::string& participant,
                                                                                    platform::webrtc::Rect frame) override;
    platform::rx::Observable<platform::Unit> localMediaAvailableEvent() override;
    platform::rx::Observable<std::string> participantAddedVideoEvent() override;
    platform::rx::Observable<std::string> participantRemovedVideoEvent() override;
    platform::rx::Observable<std::shared_ptr<RxVelmoConference>> conferenceDestroyedEvent() override;
    platform::rx::Observable<std::string> cancelInvitationEvent() override;
    std::optional<platform::rx::Observable<std::string>> participantRemovedEvent() override;
    std::optional<platform::rx::Observable<std::string>> participantAddedEvent() override;

    // The streams and invitations kept so far (for inspection).
    std::vector<NimboKit::ConferenceMediaStream> localStreams() const { return book_.localStreams(); }
    std::vector<NimboKit::ConferenceMediaStream> remoteStreams() const { return book_.remoteStreams(); }
    std::map<std::string, std::string> pendingInvites() const { return book_.pendingInvites(); }
    std::shared_ptr<NimboKit::ConferenceConfiguration> configuration() const { return book_.configuration(); }

private:
    RxNimboConference(std::shared_ptr<NimboKit::Conference> conference, std::shared_ptr<UserResolver> userResolver,
                      ViewFactory makeView);

    void manageStreamEvents();
    void manageConferenceEnd();
    void clear();
    platform::rx::Observable<std::string> participantEvent(const std::optional<platform::rx::Observable<std::string>>& source);
    void keep(platform::rx::Disposable disposable);

    const std::shared_ptr<NimboKit::Conference> conference_;
    const std::shared_ptr<UserResolver> userResolver_;
    ConferenceBook book_;
    platform::rx::DisposeBag subscriptionBag_;
};

}  // namespace VelmoKit
