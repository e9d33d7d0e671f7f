#pragma once

#include "ZimKit/InvitationRequestService.hpp"
#include "ZimKit/SocketClientHolder.hpp"
#include "ZimKit/ZimInvitationService.hpp"

namespace ZimKit {

// Threads: every operation may be called from any thread: the service keeps only the shared socket
// holder, whose calls are safe from any thread. A request's stream delivers the reply, or the
// request's time-out, on the scheduler of the socket it was sent on (by default a concurrent
// utility queue); no socket fails it on the subscribing thread. The answers are written at once, on
// the calling thread, and report nothing.
class ZimInvitationRequestService : public InvitationRequestService {
public:
    struct Action {
        static constexpr const char* invitationRequest = "invitationRequest";
    };
    struct ApiField {
        static constexpr const char* fromUser = "from";
        static constexpr const char* toUser = "to";
        static constexpr const char* mediatypes = "mediatypes";
        static constexpr const char* error = "error";
    };

    explicit ZimInvitationRequestService(SocketClientHolder socketClient) : socketClient_(std::move(socketClient)) {}

    // {"request":"invitationRequest","requestID":invitation,"from","to","mediatypes"}.
    platform::rx::Observable<InvitationResponse> request(const std::string& invitation, const std::string& fromUser,
                                                         const std::string& toUser,
                                                         const std::map<std::string, bool>& mediaTypes) override;
    using InvitationRequestService::cancel;
    void cancel(const std::string& invitation, const std::string& fromUser,
                int errorCode) override;
    void accept(const std::string& invitation, const std::string& fromUser) override;
    void decline(const std::string& invitation, const std::string& fromUser,
                 int errorCode = ConferenceCode::decline) override;

private:
    SocketClientHolder socketClient_;
};

}  // namespace ZimKit
