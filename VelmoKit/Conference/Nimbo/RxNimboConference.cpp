#include "VelmoKit/Conference/Nimbo/RxNimboConference.hpp"

namespace VelmoKit {

using platform::Unit;
using platform::rx::Observable;

std::shared_ptr<RxNimboConference> RxNimboConference::create(std::shared_ptr<NimboKit::Conference> conference,
                                                             std::shared_ptr<UserResolver> userResolver, ViewFactory makeView) {
    return std::shared_ptr<RxNimboConference>(
        new RxNimboConference(std::move(conference), std::move(userResolver), std::move(makeView)));
}

RxNimboConference::RxNimboConference(std::shared_ptr<NimboKit::Conference> conference, std::shared_ptr<UserResolver> userResolver,
                                     ViewFactory makeView)
    : conference_(std::move(conference)), userResolver_(std::move(userResolver)), book_(std::move(makeView)) {}

RxNimboConference::~RxNimboConference() = default;

bool RxNimboConference::invited() const { return conference_->invited(); }
bool RxNimboConference::isAnswerToInvitationRequest() const { return conference_->isAnswerToInvitationRequest(); }
Observable<std::vector<std::string>> RxNimboConference::remoteParticipants() { return Observable<std::vector<std::string>>::empty(); }
Observable<RxVelmoConference::ParticipantConstraints> RxNimboConference::remoteParticipantsConstraints() {
    return Observable<ParticipantConstraints>::empty();
}
Observable<Unit> RxNimboConference::join(const std::optional<std::vector<ConferenceConstraint>>&,
                                         std::shared_ptr<NimboKit::ConferenceConfiguration>) {
    return Observable<Unit>::empty();
}
Observable<Unit> RxNimboConference::previewMedia() { return Observable<Unit>::empty(); }
Observable<ZimKit::InvitationResponse> RxNimboConference::invite(const std::string&, const std::vector<ConferenceConstraint>&,
                                                                 const std::optional<std::string>&) {
    return Observable<ZimKit::InvitationResponse>::empty();
}
Observable<std::string> RxNimboConference::cancelInvitation(const std::string&) { return Observable<std::string>::empty(); }
Observable<Unit> RxNimboConference::expel(const std::string&) { return Observable<Unit>::empty(); }
Observable<Unit> RxNimboConference::leave() { return Observable<Unit>::empty(); }
void RxNimboConference::declineInvitation() {}
Observable<Unit> RxNimboConference::update(const std::vector<ConferenceConstraint>&) { return Observable<Unit>::empty(); }
Observable<Unit> RxNimboConference::startRecording() { return Observable<Unit>::empty(); }
Observable<Unit> RxNimboConference::stopRecording() { return Observable<Unit>::empty(); }
std::shared_ptr<platform::webrtc::VideoView> RxNimboConference::userView(platform::webrtc::Rect) { return nullptr; }
Observable<std::shared_ptr<platform::webrtc::VideoView>> RxNimboConference::viewFor(const std::string&, platform::webrtc::Rect) {
    return Observable<std::shared_ptr<platform::webrtc::VideoView>>::empty();
}
Observable<Unit> RxNimboConference::localMediaAvailableEvent() { return Observable<Unit>::empty(); }
Observable<std::string> RxNimboConference::participantAddedVideoEvent() { return Observable<std::string>::empty(); }
Observable<std::string> RxNimboConference::participantRemovedVideoEvent() { return Observable<std::string>::empty(); }
Observable<std::shared_ptr<RxVelmoConference>> RxNimboConference::conferenceDestroyedEvent() {
    return Observable<std::shared_ptr<RxVelmoConference>>::empty();
}
Observable<std::string> RxNimboConference::cancelInvitationEvent() { return Observable<std::string>::empty(); }
std::optional<Observable<std::string>> RxNimboConference::participantRemovedEvent() { return std::nullopt; }
std::optional<Observable<std::string>> RxNimboConference::participantAddedEvent() { return std::nullopt; }

}  // namespace VelmoKit
