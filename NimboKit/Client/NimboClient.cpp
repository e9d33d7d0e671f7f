/*
 * Joins the media stack to the signalling client. It signs in and resumes through that client and
 * keeps the latest session under mutex_. It turns each incoming invitation into a conference,
 * built with its own media socket, handlers and services. Invitation requests this client sends
 * are recorded in sentInvitationRequests_ when their stream is subscribed. A later invitation that
 * replies to one of them, from its invitee, is then joined at once. Those joins are held in joins_
 * until they end or the client is destroyed.
 */
#include "NimboKit/Client/NimboClient.hpp"

#include "NimboKit/Client/LoginService.hpp"
#include "NimboKit/Client/NBLog.hpp"
#include "NimboKit/Conference/MediaService.hpp"
#include "NimboKit/Feed/FeedService.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Factory/SocketClientFactory.hpp"
#include "platform/core/Url.hpp"
#include "platform/core/Error.hpp"

namespace NimboKit {

using platform::Unit;
using platform::rx::Observable;
using PipeKit::ApiClientError;

namespace {

// Code of a declined invitation.
constexpr int declineCode = 603;

// Elements and errors of `stream` pass through unchanged; only a completion without any element
// becomes the clientNotReady error.
template <class T>
Observable<T> failIfEmpty(const Observable<T>& stream) {
    // A stopped socket ends a request without a reply; a caller waiting for a value gets an error.
    return stream.ifEmpty(Observable<T>::error(ApiClientError::clientNotReady()));
}

}  // namespace

// With no conference the room reads "nil", e.g. "IncomingConference(caller: u1, room: nil)".
std::string IncomingConference::description() const {
    return "IncomingConference(caller: " + caller + ", room: " + (conference ? conference->room().roomID : std::string("nil")) + ")";
}

// The maker captures only `selfSigned`, so every conference socket of this client gets
// createSocket's fixed options with that one flag.
std::shared_ptr<NimboClient> NimboClient::create(std::shared_ptr<ZimKit::ZimClient> signaling, bool selfSigned) {
    return create(std::move(signaling), [selfSigned](const std::string& serverUrl, const std::shared_ptr<NimboEventHandler>& handler) {
        return createSocket(serverUrl, handler, selfSigned);
    });
}

std::shared_ptr<NimboClient> NimboClient::create(std::shared_ptr<ZimKit::ZimClient> signaling, SocketMaker socketMaker) {
    // Built with new because the constructor is private. The events are wired only afterwards
    // because manageZimEvents needs weak_from_this, which is empty until a shared_ptr owns the
    // object.
    auto client = std::shared_ptr<NimboClient>(new NimboClient(std::move(signaling), std::move(socketMaker)));
    client->manageZimEvents();
    return client;
}

NimboClient::NimboClient(std::shared_ptr<ZimKit::ZimClient> signaling, SocketMaker socketMaker)
    : zimClient_(std::move(signaling)), socketMaker_(std::move(socketMaker)) {}

std::shared_ptr<PipeKit::SocketClient> NimboClient::createSocket(const std::string& serverUrl,
                                                                 const std::shared_ptr<NimboEventHandler>& nimboEventHandler,
                                                                 bool selfSigned) {
    // An unparsable URL yields nullptr. buildConference turns that into no conference, and
    // createConference turns it into invalidUrl.
    const auto components = platform::UrlComponents::parse(serverUrl);
    if (!components) return nullptr;
    platform::socketio::Options options;
    options.forceNew = true;
    options.selfSigned = selfSigned;
    options.forceWebsockets = true;
    options.reconnects = false;
    options.secure = true;
    // Only the path is taken from the parsed URL; the factory still receives the whole serverUrl.
    options.path = components->path;
    return PipeKit::SocketClientFactory::nimboSocketClient(serverUrl, options, nimboEventHandler).make();
}

std::optional<ZimKit::Session> NimboClient::session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

void NimboClient::storeSession(const ZimKit::Session& session) {
    std::lock_guard lock(mutex_);
    session_ = session;
}

// --- Incoming events

void NimboClient::manageZimEvents() {
    // The conference stream reaches the client only through weakSelf, so subscribers of events_ do
    // not keep the client alive.
    std::weak_ptr<NimboClient> weakSelf = weak_from_this();
    const auto& invite = zimClient_->eventHandlers().invite;
    // The socket state and session events are passed on from the signalling client as they are.
    events_.socket = zimClient_->state().asObservable();
    events_.session = zimClient_->sessionEvents();
    events_.conference = invite->newInvitationEvent()
                             .withUnretained(weakSelf)
                             .flatMap([](const std::pair<std::shared_ptr<NimboClient>, ZimKit::NewInvitation>& pair) {
                                 // incomingConference may return an empty stream (a declined
                                 // invitation), so that invitation adds nothing to the conference
                                 // stream.
                                 return pair.first->incomingConference(pair.second);
                             })
                             .debug("Incoming conference event");
    events_.invites.newInvitation = invite->newInvitationRequestEvent().debug("Incoming invitation request");
    events_.invites.cancelInvitation = invite->cancelInvitationRequestEvent().debug("Cancel invitation request");
}

Observable<IncomingConference> NimboClient::incomingConference(const ZimKit::NewInvitation& newInvitation) {
    const auto& invitation = newInvitation.invitation;
    std::shared_ptr<Conference> conference;
    try {
        // A throwing build is logged and treated like a build that returned nullptr: both lead to
        // the decline below.
        conference = buildConference(newInvitation.room, invitation);
    } catch (...) {
        NBLog::sharedInstance().error([&] { return "Could not build the conference: " + platform::describe(std::current_exception()); });
    }
    if (!conference) {
        // The inviter would otherwise wait for an answer that never comes.
        NBLog::sharedInstance().error([&] { return "Declining invitation " + invitation.invitationID + ": unusable media server"; });
        // Declined with declineCode (603) to the user who sent it.
        zimClient_->invitationService()->decline(invitation.invitationID, invitation.fromUser, declineCode);
        return Observable<IncomingConference>::empty();
    }
    // Runs before the conference is emitted, so an invitation that answers our own request is
    // already joining when subscribers see it.
    answerIfReplyOfInvitationRequest(invitation, conference);
    return Observable<IncomingConference>::just(IncomingConference{conference, invitation.fromUser});
}

void NimboClient::answerIfReplyOfInvitationRequest(const ZimKit::Invitation& invitation,
                                                   const std::shared_ptr<Conference>& conference) {
    // Only an invitation carrying replyOf, the id of the request it answers, can be joined here
    // without asking.
    if (!invitation.replyOf) return;
    {
        // Only a reply to a request this client sent, from the user it was sent to, may turn on
        // camera and microphone without asking; anything else is an ordinary invitation.
        std::lock_guard lock(mutex_);
        const auto it = sentInvitationRequests_.find(*invitation.replyOf);
        if (it == sentInvitationRequests_.end() || it->second != invitation.fromUser) {
            NBLog::sharedInstance().debug([&] { return "Invitation " + invitation.invitationID + " answers no request of ours"; });
            return;
        }
        // Erased on a match, so a second invitation replying to the same request is handled as an
        // ordinary one.
        sentInvitationRequests_.erase(it);
    }
    // Marked before the join starts and before anyone hears of the conference: the public kit
    // joins along only what is marked.
    conference->setAnswersOwnRequest();
    // The media types the invitation names, or video and audio when fromMediaConstraints gives
    // nothing.
    const auto constraints = fromMediaConstraints(invitation.mediatypes).value_or(defaultConstraints_);

    // The join lives until it ends; the client keeps nothing of it afterwards.
    struct Slot {
        std::mutex mutex;
        std::optional<platform::rx::CompositeDisposable::Key> key;
        bool ended = false;
    };
    // The join may end inside subscribe, before joins_.add has returned a key. The slot records
    // both the key and the end under its own mutex, so whichever of forget and the code below runs
    // second erases the entry.
    auto slot = std::make_shared<Slot>();
    auto joins = joins_;
    // forget captures the slot and `joins`, not the client.
    auto forget = [slot, joins] {
        std::optional<platform::rx::CompositeDisposable::Key> key;
        {
            std::lock_guard lock(slot->mutex);
            slot->ended = true;
            key = slot->key;
        }
        if (key) joins.erase(*key);
    };
    // Only the join's end matters: both an error and completion call forget; elements are ignored.
    auto subscription = conference->join(constraints, ConferenceConfiguration::create())
                            .subscribe({}, [forget](platform::rx::Error) { forget(); }, [forget] { forget(); });
    const auto key = joins_.add(subscription);
    bool ended = false;
    {
        std::lock_guard lock(slot->mutex);
        slot->key = key;
        ended = slot->ended;
    }
    // The join ended before its key was stored, so forget found no key to erase; it is erased here
    // instead.
    if (ended) joins_.erase(key);
}

NimboClient::~NimboClient() { joins_.dispose(); }

// --- Session

Observable<Unit> NimboClient::connect(const std::string& as, const std::string& token) {
    std::weak_ptr<NimboClient> weakSelf = weak_from_this();
    // A login that ends without a session becomes clientNotReady. The session is stored only if
    // the client still exists when the reply arrives.
    return failIfEmpty(zimClient_->login(as, token).map([weakSelf](const ZimKit::Session& session) {
        if (auto self = weakSelf.lock()) self->storeSession(session);
        return Unit{};
    }));
}

Observable<Unit> NimboClient::logout() { return zimClient_->logout(); }

Observable<Unit> NimboClient::resume() {
    std::weak_ptr<NimboClient> weakSelf = weak_from_this();
    // Not wrapped in failIfEmpty, unlike connect: a resume with nothing to resume completes
    // without an element and without an error.
    return zimClient_->resume().map([weakSelf](const ZimKit::Session& session) {
        if (auto self = weakSelf.lock()) self->storeSession(session);
        return Unit{};
    });
}

// --- Conferences

std::shared_ptr<Conference> NimboClient::buildConference(const ZimKit::Room& room, const std::optional<ZimKit::Invitation>& invitation) {
    // Each conference gets a fresh event handler and media-stream handler. The socket maker
    // receives the room's server URL and that handler.
    auto nimbo = std::make_shared<NimboEventHandler>("id", NBLog::sharedInstance());
    auto mediaStream = std::make_shared<MediaStreamEventHandler>();
    auto socket = socketMaker_ ? socketMaker_(room.server, nimbo) : nullptr;
    // No maker, or a URL the maker refuses, means no conference; no service is built.
    if (!socket) return nullptr;
    NBLog::sharedInstance().debug([&] { return "Creating room to: " + room.server; });
    auto media = std::make_shared<NBMediaService>(socket);
    auto feed = std::make_shared<NBFeedService>();
    // The media and login services share the conference's socket; the feed service takes none.
    auto login = std::make_shared<NBLoginService>(socket);
    NimboRoom::EventHandlers handlers{nimbo, mediaStream};
    NimboRoom::Services services{media, login, feed};
    // A conference for a received invitation keeps that invitation; a room this client created has
    // none.
    if (invitation) return Conference::create(*invitation, room, zimClient_, socket, handlers, services);
    return Conference::create(room, zimClient_, socket, handlers, services);
}

Observable<std::shared_ptr<Conference>> NimboClient::createConference(bool recording) {
    std::weak_ptr<NimboClient> weakSelf = weak_from_this();
    // A destroyed client, or a room whose server yields no conference, fails the stream with
    // invalidUrl for room.server.
    return failIfEmpty(zimClient_->roomService()->create(recording).map([weakSelf](const ZimKit::Room& room) {
        auto self = weakSelf.lock();
        auto conference = self ? self->buildConference(room, std::nullopt) : nullptr;
        if (!conference) throw ApiClientError::invalidUrl(room.server);
        return conference;
    }));
}

Observable<ZimKit::InvitationResponse> NimboClient::requestInvitation(const std::string& with, const std::string& to,
                                                                      const MediaMap& using_) {
    const auto current = session();
    // The session's username is the sender of the request, so no request is made before a login.
    if (!current) return Observable<ZimKit::InvitationResponse>::error(ApiClientError::clientNotReady());
    auto request = zimClient_->invitationRequestService()->request(with, current->username, to, using_);
    std::weak_ptr<NimboClient> weakSelf = weak_from_this();
    return failIfEmpty(request
                           .doOnSubscribe([weakSelf, with, to] {
                               if (auto self = weakSelf.lock()) {
                                   std::lock_guard lock(self->mutex_);
                                   self->sentInvitationRequests_[with] = to;
                               }
                           })
                           .doOnError([weakSelf, with](const platform::rx::Error& error) {
                               // A refused request will not be answered; a timed-out one still may be.
                               const auto* apiError = platform::errorAs<ApiClientError>(error);
                               // The record is kept when the error is not an ApiClientError or is
                               // a timeout. With a timeout, a late reply can still be joined.
                               if (!apiError || apiError->kind() == ApiClientError::Case::timeout) return;
                               if (auto self = weakSelf.lock()) {
                                   std::lock_guard lock(self->mutex_);
                                   self->sentInvitationRequests_.erase(with);
                               }
                           }));
}

void NimboClient::cancelInvitationRequest(const std::string& with) {
    const auto current = session();
    // Without a session nothing is erased and no cancel is sent.
    if (!current) return;
    {
        std::lock_guard lock(mutex_);
        sentInvitationRequests_.erase(with);
    }
    zimClient_->invitationRequestService()->cancel(with, current->username);
}

void NimboClient::decline(const ZimKit::InvitationRequest& invitationRequest) {
    zimClient_->invitationRequestService()->decline(invitationRequest.invitationID, invitationRequest.fromUser, declineCode);
}

Observable<std::shared_ptr<Conference>> NimboClient::answer(const ZimKit::InvitationRequest& invitationRequest) {
    // The accept is sent at once, even if the returned stream is never subscribed. The conference
    // comes from a newly created room without recording.
    zimClient_->invitationRequestService()->accept(invitationRequest.invitationID, invitationRequest.fromUser);
    return createConference(false);
}

}  // namespace NimboKit
