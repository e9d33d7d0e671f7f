/*
 * Sends, cancels, declines and answers invitation requests through the gateway client. Two stores
 * tie the calls together. The pending store maps a gateway user name to the invitation id of the
 * user's own outgoing request. The received store maps an invitation id to a request that came in.
 * The completion-style methods build streams and keep their subscriptions in bag_, so the work
 * ends when the service does. The reactive face builds the same streams without the completion
 * bridge. Setting a delegate subscribes to the incoming-request and cancellation streams: these
 * update the received store, then call the delegate.
 */
#include "VelmoKit/Invitation/Invitations.hpp"

#include "NimboKit/Conference/ConferenceConfiguration.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Conference/Model/VelmoConferenceError.hpp"
#include "VelmoKit/Conference/Nimbo/NimboConference.hpp"
#include "VelmoKit/Conference/Nimbo/RxNimboConference.hpp"
#include "VelmoKit/Extensions/CompletionBridge.hpp"
#include "VelmoKit/Extensions/InOrder.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "platform/core/Random.hpp"

namespace VelmoKit {

using platform::Unit;
using platform::rx::Observable;
using ZimKit::InvitationResponse;

namespace {

// Where a failure that no completion receives is logged: under the operation's name.
struct Log {
    // The default arguments are evaluated at the call site, so the file and line recorded are
    // those of the caller, paired with the operation name it passes.
    static platform::log::SourceLocation named(const char* function, const char* file = __builtin_FILE(),
                                               unsigned line = __builtin_LINE()) {
        return {file, function, line};
    }
};

// A failure of the reply's invitation or join, as the reply's completion reports it.
VelmoInvitationRequestError replyFailure(const platform::rx::Error& error) {
    // A conference failure is reduced to internalError with its localized description; any other
    // error goes through the general taskError conversion.
    if (const auto* conference = platform::errorAs<VelmoConferenceError>(error))
        return VelmoInvitationRequestError::internalError(conference->localizedDescription());
    return taskError<VelmoInvitationRequestError>(error);
}

// A completion-style conference operation as a one-element stream; once the subscription is
// disposed its completion calls nothing more.
template <class T>
Observable<T> fromCompletion(std::function<void(std::function<void(VelmoTask<T, VelmoConferenceError>)>)> start) {
    // start runs again on every subscription, so each subscription starts the conference operation
    // anew. A value gives one element followed by completion.
    return Observable<T>::create([start](const platform::rx::Observer<T>& observer) {
        start([observer](VelmoTask<T, VelmoConferenceError> task) {
            if (auto value = task.value()) {
                observer.onNext(*value);
                observer.onCompleted();
            } else {
                // A task without a value must carry an error. It becomes the stream's error, so a
                // later catchError sees the VelmoConferenceError.
                observer.onError(std::make_exception_ptr(*task.error()));
            }
        });
        // Disposing this subscription does not cancel the conference operation itself; there is
        // nothing here to undo.
        return platform::rx::Disposable();
    });
}

std::string describe(const VelmoInvitationRequest& request) {
    return "VelmoInvitationRequest(fromUsername: \"" + request.fromUsername + "\", toUsername: \"" + request.toUsername +
           "\", invitationID: \"" + request.invitationID() + "\")";
}

}  // namespace

// Instances must be owned by a shared_ptr: the operations use weak_from_this(), which would be
// empty otherwise.
std::shared_ptr<Invitations> Invitations::create(ClientPtr nimboClient, std::shared_ptr<UserResolver> userResolver,
                                                 Observable<ClientPtr> later) {
    return std::shared_ptr<Invitations>(new Invitations(std::move(nimboClient), std::move(userResolver), std::move(later)));
}

Invitations::Invitations(ClientPtr nimboClient, std::shared_ptr<UserResolver> userResolver, Observable<ClientPtr> later)
    : clients_(std::move(nimboClient), std::move(later)), userResolver_(std::move(userResolver)) {}

Invitations::~Invitations() = default;

// Subscriptions live in bag_ and are disposed with it, so an operation still running when the
// service goes ends without calling its completion.
void Invitations::keep(platform::rx::Disposable subscription) { subscription.disposed(bag_); }

// --- Stores

std::optional<std::string> Invitations::reservePending(const std::string& gatewayUsername) {
    // Allows one outstanding request per gateway user name. For example, reserving "bob" gives id
    // A; reserving "bob" again gives nullopt until A is released or taken.
    std::lock_guard lock(pendingMutex_);
    if (pendingRequestStore_.count(gatewayUsername) != 0) return std::nullopt;
    auto id = platform::uuidString();
    pendingRequestStore_[gatewayUsername] = id;
    return id;
}

void Invitations::releasePending(const std::string& gatewayUsername, const std::string& invitationID) {
    std::lock_guard lock(pendingMutex_);
    const auto it = pendingRequestStore_.find(gatewayUsername);
    // The id must match. If "bob" was reserved as A, released, then reserved again as B, a late
    // release of A finds B and leaves it in place.
    if (it != pendingRequestStore_.end() && it->second == invitationID) pendingRequestStore_.erase(it);
}

// Removes the entry whatever its id, so the running request's own later release finds nothing and
// does nothing.
std::optional<std::string> Invitations::takePending(const std::string& gatewayUsername) {
    std::lock_guard lock(pendingMutex_);
    const auto it = pendingRequestStore_.find(gatewayUsername);
    if (it == pendingRequestStore_.end()) return std::nullopt;
    auto id = it->second;
    pendingRequestStore_.erase(it);
    return id;
}

void Invitations::storeReceived(const VelmoInvitationRequest& request) {
    std::lock_guard lock(receivedMutex_);
    // A request with an invitation id already stored replaces the earlier one.
    receivedRequestStore_.insert_or_assign(request.invitationID(), request);
}

// Removing on take makes each received request answerable or declinable once; a second take
// returns nullopt.
std::optional<VelmoInvitationRequest> Invitations::takeReceived(const std::string& invitationID) {
    std::lock_guard lock(receivedMutex_);
    const auto it = receivedRequestStore_.find(invitationID);
    if (it == receivedRequestStore_.end()) return std::nullopt;
    auto request = it->second;
    receivedRequestStore_.erase(it);
    return request;
}

// --- Own requests

Observable<std::string> Invitations::gatewayName(const std::string& reference) const {
    // Without a resolver, the reference itself is used as the gateway name.
    if (!userResolver_) return Observable<std::string>::just(reference);
    // First answer only; no answer or a failed lookup falls back to the reference, so this stream
    // never fails and gives exactly one name.
    return userResolver_->gatewayUsername(reference).take(1).ifEmpty(reference).catchErrorJustReturn(reference);
}

Observable<InvitationResponse> Invitations::pendingRequest(const std::string& to, const std::vector<ConferenceConstraint>& kinds) {
    const auto mediaMap = toMediaConstraints(kinds);
    return gatewayName(to)
        .withUnretained(weak_from_this())
        .flatMap([to, mediaMap](const std::pair<std::shared_ptr<Invitations>, std::string>& pair) {
            const auto& [self, gatewayUsername] = pair;
            const auto invitationID = self->reservePending(gatewayUsername);
            // The error names the user as the caller wrote it, not the gateway name.
            if (!invitationID) return Observable<InvitationResponse>::error(VelmoInvitationRequestError::alreadyRequested(to));
            // The entry goes with this request, by the name and id it was sent under: the
            // answer's own address may name the user differently, and a later request to the
            // same user must not lose its entry to this one's late answer.
            std::weak_ptr<Invitations> weakSelf = self;
            auto release = [weakSelf, gatewayUsername, id = *invitationID] {
                if (auto owner = weakSelf.lock()) owner->releasePending(gatewayUsername, id);
            };
            // Only the first response counts. release can run more than once (next, then
            // completion or dispose); later calls find no matching entry and change nothing.
            return self->nimboClient()
                ->requestInvitation(*invitationID, gatewayUsername, mediaMap)
                .take(1)
                .doOnNext([release](const InvitationResponse&) { release(); })
                .doOnError([release](const platform::rx::Error&) { release(); })
                .doOnCompleted(release)
                .doOnDispose(release)
                .catchError([to](const platform::rx::Error& error) {
                    // Only failures of the request itself are adapted here; alreadyRequested is
                    // raised above this chain and passes through as it is.
                    return Observable<InvitationResponse>::error(VelmoInvitationRequestError::adapt(error, to));
                });
        });
}

void Invitations::sendInvitationRequest(const std::string& to, const std::vector<ConferenceConstraint>& using_,
                                        ResponseCompletion task) {
    // The stream is bridged to the completion, and the subscription is kept until the service
    // ends.
    keep(subscribe<VelmoInvitationRequestError>(pendingRequest(to, using_), std::move(task)));
}

void Invitations::cancelInvitationRequest(const std::string& to) {
    keep(gatewayName(to).subscribe(
        [weakSelf = weak_from_this()](const std::string& gatewayUsername) {
            const auto self = weakSelf.lock();
            // If the service is already gone, this is treated like a missing entry and only
            // logged.
            const auto invitationID = self ? self->takePending(gatewayUsername) : std::nullopt;
            if (!invitationID) {
                VelmoLog::sharedInstance().error([] { return VelmoInvitationRequestError::invitationRequestNotFound().description(); },
                                                 Log::named("cancelInvitationRequest(to:)"));
                return;
            }
            // The entry is removed before the cancellation goes out, so the request's own release
            // later finds nothing.
            self->nimboClient()->cancelInvitationRequest(*invitationID);
        },
        [](platform::rx::Error error) {
            VelmoLog::sharedInstance().error([&] { return platform::describe(error); }, Log::named("cancelInvitationRequest(to:)"));
        }));
}

void Invitations::cancelAllInvitationRequest() {
    std::map<std::string, std::string> pending;
    {
        std::lock_guard lock(pendingMutex_);
        // Both stores are emptied by swapping under their own locks, and the client is called with
        // no lock held. Requests made meanwhile start in fresh stores.
        pending.swap(pendingRequestStore_);
    }
    std::map<std::string, VelmoInvitationRequest> received;
    {
        std::lock_guard lock(receivedMutex_);
        received.swap(receivedRequestStore_);
    }
    const auto client = nimboClient();
    // Every own pending request is cancelled and every stored received request is declined.
    for (const auto& [user, invitationID] : pending) client->cancelInvitationRequest(invitationID);
    for (const auto& [invitationID, request] : received) client->decline(request.invitationRequest);
}

// --- Received requests

void Invitations::decline(const VelmoInvitationRequest& velmoInvitationRequest) {
    // A request already answered, declined or cancelled by its sender is no longer stored; it is
    // logged and nothing is sent.
    if (!takeReceived(velmoInvitationRequest.invitationID())) {
        VelmoLog::sharedInstance().error(
            [&] { return "Invitation request " + describe(velmoInvitationRequest) + " doesn't exist"; },
            Log::named("decline(velmoInvitationRequest:)"));
        return;
    }
    nimboClient()->decline(velmoInvitationRequest.invitationRequest);
}

namespace {

// What the reply needs of the request.
struct Reply {
    std::string requester;  // gateway user name
    std::string invitationID;
    std::vector<ConferenceConstraint> kinds;

    // The media kinds are converted back from the request's media types, so join and invite use
    // what the requester asked for.
    explicit Reply(const VelmoInvitationRequest& request)
        : requester(request.invitationRequest.fromUser),
          invitationID(request.invitationID()),
          kinds(fromMediaConstraints(request.invitationRequest.mediatypes)) {}
};

// After a failed join or invitation the new room must not stay open with nobody in it; the
// leave's outcome concerns nobody.
void leaveAfterFailure(const std::shared_ptr<NimboKit::Conference>& conference, platform::rx::DisposeBag& bag) {
    // Both outcomes of the leave are ignored. Its subscription goes into the service's bag, so it
    // outlives the failed reply stream.
    conference->leave().subscribe({}, [](platform::rx::Error) {}).disposed(bag);
}

}  // namespace

// The conference joins first and only then invites the requester: a conference invites only
// once it is joined, and the requester's side joins the reply by itself as soon as it arrives.
void Invitations::replyWithConference(const VelmoInvitationRequest& velmoInvitationRequest,
                                      const std::shared_ptr<VelmoConferenceDelegate>& conferenceDelegate, ReplyCompletion task) {
    // Taking the request first means a second reply, or a reply after a decline or cancel, fails
    // with invitationRequestNotFound and answers nothing.
    if (!takeReceived(velmoInvitationRequest.invitationID())) {
        if (task) task(VelmoTask<std::shared_ptr<VelmoConference>, VelmoInvitationRequestError>::error(
            VelmoInvitationRequestError::invitationRequestNotFound()));
        return;
    }
    const Reply reply(velmoInvitationRequest);
    auto stream =
        nimboClient()
            ->answer(velmoInvitationRequest.invitationRequest)
            .take(1)
            .catchError([reply](const platform::rx::Error& error) {
                // Failures of the answer are adapted with the invitation id as their resource.
                // They bypass the catchError inside the flatMap below, which covers only the join
                // and the invite.
                return Observable<std::shared_ptr<NimboKit::Conference>>::error(
                    VelmoInvitationRequestError::adapt(error, reply.invitationID));
            })
            .withUnretained(weak_from_this())
            .flatMap([reply, conferenceDelegate](
                         const std::pair<std::shared_ptr<Invitations>, std::shared_ptr<NimboKit::Conference>>& pair) {
                const auto& [self, media] = pair;
                auto conference = NimboConference::create(media, self->userResolver_);
                // The delegate is set before the join starts.
                conference->setDelegate(conferenceDelegate);
                std::weak_ptr<Invitations> weakSelf = self;
                return fromCompletion<Unit>([conference, reply](auto done) {
                           conference->join(reply.kinds, NimboKit::ConferenceConfiguration::create(), std::move(done));
                       })
                    .flatMap([conference, reply](Unit) {
                        return fromCompletion<InvitationResponse>([conference, reply](auto done) {
                            conference->invite(reply.requester, reply.kinds, reply.invitationID, std::move(done));
                        });
                    })
                    .map([conference](const InvitationResponse&) { return std::shared_ptr<VelmoConference>(conference); })
                    .catchError([weakSelf, media](const platform::rx::Error& error) {
                        // The room is left only while the service lives, since the leave's
                        // subscription goes into its bag. The error still reaches the completion
                        // either way.
                        if (auto owner = weakSelf.lock()) leaveAfterFailure(media, owner->bag_);
                        return Observable<std::shared_ptr<VelmoConference>>::error(replyFailure(error));
                    });
            });
    keep(subscribe<VelmoInvitationRequestError>(stream, std::move(task)));
}

// --- Reactive face

Observable<InvitationResponse> Invitations::Reactive::sendInvitationRequest(const std::string& with, const std::string& to,
                                                                            const std::vector<ConferenceConstraint>& using_) const {
    // Unlike the completion form, the caller's `with` is the invitation id. No pending entry is
    // reserved or released, and errors are not adapted.
    const auto mediaMap = toMediaConstraints(using_);
    return invitations_->gatewayName(to)
        .withUnretained(std::weak_ptr<Invitations>(invitations_))
        .flatMap([with, mediaMap](const std::pair<std::shared_ptr<Invitations>, std::string>& pair) {
            return pair.first->nimboClient()->requestInvitation(with, pair.second, mediaMap);
        });
}

Observable<std::shared_ptr<RxVelmoConference>> Invitations::Reactive::replyWithConference(
    const VelmoInvitationRequest& velmoInvitationRequest) const {
    // Unlike the completion form, the request is not taken from the received store, no delegate is
    // set, and errors pass through unchanged.
    const Reply reply(velmoInvitationRequest);
    std::weak_ptr<Invitations> weakService = invitations_;
    // The acceptance goes out now; the room is made on subscription.
    return invitations_->nimboClient()
        ->answer(velmoInvitationRequest.invitationRequest)
        .take(1)
        .withUnretained(weakService)
        .flatMap([reply, weakService](const std::pair<std::shared_ptr<Invitations>, std::shared_ptr<NimboKit::Conference>>& pair) {
            const auto& [self, media] = pair;
            auto conference = RxNimboConference::create(media, self->userResolver_);
            return conference->join(reply.kinds, NimboKit::ConferenceConfiguration::create())
                .take(1)
                .flatMap([conference, reply](Unit) {
                    // The invite starts only after the first join element.
                    return conference->invite(reply.requester, reply.kinds, reply.invitationID).take(1);
                })
                .map([conference](const InvitationResponse&) { return std::shared_ptr<RxVelmoConference>(conference); })
                .catchError([weakService, media](const platform::rx::Error& error) {
                    // On a failure of the join or the invite, the room is left while the service
                    // still lives, and the original error is passed on.
                    if (auto owner = weakService.lock()) leaveAfterFailure(media, owner->bag_);
                    return Observable<std::shared_ptr<RxVelmoConference>>::error(error);
                });
        });
}

Observable<VelmoInvitationRequest> Invitations::Reactive::newInvitationRequestEvent() const {
    std::weak_ptr<Invitations> weakService = invitations_;
    // New invitation requests are followed through clients_.
    auto requests = invitations_->clients_.follow([](const NimboKit::GatewayClient& client) { return client.events().invites.newInvitation; });
    // Names are looked up side by side, but requests reach the application in the order they
    // arrived.
    return inorder::flatMapInOrder(
               requests.withUnretained(weakService),
               [](const std::pair<std::shared_ptr<Invitations>, ZimKit::InvitationRequest>& pair) {
                   const auto& [self, request] = pair;
                   // Falls back to the reference when there is no resolver, no answer or a failed
                   // lookup, so a name lookup never fails the event stream.
                   auto nameOf = [resolver = self->userResolver_](const std::string& reference) {
                       if (!resolver) return Observable<std::string>::just(reference);
                       return resolver->username(reference).take(1).ifEmpty(reference).catchErrorJustReturn(reference);
                   };
                   // Both names must resolve before the request is built; the request keeps the
                   // raw gateway record alongside the names.
                   return platform::rx::zip(nameOf(request.fromUser), nameOf(request.toUser),
                                            [request](const std::string& from, const std::string& to) {
                                                return VelmoInvitationRequest{from, to, request};
                                            });
               })
        .withUnretained(weakService)
        .map([](const std::pair<std::shared_ptr<Invitations>, VelmoInvitationRequest>& pair) {
            // A request is stored only once its names are resolved and it is about to be
            // delivered. Every subscriber stores it again; the key makes that harmless.
            pair.first->storeReceived(pair.second);
            return pair.second;
        });
}

Observable<std::string> Invitations::Reactive::cancelInvitationEvent() const {
    return invitations_->clients_
        .follow([](const NimboKit::GatewayClient& client) { return client.events().invites.cancelInvitation; })
        .withUnretained(std::weak_ptr<Invitations>(invitations_))
        .map([](const std::pair<std::shared_ptr<Invitations>, std::string>& pair) {
            // The cancelled request is removed, so a later reply or decline finds nothing. An
            // unknown id still passes through to the subscriber.
            pair.first->takeReceived(pair.second);
            return pair.second;
        });
}

// --- Delegate

std::shared_ptr<InvitationsEventDelegate> Invitations::delegate() const {
    std::lock_guard lock(mutex_);
    // The delegate is held weakly, so this returns null once the application has let it go.
    return delegate_.lock();
}

void Invitations::setDelegate(const std::shared_ptr<InvitationsEventDelegate>& delegate) {
    // Cases: setting A when none is set subscribes. Setting B while A lives keeps the running
    // subscriptions for B. Setting null ends them. Setting C after that subscribes again.
    platform::rx::DisposeBag ended;
    bool subscribe = false;
    {
        std::lock_guard lock(mutex_);
        if (!delegate) {
            ended = std::move(eventBag_);
            eventBag_ = platform::rx::DisposeBag();
        } else if (!delegate_.lock()) {
            // A delegate that went away without being cleared leaves its subscriptions behind:
            // end them, so each event reaches the new delegate once.
            ended = std::move(eventBag_);
            eventBag_ = platform::rx::DisposeBag();
            subscribe = true;
        }
        delegate_ = delegate;
    }
    // `ended` disposes the previous subscriptions here, outside the lock.
    if (subscribe) subscribeToInvitationEvents();
}

void Invitations::subscribeToInvitationEvents() {
    // The handlers hold the service weakly and look up the delegate on each event, so a replaced
    // delegate receives the later events.
    std::weak_ptr<Invitations> weakSelf = weak_from_this();
    auto face = reactive();
    auto cancelled = face.cancelInvitationEvent().subscribe(
        [weakSelf](const std::string& invitationID) {
            const auto self = weakSelf.lock();
            if (!self) return;
            if (auto delegate = self->delegate()) delegate->invitationRequestCancelled(self, invitationID);
        },
        [](platform::rx::Error error) {
            VelmoLog::sharedInstance().error([&] { return platform::describe(error); }, Log::named("subscribeToInvitationEvents()"));
        });
    auto requested = face.newInvitationRequestEvent().subscribe(
        [weakSelf](const VelmoInvitationRequest& request) {
            const auto self = weakSelf.lock();
            if (!self) return;
            if (auto delegate = self->delegate()) delegate->newInvitationRequest(self, request);
        },
        [](platform::rx::Error error) {
            VelmoLog::sharedInstance().error([&] { return platform::describe(error); }, Log::named("subscribeToInvitationEvents()"));
        });
    // The new subscriptions join eventBag_ under the same lock that setDelegate uses to swap the
    // bag.
    std::lock_guard lock(mutex_);
    cancelled.disposed(eventBag_);
    requested.disposed(eventBag_);
}

}  // namespace VelmoKit
