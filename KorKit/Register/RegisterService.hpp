#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "KorKit/Client/Authentication.hpp"
#include "KorKit/Client/ControlDeadline.hpp"
#include "KorKit/Client/SocketHolder.hpp"
#include "KorKit/Service.hpp"
#include "KorKit/User/User.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"

namespace KorKit {

// The session service: sign-in with the credential fetch, renewal and deletion of the server
// session, and the suspend and resume exchanges of the control channel. One instance per
// operation; every stream and control callback it hands out keeps it alive until it ends.
//
// Each operation reads the socket holder and builds its request when it is called: a stream
// keeps the socket it was built on.
//
// Threads: every operation may be called from any thread. Sign-in, renewal and deletion streams
// deliver on the scheduler of the socket they were built on (a failure found before sending, on the
// subscribing thread); control answers of suspend and resume are handled on the socket's callback
// thread, a deadline's expiry on the deadline's scheduler; both move the process-wide state, which
// is safe from any thread.
class RegisterService final : public Service, public std::enable_shared_from_this<RegisterService> {
public:
    enum class Path { login, session, credential };

    using SocketFactory = std::function<std::shared_ptr<PipeKit::SocketClient>()>;

    static std::shared_ptr<RegisterService> create(SocketHolder socketClient);

    const SocketHolder& socketClient() const { return socketClient_; }

    // Told the session a login made, before its credential fetch is sent.
    using SessionMade = std::function<void(const User& user)>;
    // POST "/login" for the kind of sign-in, then GET "/credentials"; delivers the user with the
    // first credential record. `location` goes into the sign-in's context. `made` hears of the
    // session the login made, so that a caller can end it when the credential fetch fails.
    platform::rx::Observable<User> registerUser(const Authentication& authentication, const std::string& location,
                                                SessionMade made = {});

    // PUT "/sessions/<session id>" with {"registered": credential id}, at verbose level.
    platform::rx::Observable<platform::Unit> renewSession(const User& user);
    // DELETE "/sessions/<session id>", on the holder's socket when it is sent; again on the
    // holder's next socket when a new sign-in replaced that one before the answer. A session the
    // server finds gone (401, 404) counts as deleted: one empty value, as for a deletion answered.
    platform::rx::Observable<platform::Unit> unregister(const User& user);

    // Sends the control "suspend" (or records it while a resume or suspend is under way).
    // Returns whether it did either; false when the state or an empty holder leaves nothing to do.
    // With a deadline, an answer that has not come when it expires ends the suspension in
    // disconnected: the socket is stopped and a late answer counts for nothing.
    bool suspend(std::shared_ptr<ControlDeadline> deadline = nullptr);
    // Starts a resume with the factory's socket (or records it while a suspend or resume is
    // under way) and returns that socket. When the factory builds none the resume cannot
    // proceed: the waiting request is dropped and the state becomes disconnected, so the client
    // signs in again rather than wait forever. With a deadline, a resume not answered when it
    // expires ends the same way, its socket stopped; the factory's socket must consult the same
    // deadline when its answer comes.
    std::shared_ptr<PipeKit::SocketClient> resume(const SocketFactory& factory,
                                                  std::shared_ptr<ControlDeadline> deadline = nullptr);

    // Whether the server answered that the session is no longer there: no live session carries
    // the header (401), or none has the id (404). A deletion answered so has done what it asked.
    static bool sessionGone(const platform::rx::Error& error);
    // Whether the server refused to keep the session: gone (sessionGone), or forbidden (403). The
    // one rule for what keeps a session (its renewal, and the check a resume makes): answered so,
    // the session is over. A deletion refused with 403 did not delete it, so for a deletion only
    // sessionGone counts.
    static bool sessionRefused(const platform::rx::Error& error);

    // The user name split at every "@": the first part is the name, the last one the domain
    // (empty without "@"); parts between them are not sent.
    static std::pair<std::string, std::string> parse(std::string_view user);

private:
    explicit RegisterService(SocketHolder socketClient) : socketClient_(std::move(socketClient)) {}

    platform::rx::Observable<User> login(const std::string& username, const std::string& password,
                                         const std::string& location);
    platform::rx::Observable<User> login(const Authentication& token, const std::string& location);
    platform::rx::Observable<User> credentialFor(const User& user);

    SocketHolder socketClient_;
};

std::string_view rawValue(RegisterService::Path path);

}  // namespace KorKit
