#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NimboKit/Client/NimboEventHandler.hpp"
#include "NimboKit/Conference/Conference.hpp"
#include "NimboKit/Conference/FeedConstraint.hpp"
#include "PipeKit/Clients/SocketClient.hpp"
#include "PipeKit/SocketConnectionEvent.hpp"
#include "ZimKit/InvitationRequest.hpp"
#include "ZimKit/InvitationResponse.hpp"
#include "ZimKit/Session.hpp"
#include "ZimKit/ZimClient.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"

namespace NimboKit {

// A conference another user invited this user into, with the inviting user's name.
struct IncomingConference {
    std::shared_ptr<Conference> conference;
    std::string caller;

    // The caller and the room id; never the room's token or ICE credentials.
    std::string description() const;
};

// The media stack as the public kit uses it.
class GatewayClient {
public:
    struct Invites {
        platform::rx::Observable<ZimKit::InvitationRequest> newInvitation = platform::rx::Observable<ZimKit::InvitationRequest>::empty();
        platform::rx::Observable<std::string> cancelInvitation = platform::rx::Observable<std::string>::empty();
    };
    struct Events {
        platform::rx::Observable<PipeKit::SocketConnectionEvent> socket = platform::rx::Observable<PipeKit::SocketConnectionEvent>::empty();
        // The signalling session's drops, restorations and refusals (ZimClient::sessionEvents()).
        platform::rx::Observable<ZimKit::ZimClient::SessionEvent> session =
            platform::rx::Observable<ZimKit::ZimClient::SessionEvent>::empty();
        platform::rx::Observable<IncomingConference> conference = platform::rx::Observable<IncomingConference>::empty();
        Invites invites;
    };

    virtual ~GatewayClient() = default;

    virtual const Events& events() const = 0;
    virtual platform::rx::Observable<platform::Unit> connect(const std::string& as, const std::string& token) = 0;
    virtual platform::rx::Observable<platform::Unit> logout() = 0;
    virtual platform::rx::Observable<platform::Unit> resume() = 0;
    virtual platform::rx::Observable<std::shared_ptr<Conference>> createConference(bool recording = false) = 0;
    virtual platform::rx::Observable<ZimKit::InvitationResponse> requestInvitation(const std::string& with, const std::string& to,
                                                                                   const MediaMap& using_) = 0;
    virtual void cancelInvitationRequest(const std::string& with) = 0;
    virtual void decline(const ZimKit::InvitationRequest& invitationRequest) = 0;
    virtual platform::rx::Observable<std::shared_ptr<Conference>> answer(const ZimKit::InvitationRequest& invitationRequest) = 0;
};

// The gateway client: signs the media stack in through the signalling client, builds every
// conference with its media socket, handlers and services, and sends, cancels, declines and
// answers invitation requests.
//
// Operations are safe from any thread. Streams deliver on the thread of their source: signalling
// replies on the signalling socket's reply scheduler, incoming invitations and requests on the
// thread on which the signalling socket delivered them. The session and the invitation requests
// this client sent are guarded by a mutex never held while calling out.
class NimboClient : public GatewayClient, public std::enable_shared_from_this<NimboClient> {
public:
    // Makes the media socket of a conference; nothing for a server URL that cannot be used.
    using SocketMaker = std::function<std::shared_ptr<PipeKit::SocketClient>(
        const std::string& serverUrl, const std::shared_ptr<NimboEventHandler>& eventHandler)>;

    // `selfSigned`: whether media sockets accept self-signed server certificates (off by default).
    static std::shared_ptr<NimboClient> create(std::shared_ptr<ZimKit::ZimClient> signaling, bool selfSigned = false);
    // The same with media sockets from `socketMaker` (tests).
    static std::shared_ptr<NimboClient> create(std::shared_ptr<ZimKit::ZimClient> signaling, SocketMaker socketMaker);
    // Ends the joins it started that are still under way.
    ~NimboClient() override;

    // The media socket as the kit makes it: a new engine, WebSocket only, no reconnection, TLS
    // whatever the scheme, the URL's path; nothing when the URL does not parse.
    static std::shared_ptr<PipeKit::SocketClient> createSocket(const std::string& serverUrl,
                                                               const std::shared_ptr<NimboEventHandler>& nimboEventHandler,
                                                               bool selfSigned);

    const Events& events() const override { return events_; }
    const std::shared_ptr<ZimKit::ZimClient>& zimClient() const { return zimClient_; }
    const std::vector<FeedConstraint>& defaultConstraints() const { return defaultConstraints_; }
    std::optional<ZimKit::Session> session() const;

    // Logs in to the signalling server; stores the session. Fails with clientNotReady when the
    // login ends without a reply (its socket was stopped).
    platform::rx::Observable<platform::Unit> connect(const std::string& as, const std::string& token) override;
    platform::rx::Observable<platform::Unit> logout() override;
    // Completes without an element when there is nothing to resume.
    platform::rx::Observable<platform::Unit> resume() override;
    // Fails with invalidUrl for a room whose media server cannot be used, clientNotReady when
    // the request ends without a reply.
    platform::rx::Observable<std::shared_ptr<Conference>> createConference(bool recording = false) override;
    // Fails at once with clientNotReady before a login. The request is remembered while it may
    // be answered: only an invitation that replies to it, from its invitee, is joined by itself.
    platform::rx::Observable<ZimKit::InvitationResponse> requestInvitation(const std::string& with, const std::string& to,
                                                                           const MediaMap& using_) override;
    void cancelInvitationRequest(const std::string& with) override;
    void decline(const ZimKit::InvitationRequest& invitationRequest) override;
    platform::rx::Observable<std::shared_ptr<Conference>> answer(const ZimKit::InvitationRequest& invitationRequest) override;

    // A conference on `room` (for a received `invitation`, if any); nothing when its media
    // server URL cannot be used.
    std::shared_ptr<Conference> buildConference(const ZimKit::Room& room, const std::optional<ZimKit::Invitation>& invitation);

private:
    NimboClient(std::shared_ptr<ZimKit::ZimClient> signaling, SocketMaker socketMaker);

    void manageZimEvents();
    platform::rx::Observable<IncomingConference> incomingConference(const ZimKit::NewInvitation& newInvitation);
    void answerIfReplyOfInvitationRequest(const ZimKit::Invitation& invitation, const std::shared_ptr<Conference>& conference);
    void storeSession(const ZimKit::Session& session);

    const std::shared_ptr<ZimKit::ZimClient> zimClient_;
    const SocketMaker socketMaker_;
    const std::vector<FeedConstraint> defaultConstraints_{FeedConstraint::video, FeedConstraint::audio};
    Events events_;

    mutable std::mutex mutex_;
    std::optional<ZimKit::Session> session_;
    // Invitation requests this client sent and that may still be answered: id to invitee.
    std::map<std::string, std::string> sentInvitationRequests_;
    // Joins under way, by conference room; each ends itself.
    platform::rx::CompositeDisposable joins_;
};

}  // namespace NimboKit
