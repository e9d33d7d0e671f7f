#pragma once

#include <map>
#include <optional>
#include <string>

#include "ZimKit/InvitationResponse.hpp"
#include "ZimKit/Service.hpp"
#include "platform/rx/Observable.hpp"

namespace ZimKit {

// Sends conference invitations and answers the ones this user received.
//
// Threads: every operation may be called from any thread. A stream delivers on the thread its
// implementation names (the signalling one: the scheduler of the socket it was sent on); the
// answers are written on the calling thread.
class InvitationService : public Service {
public:
    // Invites `user` into `toRoom` under the caller's `invitationID`, which the invitee receives
    // and which later cancels the invitation. One response, or an ApiClientError.
    virtual platform::rx::Observable<InvitationResponse> invite(const std::string& user, const std::string& toRoom,
                                                                const std::string& fromUser,
                                                                const std::map<std::string, bool>& mediaTypes,
                                                                const std::optional<std::string>& replyOf,
                                                                const std::string& invitationID) = 0;
    // The answers below go out at once and report nothing.
    virtual void cancel(const std::string& invitation, const std::string& fromUser, int errorCode) = 0;
    virtual void accept(const std::string& invitation, const std::string& fromUser) = 0;
    virtual void decline(const std::string& invitation, const std::string& fromUser, int errorCode) = 0;
};

}  // namespace ZimKit
