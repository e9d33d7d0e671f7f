#pragma once

#include <string>
#include <vector>

#include "KorKit/Presence/Model/Presence.hpp"
#include "KorKit/Service.hpp"
#include "platform/rx/Observable.hpp"

namespace KorKit {

// Presence on the application server. Every stream is cold: subscribing sends the request.
//
// Threads: every operation may be called from any thread. Each stream delivers on the thread its
// implementation names (the application-server one: the scheduler of the socket it was built on).
class PresenceService : public Service {
public:
    // Subscribes the user to one user's presence.
    virtual platform::rx::Observable<Presence> subscribe(const std::string& address) = 0;
    // Subscribes the user to the presence of each of these users.
    virtual platform::rx::Observable<std::vector<Presence>> subscribe(const std::vector<std::string>& addresses) = 0;
    virtual platform::rx::Observable<Presence> presence(const std::string& address) = 0;
    // The server's presence list; "withoutAvatar" carries the flag as given.
    virtual platform::rx::Observable<std::vector<Presence>> userPresences(bool avatar) = 0;
    // Publishes the user's own presence; delivers the server's answer.
    virtual platform::rx::Observable<Presence> update(const Presence& presence) = 0;
};

}  // namespace KorKit
