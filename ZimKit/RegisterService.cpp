#include "ZimKit/RegisterService.hpp"

#include "ZimKit/Decoding.hpp"
#include "ZimKit/RequestSending.hpp"
#include "ZimKit/ZimRequest.hpp"
#include "ZimKit/ZimResponse.hpp"
#include "platform/core/Random.hpp"

namespace ZimKit {

using platform::rx::Observable;

Observable<Session> RegisterService::login(const std::string& username, const std::string& token) {
    nlohmann::json payload = {{ApiField::username, username}, {ApiField::token, token}};
    auto request = std::make_shared<const ZimRequest>(platform::uuidString(), Action::login,
                                                      nlohmann::json{{ZimRequest::ApiField::payload, payload}});
    return detail::send(socketClient_, request).map([](const PipeKit::Resource& resource) {
        return decodeRecord<Session>(resource.data);
    });
}

Observable<platform::Unit> RegisterService::logout() {
    auto request = std::make_shared<const ZimRequest>(platform::uuidString(), Action::logout);
    // The reply stops the socket the logout went out on, not whichever the holder holds by then:
    // a socket put in by a resume meanwhile carries the next session.
    const auto socket = socketClient_.value();
    std::weak_ptr<PipeKit::SocketClient> weakSocket = socket;
    std::weak_ptr<RegisterService> weakSelf = weak_from_this();
    return detail::send(socket, request).map([weakSelf, weakSocket](const PipeKit::Resource&) {
        if (weakSelf.lock()) {
            if (auto sentOn = weakSocket.lock()) sentOn->stop();
        }
        return platform::Unit{};
    });
}

void RegisterService::sendPing() {
    detail::sendAnswer(socketClient_, ZimResponse(platform::uuidString(), ZimResponse::ResponseType::answer, Action::ping));
}

}  // namespace ZimKit
