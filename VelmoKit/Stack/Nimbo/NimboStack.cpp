#include "VelmoKit/Stack/Nimbo/NimboStack.hpp"

#include "KorKit/Client/States.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Conference/Nimbo/NimboConferencePackage.hpp"
#include "VelmoKit/Invitation/Nimbo/NimboInvitationPackage.hpp"
#include "VelmoKit/Stack/Nimbo/NimboCredential.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "ZimKit/ZimClient.hpp"

namespace VelmoKit {

using platform::Unit;
using platform::rx::Observable;
using PipeKit::ApiClientError;

std::shared_ptr<NimboStack> NimboStack::create(bool selfSigned) {
    return create([selfSigned](const std::string& gatewayURL) -> std::shared_ptr<NimboKit::GatewayClient> {
        auto signaling = ZimKit::ZimClient::create(gatewayURL);
        if (!signaling) return nullptr;
        return NimboKit::NimboClient::create(std::move(signaling), selfSigned);
    });
}

std::shared_ptr<NimboStack> NimboStack::create(ClientMaker clientMaker) {
    return std::shared_ptr<NimboStack>(new NimboStack(std::move(clientMaker)));
}

NimboStack::~NimboStack() { signalling_.dispose(); }

void NimboStack::followSignalling(const std::shared_ptr<NimboKit::GatewayClient>& client) {
    // An outage of a replaced client is not this one's to end, nor to keep.
    KorKit::States::sharedInstance().forgetLinkOutage(KorKit::States::Link::signalling);
    std::weak_ptr<NimboStack> weakSelf = weak_from_this();
    signalling_.set(client->events().session.subscribe([weakSelf](ZimKit::ZimClient::SessionEvent event) {
        if (const auto self = weakSelf.lock()) self->signallingSession(event);
    }));
}

void NimboStack::signallingSession(ZimKit::ZimClient::SessionEvent event) {
    using State = KorKit::States::State;
    using Link = KorKit::States::Link;
    using Event = ZimKit::ZimClient::SessionEvent;
    auto& states = KorKit::States::sharedInstance();
    switch (event) {
        case Event::dropped: {
            VelmoLog::sharedInstance().error(
                [] { return std::string("Signalling connection lost: the user cannot be invited until it is back"); });
            // A suspension or resumption under way owns the state, and a state that is already
            // not connected shows the outage as it is. The outage is kept either way, so that the
            // application server coming back does not end it.
            const auto state = states.currentState();
            states.linkLost(Link::signalling, state == State::connected || state == State::resume);
            return;
        }
        case Event::restored:
            VelmoLog::sharedInstance().info([] { return std::string("Signalling session restored"); });
            // Ends only a disconnection that outages made, once the application server is back too.
            states.linkRestored(Link::signalling);
            return;
        case Event::refused:
            VelmoLog::sharedInstance().error([] {
                return std::string("Signalling login refused: the user cannot be invited until the next sign-in or resume");
            });
            return;
    }
}

std::shared_ptr<NimboKit::GatewayClient> NimboStack::nimboClient() const {
    std::lock_guard lock(mutex_);
    return nimboClient_;
}

NimboStack::Registration NimboStack::registration() const {
    std::lock_guard lock(mutex_);
    return {userID_, nimboClient_};
}

Observable<std::shared_ptr<NimboKit::GatewayClient>> NimboStack::nimboClients(const std::string& userID) const {
    return registrations_.asObservable()
        .filter([userID](const Registration& registration) { return registration.client && registration.userID == userID; })
        .map([](const Registration& registration) { return registration.client; });
}

std::shared_ptr<Package> NimboStack::package(PackageType type) const {
    const auto current = registration();
    if (!current.client) return nullptr;
    switch (type) {
        case PackageType::invitation:
            return std::make_shared<NimboInvitationPackage>(current.client, nimboClients(current.userID));
        case PackageType::conference:
            return std::make_shared<NimboConferencePackage>(current.client, nimboClients(current.userID));
        case PackageType::call:
        case PackageType::callControl:
        case PackageType::incomingCall:
        case PackageType::contact:
            return nullptr;
    }
    return nullptr;
}

Observable<Unit> NimboStack::logout() {
    const auto client = nimboClient();
    if (!client) return Observable<Unit>::error(ApiClientError::clientNotReady());
    return client->logout();
}

Observable<Unit> NimboStack::resume() {
    const auto client = nimboClient();
    if (!client) return Observable<Unit>::error(ApiClientError::clientNotReady());
    return client->resume();
}

Observable<Unit> NimboStack::registerFor(const KorKit::User& user) {
    if (!user.credential) {
        return Observable<Unit>::error(ApiClientError::couldNotDecodeJSON("Could not decode Session: nil"));
    }
    NimboCredentialDecoder decoder;
    const auto credential = user.credential->decodeGatewayCredential(decoder);
    if (!credential) {
        // Names the missing keys only: the map's values are the user's secrets.
        return Observable<Unit>::error(
            ApiClientError::couldNotDecodeJSON("Could not decode gateway credential: \"username\" and \"authserver\" are required"));
    }
    auto client = clientMaker_ ? clientMaker_(credential->gatewayURL) : nullptr;
    if (!client) {
        VelmoLog::sharedInstance().error([&] { return "Invalid URL: " + credential->gatewayURL; });
        return Observable<Unit>::error(ApiClientError::invalidUrl(credential->gatewayURL));
    }
    std::shared_ptr<NimboKit::GatewayClient> replaced;
    const auto userID = user.session.userDetail.userId;
    {
        std::lock_guard lock(mutex_);
        replaced = std::exchange(nimboClient_, client);
        userID_ = userID;
    }
    registrations_.accept(Registration{userID, client});
    followSignalling(client);
    if (replaced) {
        // The replaced client still holds a signalling socket (and possibly a login): log it out
        // rather than leave it open. Its outcome concerns nobody; the subscription keeps the
        // client alive until the logout ends.
        replaced->logout().subscribe([replaced](Unit) {}, [replaced](platform::rx::Error) {}).disposed(replacedClients_);
    }
    VelmoLog::sharedInstance().debug([&] { return "Connecting Nimbo client for user: " + credential->gatewayUsername; });
    return client->connect(credential->gatewayUsername, user.session.token);
}

}  // namespace VelmoKit
