#pragma once

#include <memory>

#include "KorKit/ConferenceLog/Event/ConferenceLogEventHandler.hpp"
#include "KorKit/ConferenceLog/Service/ConferenceLogService.hpp"
#include "VelmoKit/Stack/Stack.hpp"

namespace VelmoKit {

class Conferences;
class UserResolver;

// What the conference service reads the conference log with; either may be missing (the
// session refused the service), and the conference service then reports it when asked.
struct ConferenceLog {
    std::shared_ptr<KorKit::ConferenceLogService> service;
    std::shared_ptr<KorKit::ConferenceLogEventHandler> events;
};

// The media stack's factory of the conference service.
// Threads: safe to call from any thread; what the service delivers, and where, is said on
// Conferences.
class ConferencePackage : public Package {
public:
    // A new service on the package's media client.
    virtual std::shared_ptr<Conferences> conferences(const std::shared_ptr<UserResolver>& userResolver,
                                                     const ConferenceLog& conferenceLog) const = 0;
};

}  // namespace VelmoKit
