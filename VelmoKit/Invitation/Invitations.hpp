#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NimboKit/Client/NimboClient.hpp"
#include "VelmoKit/Client/Model/VelmoTask.hpp"
#include "VelmoKit/Conference/Model/ConferenceConstraint.hpp"
#include "VelmoKit/Invitation/Model/VelmoInvitationRequest.hpp"
#include "VelmoKit/Invitation/Model/VelmoInvitationRequestError.hpp"
#include "VelmoKit/Stack/Nimbo/GatewayClientHolder.hpp"
#include "ZimKit/InvitationResponse.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

class Invitations;
class RxVelmoConference;
class UserResolver;
class VelmoConference;
class VelmoConferenceDelegate;

// The application's delegate for invitation requests other users send to this user. Held
// weakly and looked up at every event.
class InvitationsEventDelegate {
public:
    virtual ~InvitationsEventDelegate() = default;
    // A request has arrived; both user names are resolved.
    virtual void newInvitationRequest(const std::shared_ptr<Invitations>& invitations, const VelmoInvitationRequest& request) = 0;
    // The sender cancelled the request `invitationID`.
    virtual void invitationRequestCancelled(const std::shared_ptr<Invitations>& invitations, const std::string& invitationID) = 0;
};

// Invitation requests: asking another user to start a conference with this user, and answering
// the requests others send (declining, or replying with a conference). The user has at most one
// unanswered request per target; received requests are kept until they are answered or
// cancelled by their sender. The service follows the media client of each later registration of
// the same user, so incoming requests keep arriving after a new sign-in.
//
// Threads: every operation is safe from any thread. Completions, delegate calls and stream
// elements run on the thread that delivered the step before them: the signalling client's reply
// or event thread, or the application-server client's reply scheduler when a user name had to
// be looked up on the server. Each request store has a lock of its own, never held while calling
// out; the delegate and the bags have one more.
class Invitations : public std::enable_shared_from_this<Invitations> {
public:
    using ClientPtr = std::shared_ptr<NimboKit::GatewayClient>;
    using ResponseCompletion = std::function<void(VelmoTask<ZimKit::InvitationResponse, VelmoInvitationRequestError>)>;
    using ReplyCompletion = std::function<void(VelmoTask<std::shared_ptr<VelmoConference>, VelmoInvitationRequestError>)>;

    // The stream forms. Holds its service; every stream holds it weakly and completes once it is
    // gone.
    class Reactive {
    public:
        explicit Reactive(std::shared_ptr<Invitations> invitations) : invitations_(std::move(invitations)) {}

        // Sends a request under the caller's id when subscribed; no bookkeeping, transport errors
        // unadapted.
        platform::rx::Observable<ZimKit::InvitationResponse> sendInvitationRequest(const std::string& with, const std::string& to,
                                                                                   const std::vector<ConferenceConstraint>& using_) const;
        // Accepts the request at this call; on subscription creates a room, joins it and invites
        // the requester into it. Errors unadapted.
        platform::rx::Observable<std::shared_ptr<RxVelmoConference>> replyWithConference(
            const VelmoInvitationRequest& velmoInvitationRequest) const;
        // Requests that arrive while subscribed, in the order they arrived; each is stored for
        // decline and reply.
        platform::rx::Observable<VelmoInvitationRequest> newInvitationRequestEvent() const;
        // Ids of requests their senders cancelled while subscribed; each leaves the store.
        platform::rx::Observable<std::string> cancelInvitationEvent() const;

    private:
        std::shared_ptr<Invitations> invitations_;
    };

    // `later`: media clients of later registrations of the same user.
    static std::shared_ptr<Invitations> create(ClientPtr nimboClient, std::shared_ptr<UserResolver> userResolver,
                                               platform::rx::Observable<ClientPtr> later = platform::rx::Observable<ClientPtr>::never());
    ~Invitations();
    Invitations(const Invitations&) = delete;
    Invitations& operator=(const Invitations&) = delete;

    std::shared_ptr<InvitationsEventDelegate> delegate() const;
    // Setting one while none is held starts the event subscriptions; clearing ends them.
    void setDelegate(const std::shared_ptr<InvitationsEventDelegate>& delegate);

    // Asks `to` (any user reference) for a conference with the given kinds. The completion is
    // called once (unless this service goes first): the answer, or alreadyRequested while an own
    // request to the same user is unanswered, or the adapted failure.
    void sendInvitationRequest(const std::string& to, const std::vector<ConferenceConstraint>& using_,
                               ResponseCompletion task);
    // Cancels the unanswered own request to `to`; a request that is not pending is only logged.
    void cancelInvitationRequest(const std::string& to);
    // Cancels every own unanswered request and declines every received one.
    void cancelAllInvitationRequest();
    // Declines a received request; one that is not stored is only logged.
    void decline(const VelmoInvitationRequest& velmoInvitationRequest);
    // Accepts a received request: creates a room, joins it, then invites the requester into it
    // as the reply to the request. The completion gets the joined conference, or
    // invitationRequestNotFound, or the failure (after which the room has been left).
    void replyWithConference(const VelmoInvitationRequest& velmoInvitationRequest,
                             const std::shared_ptr<VelmoConferenceDelegate>& conferenceDelegate, ReplyCompletion task);

    Reactive reactive() { return Reactive(shared_from_this()); }

    // The media client of the moment.
    ClientPtr nimboClient() const { return clients_.current(); }
    const std::shared_ptr<UserResolver>& userResolver() const { return userResolver_; }

private:
    Invitations(ClientPtr nimboClient, std::shared_ptr<UserResolver> userResolver, platform::rx::Observable<ClientPtr> later);

    platform::rx::Observable<std::string> gatewayName(const std::string& reference) const;
    // The id of a new own request to `gatewayUsername`; none while one is unanswered.
    std::optional<std::string> reservePending(const std::string& gatewayUsername);
    // Drops the own request to `gatewayUsername` only if it is still the one sent as `invitationID`.
    void releasePending(const std::string& gatewayUsername, const std::string& invitationID);
    std::optional<std::string> takePending(const std::string& gatewayUsername);
    void storeReceived(const VelmoInvitationRequest& request);
    std::optional<VelmoInvitationRequest> takeReceived(const std::string& invitationID);

    platform::rx::Observable<ZimKit::InvitationResponse> pendingRequest(const std::string& to, const std::vector<ConferenceConstraint>& kinds);
    void subscribeToInvitationEvents();
    void keep(platform::rx::Disposable subscription);

    GatewayClientHolder clients_;
    const std::shared_ptr<UserResolver> userResolver_;

    mutable std::mutex pendingMutex_;  // guards pendingRequestStore_
    std::map<std::string, std::string> pendingRequestStore_;
    mutable std::mutex receivedMutex_;  // guards receivedRequestStore_
    std::map<std::string, VelmoInvitationRequest> receivedRequestStore_;

    mutable std::mutex mutex_;  // guards delegate_ and eventBag_
    std::weak_ptr<InvitationsEventDelegate> delegate_;
    platform::rx::DisposeBag eventBag_;
    platform::rx::DisposeBag bag_;
};

}  // namespace VelmoKit
