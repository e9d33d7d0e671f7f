#pragma once

#include <map>
#include <string>

#include "ZimKit/InvitationResponse.hpp"
#include "ZimKit/Service.hpp"
#include "platform/rx/Observable.hpp"

namespace ZimKit {

// Asks another user to start a conference with this user, and answers such requests.
//
// Threads: every operation may be called from any thread. A stream delivers on the thread its
// implementation names (the signalling one: the scheduler of the socket it was sent on); the
// answers are written on the calling thread.
class InvitationRequestService : public Service {
public:
    // Sends the request under the caller's id `invitation`, which the other user receives and
    // which later cancels it. One response, or an ApiClientError.
    virtual platform::rx::Observable<InvitationResponse> request(const std::string& invitation,
                                                                 const std::string& fromUser,
                                                                 const std::string& toUser,
                                                                 const std::map<std::string, bool>& mediaTypes) = 0;
    // The answers below go out at once and report nothing.
    virtual void cancel(const std::string& invitation, const std::string& fromUser, int errorCode) = 0;
    virtual void accept(const std::string& invitation, const std::string& fromUser) = 0;
    virtual void decline(const std::string& invitation, const std::string& fromUser, int errorCode) = 0;

    // Cancels with the code 487.
    void cancel(const std::string& invitation, const std::string& fromUser);
};

}  // namespace ZimKit
