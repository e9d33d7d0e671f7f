#pragma once

#include <memory>

#include "KorKit/User/User.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

// Which factory to ask the media stack for.
enum class PackageType { call, callControl, incomingCall, contact, conference, invitation };

// A factory of one of the media stack's services; each kind refines it.
class Package {
public:
    virtual ~Package() = default;
};

// The media side behind the application server, held by the entry object and the sign-in: it is
// registered for the signed-in user and then hands out the packages the services are built from.
// Threads: every member may be called from any thread; implementations guard their registration.
// The streams are cold and deliver on the signalling client's reply thread, or at once on the
// subscribing thread for a failure found before any request; never moved to the main thread. A
// Package is a plain value, safe on any thread.
class Stack {
public:
    virtual ~Stack() = default;

    // The factory of `type` on the current registration; none before the first registration or
    // for a kind the stack does not serve. Never fails.
    virtual std::shared_ptr<Package> package(PackageType type) const = 0;
    virtual platform::rx::Observable<platform::Unit> logout() = 0;
    virtual platform::rx::Observable<platform::Unit> resume() = 0;
    // Registers `user` (signed in to the application server) with the media side.
    virtual platform::rx::Observable<platform::Unit> registerFor(const KorKit::User& user) = 0;
};

}  // namespace VelmoKit
