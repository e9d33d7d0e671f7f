#pragma once

#include "ZimKit/InvitationService.hpp"
#include "ZimKit/SocketClientHolder.hpp"

namespace ZimKit {

// Conference codes the answers default to.
struct ConferenceCode {
    static constexpr int cancel = 487;
    static constexpr int decline = 603;
};

// Threads: every operation may be called from any thread: the service keeps only the shared socket
// holder, whose calls are safe from any thread. A request's stream delivers the reply, or the
// request's time-out, on the scheduler of the socket it was sent on (by default a concurrent
// utility queue); no socket fails it on the subscribing thread. The answers are written at once, on
// the calling thread, and report nothing.
class ZimInvitationService : public InvitationService {
public:
    struct Action {
        static constexpr const char* invitation = "invitation";
    };
    struct ApiField {
        static constexpr const char* fromUser = "from";
        static constexpr const char* toUser = "to";
        static constexpr const char* replyOf = "replyOf";
        static constexpr const char* roomID = "room";
        static constexpr const char* mediaTypes = "mediatypes";
        static constexpr const char* error = "error";
    };

    explicit ZimInvitationService(SocketClientHolder socketClient) : socketClient_(std::move(socketClient)) {}

    // {"request":"invitation","requestID":invitationID,"from","to","mediatypes","payload":{"room"}}
    // plus "replyOf" when given.
    platform::rx::Observable<InvitationResponse> invite(const std::string& user, const std::string& toRoom,
                                                        const std::string& fromUser,
                                                        const std::map<std::string, bool>& mediaTypes,
                                                        const std::optional<std::string>& replyOf,
                                                        const std::string& invitationID) override;
    void cancel(const std::string& invitation, const std::string& fromUser,
                int errorCode = ConferenceCode::cancel) override;
    void accept(const std::string& invitation, const std::string& fromUser) override;
    void decline(const std::string& invitation, const std::string& fromUser,
                 int errorCode = ConferenceCode::decline) override;

private:
    SocketClientHolder socketClient_;
};

}  // namespace ZimKit
