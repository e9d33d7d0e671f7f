#include "KorKit/Register/RegisterService.hpp"

#include <atomic>
#include <functional>
#include <memory>

#include "KorKit/Client/KorLog.hpp"
#include "KorKit/Client/Model/ControlMessage.hpp"
#include "KorKit/Client/Model/KorRequest.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"
#include "KorKit/Client/States.hpp"
#include "KorKit/User/UserApiField.hpp"
#include "KorKit/Util/PathRepresentable.hpp"
#include "KorKit/Util/QueryBuilder.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Decodable.hpp"
#include "platform/json/Json.hpp"
#include "platform/log/Redact.hpp"

namespace KorKit {

using PipeKit::ApiClientError;
using platform::Unit;
using platform::rx::Observable;
using State = States::State;

namespace {

constexpr const char* kCredentialType = "ims";

User decodeUser(const platform::Data& data) {
    try {
        return platform::json::decode<User>(data);
    } catch (const platform::json::DecodingError&) {
        throw ApiClientError::decodableError(std::current_exception());
    }
}

// A control exchange that got no answer in time: its socket is stopped (no late answer, no
// reconnection), and when it is still the client's socket and the state still waits for the
// answer, the client is disconnected; it signs in again.
void controlExpired(const char* action, const SocketHolder& holder, const std::weak_ptr<PipeKit::SocketClient>& weakSocket,
                    State waiting) {
    KorLog::sharedInstance().error([action] {
        return std::string("No answer to the control \"") + action + "\" in time: the session is disconnected";
    });
    const auto socket = weakSocket.lock();
    if (!socket) return;
    auto& states = States::sharedInstance();
    const bool current = holder.value() == socket && states.currentState() == waiting;
    socket->stop();
    if (current) states.setState(State::disconnected);
}

// A request that its socket ended without an answer (stopped while the request waited for it).
struct EndedUnanswered : std::exception {
    const char* what() const noexcept override { return "ended unanswered"; }
};

// `request` on the socket the holder has when it is sent. When that socket is stopped before the
// answer and the holder has another one by then (a new sign-in replaced it), the request goes
// out again on that one; otherwise it ends as the socket ended it.
Observable<PipeKit::Resource> sendOnCurrentSocket(const SocketHolder& holder, std::shared_ptr<const PipeKit::Requestable> request) {
    return Observable<PipeKit::Resource>::deferred([holder, request] {
        const auto socket = holder.value();
        if (!socket) return Observable<PipeKit::Resource>::error(ApiClientError::clientNotReady());
        return socket->send(request)
            .ifEmpty(Observable<PipeKit::Resource>::error(EndedUnanswered{}))
            .catchError([holder, request, socket](const platform::rx::Error& error) {
                const bool unanswered = platform::errorAs<EndedUnanswered>(error) != nullptr;
                const auto* transport = platform::errorAs<ApiClientError>(error);
                const bool notSent = transport && transport->kind() == ApiClientError::Case::clientNotReady;
                const auto current = holder.value();
                if ((unanswered || notSent) && current && current != socket) return sendOnCurrentSocket(holder, request);
                if (unanswered) return Observable<PipeKit::Resource>::empty();
                return Observable<PipeKit::Resource>::error(error);
            });
    });
}

// The session's path, or nothing when the user has no session id to put in it.
std::optional<std::string> sessionPath(const User& user) {
    return pathWith(RegisterService::Path::session, user.session.sessionID);
}

}  // namespace

std::string_view rawValue(RegisterService::Path path) {
    switch (path) {
        case RegisterService::Path::login: return "/login";
        case RegisterService::Path::session: return "/sessions";
        case RegisterService::Path::credential: return "/credentials";
    }
    return "";
}

bool RegisterService::sessionGone(const platform::rx::Error& error) {
    const auto* refusal = platform::errorAs<ApiClientError>(error);
    return refusal && refusal->kind() == ApiClientError::Case::badStatus && (refusal->status() == 401 || refusal->status() == 404);
}

bool RegisterService::sessionRefused(const platform::rx::Error& error) {
    const auto* refusal = platform::errorAs<ApiClientError>(error);
    return sessionGone(error) || (refusal && refusal->kind() == ApiClientError::Case::badStatus && refusal->status() == 403);
}

std::shared_ptr<RegisterService> RegisterService::create(SocketHolder socketClient) {
    return std::shared_ptr<RegisterService>(new RegisterService(std::move(socketClient)));
}

std::pair<std::string, std::string> RegisterService::parse(std::string_view user) {
    const auto first = user.find('@');
    if (first == std::string_view::npos) return {std::string(user), std::string()};
    const auto last = user.rfind('@');
    return {std::string(user.substr(0, first)), std::string(user.substr(last + 1))};
}

Observable<User> RegisterService::registerUser(const Authentication& authentication, const std::string& location,
                                               SessionMade made) {
    Observable<User> login = Observable<User>::empty();
    switch (authentication.kind()) {
        case Authentication::Case::basic:
            // A named sign-in without a name would sign the user in anonymously, or as nobody at
            // a domain; it is refused before anything is sent.
            if (parse(authentication.username()).first.empty()) return Observable<User>::error(ApiClientError::couldNotEncodeJSON());
            login = this->login(authentication.username(), authentication.password(), location);
            break;
        case Authentication::Case::anonymous:
            login = this->login(std::string(), std::string(), location);
            break;
        case Authentication::Case::token:
            login = this->login(authentication, location);
            break;
    }
    auto self = shared_from_this();
    auto credential = login.flatMap([self, made](const User& user) {
        if (made) made(user);
        return self->credentialFor(user);
    });
    if (authentication.kind() == Authentication::Case::token) return credential.debug("Login");
    return credential;
}

Observable<User> RegisterService::login(const std::string& username, const std::string& password,
                                        const std::string& location) {
    const auto socket = socketClient_.value();
    if (!socket) return Observable<User>::error(ApiClientError::clientNotReady());
    const auto [name, domain] = parse(username);
    nlohmann::json body = {
        {UserApiField::Login::grantType, username.empty() ? UserApiField::Login::anonymous : UserApiField::Login::password},
        {UserApiField::Login::username, name},
        {UserApiField::Login::password, password},
        {UserApiField::Login::domain, domain},
        {UserApiField::context, {{UserApiField::location, location}}},
    };
    auto request = KorRequest::create({std::string(rawValue(Path::login)), APIMethod::post, {}, std::move(body)});
    auto self = shared_from_this();
    return socket->send(request).map([self](const PipeKit::Resource& resource) {
        // Through the logger, so that the level decides; secrets are masked.
        KorLog::sharedInstance().debug([&] {
            const auto json = nlohmann::json::parse(resource.data.begin(), resource.data.end(), nullptr, false);
            return json.is_discarded() ? std::string("Data: (not JSON)") : "Data: " + platform::log::redactedDump(json);
        });
        auto user = decodeUser(resource.data);
        KorLog::sharedInstance().debug([&] { return "User: " + user.description(); });
        return user;
    });
}

Observable<User> RegisterService::login(const Authentication& token, const std::string& location) {
    const auto socket = socketClient_.value();
    if (!socket) return Observable<User>::error(ApiClientError::clientNotReady());
    nlohmann::json body = {
        {UserApiField::Login::grantType, UserApiField::Login::oauth},
        {UserApiField::Login::token, token.tokenValue()},
        {UserApiField::Login::provider, token.provider()},
        {UserApiField::context, {{UserApiField::location, location}}},
    };
    auto request = KorRequest::create({std::string(rawValue(Path::login)), APIMethod::post, {}, std::move(body)});
    auto self = shared_from_this();
    return socket->send(request).map([self](const PipeKit::Resource& resource) { return decodeUser(resource.data); });
}

Observable<User> RegisterService::credentialFor(const User& user) {
    const auto socket = socketClient_.value();
    if (!socket) return Observable<User>::error(ApiClientError::clientNotReady());
    const auto pathname = QueryBuilder(std::string(rawValue(Path::credential)),
                                       {{UserApiField::QueryItem::user, QueryBuilder::Value(user.session.userDetail.userId)},
                                        {UserApiField::QueryItem::type, QueryBuilder::Value(std::string(kCredentialType))}})
                              .build();
    auto request =
        KorRequest::create({pathname, APIMethod::get, user.authorizationHeader(), nlohmann::json::object()});
    auto self = shared_from_this();
    return socket->send(request).map([self, user](const PipeKit::Resource& resource) {
        auto credentials = PipeKit::fromArray<std::vector<Credential>>(resource.data);
        // A user without credential can neither renew its session nor register the media
        // stack: the sign-in fails here rather than leave a half-usable session behind.
        if (credentials.empty()) throw ApiClientError::couldNotDecodeJSON(platform::stringFromData(resource.data));
        auto completed = user;
        completed.credential = std::move(credentials.front());
        return completed;
    });
}

Observable<Unit> RegisterService::renewSession(const User& user) {
    const auto socket = socketClient_.value();
    const auto path = sessionPath(user);
    if (!socket || !user.credential || !path) return Observable<Unit>::error(ApiClientError::clientNotReady());
    nlohmann::json body = {{UserApiField::Session::registered, user.credential->credentialID}};
    auto request = KorRequest::create(
        {*path, APIMethod::put, user.authorizationHeader(), std::move(body), platform::log::Level::verbose});
    auto self = shared_from_this();
    return socket->send(request).map([self](const PipeKit::Resource&) { return Unit{}; });
}

Observable<Unit> RegisterService::unregister(const User& user) {
    const auto path = sessionPath(user);
    if (!socketClient_.value() || !path) return Observable<Unit>::error(ApiClientError::clientNotReady());
    auto request = KorRequest::create({*path, APIMethod::delete_, user.authorizationHeader(), nlohmann::json::object()});
    auto self = shared_from_this();
    const auto holder = socketClient_;
    // A logout followed at once by a new sign-in: the socket of the moment of the call is gone
    // before the deletion could go out, and the session would stay live on the server.
    // The server's word on the session is final: found gone, it is deleted, which is what the
    // logout asked for, whatever came before (an earlier try that timed out or whose answer a
    // stopped socket lost may have been carried out).
    return sendOnCurrentSocket(holder, request)
        .map([self](const PipeKit::Resource&) { return Unit{}; })
        .catchError([](const platform::rx::Error& error) {
            if (sessionGone(error)) {
                KorLog::sharedInstance().debug([] { return "Session already gone: the logout is done"; });
                return Observable<Unit>::just(Unit{});
            }
            return Observable<Unit>::error(error);
        });
}

bool RegisterService::suspend(std::shared_ptr<ControlDeadline> deadline) {
    auto& states = States::sharedInstance();
    // Disconnected for the signalling side alone, the application server is still there to
    // suspend on.
    const auto serverReachable = [&states](State state) {
        return state != State::disconnected || states.disconnectedOnlyBy(States::Link::signalling);
    };
    const auto state = states.currentState();
    if (state == State::new_ || !serverReachable(state)) return false;
    if (states.nextPendingStateFrom(State::suspend)) {
        states.addPendingState(State::suspend);
        return true;
    }
    const auto now = states.currentState();
    if (now != State::connected && now != State::resume && now != State::resuming &&
        !(now == State::disconnected && serverReachable(now)))
        return false;
    const auto socket = socketClient_.value();
    if (!socket) return false;
    states.addPendingState(State::suspend);
    states.setState(State::suspending);
    // The answer stops the socket the message went out on, never a newer one put into the
    // holder meanwhile.
    std::weak_ptr<PipeKit::SocketClient> suspended = socket;
    auto self = shared_from_this();
    socket->send(ControlMessage::suspend(), ControlMessage::event, [self, suspended, deadline](const std::string&) {
        if (deadline && !deadline->answer()) return;
        if (auto socket = suspended.lock()) socket->stop();
        States::sharedInstance().setState(State::suspend);
    });
    if (deadline)
        deadline->arm([holder = socketClient_, suspended] { controlExpired("suspend", holder, suspended, State::suspending); });
    return true;
}

std::shared_ptr<PipeKit::SocketClient> RegisterService::resume(const SocketFactory& factory,
                                                               std::shared_ptr<ControlDeadline> deadline) {
    auto& states = States::sharedInstance();
    const auto state = states.currentState();
    if (state != State::suspend && state != State::suspending && state != State::resuming && state != State::resume)
        return nullptr;
    if (states.nextPendingStateFrom(State::resume)) {
        states.addPendingState(State::resume);
        return nullptr;
    }
    const auto now = states.currentState();
    if (now != State::suspending && now != State::suspend) return nullptr;
    states.addPendingState(State::resume);
    states.setState(State::resuming);
    auto socket = factory ? factory() : nullptr;
    if (!socket) {
        KorLog::sharedInstance().error([] { return "Resume failed: no socket could be built"; });
        states.nextPendingStateFrom(State::resume);
        states.setState(State::disconnected);
    } else if (deadline) {
        std::weak_ptr<PipeKit::SocketClient> resumed = socket;
        deadline->arm([holder = socketClient_, resumed] { controlExpired("resume", holder, resumed, State::resuming); });
    }
    return socket;
}

}  // namespace KorKit
