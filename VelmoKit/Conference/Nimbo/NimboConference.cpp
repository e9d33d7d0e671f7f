#include "VelmoKit/Conference/Nimbo/NimboConference.hpp"

namespace VelmoKit {

using platform::Unit;
using platform::rx::Observable;

std::shared_ptr<NimboConference> NimboConference::create(std::shared_ptr<NimboKit::Conference> conference,
                                                         std::shared_ptr<UserResolver> userResolver, ViewFactory makeView) {
    return std::shared_ptr<NimboConference>(new NimboConference(std::move(conference), std::move(userResolver), std::move(makeView)));
}

NimboConference::NimboConference(std::shared_ptr<NimboKit::Conference> conference, std::shared_ptr<UserResolver> userResolver,
                                 ViewFactory makeView)
    : conference_(std::move(conference)), userResolver_(std::move(userResolver)), book_(std::move(makeView)) {}

NimboConference::~NimboConference() = default;

bool NimboConference::invited() const { return conference_->invited(); }
bool NimboConference::isAnswerToInvitationRequest() const { return conference_->isAnswerToInvitationRequest(); }
std::shared_ptr<VelmoConferenceDelegate> NimboConference::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}
void NimboConference::setDelegate(const std::shared_ptr<VelmoConferenceDelegate>& delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = delegate;
}
void NimboConference::join(const std::optional<std::vector<ConferenceConstraint>>&, std::shared_ptr<NimboKit::ConferenceConfiguration>,
                           Completion) {}
void NimboConference::previewMedia(Completion) {}
void NimboConference::invite(const std::string&, const std::vector<ConferenceConstraint>&, const std::optional<std::string>&,
                             InviteCompletion) {}
void NimboConference::cancelInvitation(const std::string&) {}
void NimboConference::expel(const std::string&, Completion) {}
void NimboConference::leave(Completion) {}
void NimboConference::declineInvitation() {}
void NimboConference::update(const std::vector<ConferenceConstraint>&, Completion) {}
void NimboConference::startRecording(Completion) {}
void NimboConference::stopRecording(Completion) {}
std::shared_ptr<platform::webrtc::VideoView> NimboConference::userView(platform::webrtc::Rect) { return nullptr; }
void NimboConference::viewFor(const std::string&, platform::webrtc::Rect, ViewCompletion) {}
void NimboConference::remoteParticipants(ParticipantsCompletion) {}
void NimboConference::remoteParticipantConstraints(ConstraintsCompletion) {}

}  // namespace VelmoKit
