#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "NimboKit/Client/NimboClient.hpp"
#include "VelmoKit/Stack/Stack.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Subjects.hpp"

namespace VelmoKit {

// The media stack over the gateway: registering the signed-in user builds a signalling client on
// the user's gateway credential and a media client on it, and logs in; the packages are then made
// on that media client. Each registration replaces the media client; the one it replaces is
// logged out first, so that its signalling socket does not stay open behind the new one.
//
// The client state shows the signalling side's outages as it shows the application server's,
// each on its own: when the connection of the current media client's signalling session drops
// while the state is connected, the state becomes disconnected; once the signalling client has
// logged in again on the connection that came back and the application server is not out either,
// resume, and the application-server client then makes it connected. A signalling outage that
// begins while the application server is out keeps the state disconnected after the server is
// back, until the signalling session is restored too. A login again refused for good is logged at
// error level and leaves the state disconnected until the next sign-in or resume.
//
// Threads: every operation may be called from any thread. The media client slot has a lock of
// its own, never held while calling the client. Streams deliver on the signalling client's reply
// thread; a failure found before any request (no credential, unusable URL, not registered) is
// delivered at once on the subscribing thread.
class NimboStack : public Stack, public std::enable_shared_from_this<NimboStack> {
public:
    // Makes the media client for a signalling server address; none when the address cannot be used.
    using ClientMaker = std::function<std::shared_ptr<NimboKit::GatewayClient>(const std::string& gatewayURL)>;

    // `selfSigned`: whether the media sockets accept a self-signed server certificate.
    static std::shared_ptr<NimboStack> create(bool selfSigned = false);
    static std::shared_ptr<NimboStack> create(ClientMaker clientMaker);
    ~NimboStack() override;

    // The media client of the latest registration; none before the first.
    std::shared_ptr<NimboKit::GatewayClient> nimboClient() const;

    // The media clients of `userID`'s registrations: the current one when it is that user's, then
    // each one a later registration of that user makes. Never completes.
    platform::rx::Observable<std::shared_ptr<NimboKit::GatewayClient>> nimboClients(const std::string& userID) const;

    // For `conference` and `invitation` a package on the current media client (whose services
    // follow the media clients of later registrations of the same user); none otherwise, and
    // none before the first registration.
    std::shared_ptr<Package> package(PackageType type) const override;
    // The media client's logout; fails at once with clientNotReady before the first registration.
    platform::rx::Observable<platform::Unit> logout() override;
    // The media client's resume; fails at once with clientNotReady before the first registration.
    platform::rx::Observable<platform::Unit> resume() override;
    // Decodes the user's gateway credential and builds the media client at the call; the login
    // is sent on subscription. Fails with couldNotDecodeJSON for a user without (complete)
    // gateway credential and with invalidUrl for an unusable server address; then the media
    // client of an earlier registration stays.
    platform::rx::Observable<platform::Unit> registerFor(const KorKit::User& user) override;

private:
    // Whose media client is current.
    struct Registration {
        std::string userID;
        std::shared_ptr<NimboKit::GatewayClient> client;
    };

    explicit NimboStack(ClientMaker clientMaker) : clientMaker_(std::move(clientMaker)) {}
    Registration registration() const;
    // Follows the signalling session of `client` (the new current one) into the client state.
    void followSignalling(const std::shared_ptr<NimboKit::GatewayClient>& client);
    void signallingSession(ZimKit::ZimClient::SessionEvent event);

    const ClientMaker clientMaker_;
    mutable std::mutex mutex_;
    std::shared_ptr<NimboKit::GatewayClient> nimboClient_;
    std::string userID_;
    // Every registration, in the order they replaced each other.
    platform::rx::BehaviorRelay<Registration> registrations_{Registration{}};
    // Logouts of replaced media clients; each keeps its client until it ends.
    platform::rx::DisposeBag replacedClients_;
    platform::rx::SerialDisposable signalling_;
};

}  // namespace VelmoKit
