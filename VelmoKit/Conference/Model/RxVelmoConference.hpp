#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NimboKit/Conference/ConferenceConfiguration.hpp"
#include "VelmoKit/Conference/Model/ConferenceConstraint.hpp"
#include "ZimKit/InvitationResponse.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/webrtc/VideoView.hpp"

namespace VelmoKit {

// A conference handed to an application that works with streams: the same room and media-server
// session as VelmoConference, with streams in place of completions and a delegate. The media
// side's failures of join, invite, expel, update, recording and leave reach the subscriber as
// they are (transport errors); the object's own refusals are VelmoConferenceError values.
//
// Threads: every operation may be called from any thread. State checks are made when an
// operation is called, the rest when its stream is subscribed. Streams deliver on the thread of
// their source: the main thread for the local and remote video events, the signalling client's
// event thread for destruction and cancellation, the resolver's delivery thread for names, the
// signalling or media side's delivery thread for operations; viewFor delivers its view on the
// main thread, where it is made, and userView(frame) makes its view there too (waiting for it
// when called from another thread). The object's bookkeeping is guarded by a lock of its own,
// never held while calling out. Releasing the object ends its internal work; it neither leaves
// the room nor cancels invitations.
class RxVelmoConference {
public:
    using ParticipantConstraints = std::map<std::string, std::vector<ConferenceConstraint>>;

    virtual ~RxVelmoConference() = default;

    // Built from a received invitation.
    virtual bool invited() const = 0;
    // That received invitation answers one of this user's invitation requests.
    virtual bool isAnswerToInvitationRequest() const = 0;

    // The user names of the participants in the media room as they are when read: one list, then
    // completion (empty without a media room).
    virtual platform::rx::Observable<std::vector<std::string>> remoteParticipants() = 0;
    // One single-entry map {user name: kinds it sends} per participant, then completion; one empty
    // map without a media room.
    virtual platform::rx::Observable<ParticipantConstraints> remoteParticipantsConstraints() = 0;

    // Refused at once with hasAlreadyJoinedConference while joined.
    virtual platform::rx::Observable<platform::Unit> join(const std::optional<std::vector<ConferenceConstraint>>& for_,
                                                          std::shared_ptr<NimboKit::ConferenceConfiguration> configuration) = 0;
    // A received invitation's media room without publishing; refused in any other case.
    virtual platform::rx::Observable<platform::Unit> previewMedia() = 0;
    // Refused at once with actionNotAllowed unless joined; otherwise the invitee's answer.
    virtual platform::rx::Observable<ZimKit::InvitationResponse> invite(const std::string& participant,
                                                                        const std::vector<ConferenceConstraint>& for_,
                                                                        const std::optional<std::string>& replyOf) = 0;
    // The id of the pending invitation it cancelled.
    virtual platform::rx::Observable<std::string> cancelInvitation(const std::string& for_) = 0;
    virtual platform::rx::Observable<platform::Unit> expel(const std::string& participant) = 0;
    // Refused at once with notJoinedConference unless joined; cancels the pending invitations.
    virtual platform::rx::Observable<platform::Unit> leave() = 0;
    virtual void declineInvitation() = 0;
    virtual platform::rx::Observable<platform::Unit> update(const std::vector<ConferenceConstraint>& constraints) = 0;
    virtual platform::rx::Observable<platform::Unit> startRecording() = 0;
    virtual platform::rx::Observable<platform::Unit> stopRecording() = 0;
    // A new view showing the local camera, or none.
    virtual std::shared_ptr<platform::webrtc::VideoView> userView(platform::webrtc::Rect frame) = 0;
    // One element: a new view showing the participant's video, or none.
    virtual platform::rx::Observable<std::shared_ptr<platform::webrtc::VideoView>> viewFor(const std::string& participant,
                                                                                            platform::webrtc::Rect frame) = 0;

    // One empty value per local stream announced.
    virtual platform::rx::Observable<platform::Unit> localMediaAvailableEvent() = 0;
    // The feed id (as the media server names it) of each remote stream announced / withdrawn.
    virtual platform::rx::Observable<std::string> participantAddedVideoEvent() = 0;
    virtual platform::rx::Observable<std::string> participantRemovedVideoEvent() = 0;
    // The conference itself, per destruction of its room.
    virtual platform::rx::Observable<std::shared_ptr<RxVelmoConference>> conferenceDestroyedEvent() = 0;
    // The ids of cancellations of the invitation this conference was built from. A joined
    // conference leaves by itself on a cancellation, whether anyone subscribes or not.
    virtual platform::rx::Observable<std::string> cancelInvitationEvent() = 0;
    // The user names of participants leaving / joining the media room; none before a media room exists.
    virtual std::optional<platform::rx::Observable<std::string>> participantRemovedEvent() = 0;
    virtual std::optional<platform::rx::Observable<std::string>> participantAddedEvent() = 0;
};

}  // namespace VelmoKit
