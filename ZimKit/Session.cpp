/*
 * Decodes the session from a login reply and describes it for logs, with the token masked.
 */
#include "ZimKit/Session.hpp"

#include "ZimKit/Description.hpp"

namespace ZimKit {

Session Session::decode(const platform::json::Value& value) {
    value.requireObject();
    Session session;
    session.token = value.get<std::string>("token");
    session.username = value.get<std::string>("username");
    // The server's "id" member becomes peerID.
    session.peerID = value.get<std::string>("id");
    return session;
}

std::string Session::description() const {
    return detail::describeRecord("Session", {{"token", detail::maskedText(token)},
                                              {"username", detail::quoted(username)},
                                              {"peerID", detail::quoted(peerID)}});
}

}  // namespace ZimKit
