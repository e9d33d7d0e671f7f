#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NimboKit/Conference/ConferenceConfiguration.hpp"
#include "VelmoKit/Client/Model/VelmoTask.hpp"
#include "VelmoKit/Conference/Model/ConferenceConstraint.hpp"
#include "VelmoKit/Conference/Model/VelmoConferenceError.hpp"
#include "ZimKit/InvitationResponse.hpp"
#include "platform/core/Types.hpp"
#include "platform/webrtc/VideoView.hpp"

namespace VelmoKit {

class VelmoConference;

// The application's follower of one conference, held weakly by it and read afresh at every
// event: a delegate set later receives only later events. Which thread each call comes on is said
// on VelmoConference.
class VelmoConferenceDelegate {
public:
    virtual ~VelmoConferenceDelegate() = default;

    // The signalling server reported an update of the conference's room.
    virtual void conferenceUpdated(const std::shared_ptr<VelmoConference>& conference) = 0;
    // The room was destroyed, or the media side ended the conference (media room destroyed, media connection lost); told once.
    virtual void conferenceDestroyed() = 0;
    // The invitation the conference was built from was cancelled by its sender; a joined
    // conference has already started its leave.
    virtual void invitationCancelled(const std::shared_ptr<VelmoConference>& conference, const std::string& invitationID) = 0;
    // A participant's feed appeared in / left the media room, named as the media server names it.
    virtual void participantAdded(const std::shared_ptr<VelmoConference>& conference, const std::string& participant) = 0;
    virtual void participantRemoved(const std::shared_ptr<VelmoConference>& conference, const std::string& participant) = 0;
    // The local video stream was announced: userView(frame) has something to show.
    virtual void localMediaAvailable(const std::shared_ptr<VelmoConference>& conference) = 0;
    // A remote video stream was announced / withdrawn; the participant as a user name.
    virtual void participantAddedVideo(const std::shared_ptr<VelmoConference>& conference, const std::string& participant) = 0;
    virtual void participantRemovedVideo(const std::shared_ptr<VelmoConference>& conference, const std::string& participant) = 0;
};

// A conference handed to an application that works with completions and a delegate: one room on
// the signalling server with its media-server session. Participants are any user reference the
// application knows; names handed back are user names.
//
// A joined conference leaves by itself when a room update shows its owner alone in the room with
// none of its invitations pending: the owner left alone does not stay in an empty conference. It
// leaves as leave() does (pending invitations cancelled, media withdrawn) without a completion to
// call; the delegate then receives conferenceUpdated for that update as for any other.
//
// Threads: every operation may be called from any thread and returns at once. A refusal (wrong
// state, nothing to ask) reaches its completion on the caller's thread before the call returns;
// other outcomes on the thread that delivered them (the resolver's or the signalling or media
// side's delivery thread), except viewFor, whose view is made and handed over on the main thread.
// Delegate calls come on the thread that delivered the event: the main thread for the local
// video, the resolver's delivery thread for remote videos, the signalling client's event thread
// for room updates, destruction and cancellation, the media socket's event thread for
// participants. userView(frame) makes its view on the main thread (waiting for it when called
// from another thread). The object's bookkeeping is guarded by a lock of its own, never held while
// calling out. Releasing the object ends its unfinished operations without calling their
// completions; it neither leaves the room nor cancels invitations.
class VelmoConference {
public:
    using Completion = std::function<void(VelmoTask<platform::Unit, VelmoConferenceError>)>;
    using InviteCompletion = std::function<void(VelmoTask<ZimKit::InvitationResponse, VelmoConferenceError>)>;
    using ViewCompletion = std::function<void(std::shared_ptr<platform::webrtc::VideoView>)>;
    using ParticipantsCompletion = std::function<void(std::vector<std::string>)>;
    using ParticipantConstraints = std::map<std::string, std::vector<ConferenceConstraint>>;
    using ConstraintsCompletion = std::function<void(ParticipantConstraints)>;

    virtual ~VelmoConference() = default;

    // Built from a received invitation.
    virtual bool invited() const = 0;
    // That received invitation answers one of this user's invitation requests.
    virtual bool isAnswerToInvitationRequest() const = 0;

    virtual std::shared_ptr<VelmoConferenceDelegate> delegate() const = 0;
    // Held weakly.
    virtual void setDelegate(const std::shared_ptr<VelmoConferenceDelegate>& delegate) = 0;

    // Joins the media room publishing `for_` (none: the received invitation's kinds, else video
    // and audio) with `configuration`. Refused with hasAlreadyJoinedConference while joined. A
    // call while a join of this conference is under way (also the kit's own join of an answer to
    // an own request) shares that join and completes with its outcome: the kinds published are
    // those of the join under way.
    virtual void join(const std::optional<std::vector<ConferenceConstraint>>& for_,
                      std::shared_ptr<NimboKit::ConferenceConfiguration> configuration, Completion task) = 0;
    // join with no kinds and a new default configuration.
    void join(Completion task) { join(std::nullopt, NimboKit::ConferenceConfiguration::create(), std::move(task)); }
    // Shows the media room of a received invitation without publishing; refused in any other case.
    virtual void previewMedia(Completion task) = 0;
    // Invites a participant into the joined conference, asking for `for_`; `replyOf` names the
    // invitation request this answers. The completion is called once: with the invitee's answer or
    // with the failure (a refusal sends nothing).
    virtual void invite(const std::string& participant, const std::vector<ConferenceConstraint>& for_,
                        const std::optional<std::string>& replyOf, InviteCompletion task) = 0;
    // Cancels a pending invitation of this conference; a participant with none is only logged.
    virtual void cancelInvitation(const std::string& for_) = 0;
    virtual void expel(const std::string& participant, Completion task) = 0;
    // Leaves a joined conference, cancelling the invitations still pending; the completion may be empty.
    virtual void leave(Completion task = {}) = 0;
    // Declines the received invitation; without one only logs.
    virtual void declineInvitation() = 0;
    // Publishes exactly these kinds from now on.
    virtual void update(const std::vector<ConferenceConstraint>& constraints, Completion task) = 0;
    virtual void startRecording(Completion task) = 0;
    virtual void stopRecording(Completion task) = 0;
    // A new view showing the local camera, or none when there is nothing to show.
    virtual std::shared_ptr<platform::webrtc::VideoView> userView(platform::webrtc::Rect frame) = 0;
    // A new view showing the participant's video, or none, once.
    virtual void viewFor(const std::string& remoteParticipant, platform::webrtc::Rect frame, ViewCompletion completion) = 0;
    // The user names of the participants in the media room, once (empty without a media room).
    virtual void remoteParticipants(ParticipantsCompletion completion) = 0;
    // Each remote participant's user name with the kinds it sends, once (empty without a media
    // room or without participants).
    virtual void remoteParticipantConstraints(ConstraintsCompletion completion) = 0;
};

}  // namespace VelmoKit
