/*
 * Decodes one JSON object of the sign-in reply into a Session and renders a Session as text for
 * logs.
 */
#include "KorKit/Register/Session.hpp"

#include "KorKit/Description.hpp"

namespace KorKit {

Session Session::decode(const platform::json::Value& value) {
    // A value that is not an object fails here, before any key is looked up.
    value.requireObject();
    Session session;
    session.to = value.get<std::int64_t>("to");
    session.sessionID = value.get<std::string>("id");
    session.registered = value.get<std::string>("registered");
    session.from = value.get<platform::Date>("from");
    session.userDetail = value.get<UserDetail>("userObj");
    session.token = value.get<std::string>("token");
    return session;
}

// Lists the fields through Description, leaving token out of the resulting text.
std::string Session::description() const {
    return Description("Session")
        .field("userDetail", userDetail)
        .field("from", from)
        .field("sessionID", sessionID)
        .field("registered", registered)
        .field("to", to)
        .str();
}

}  // namespace KorKit
