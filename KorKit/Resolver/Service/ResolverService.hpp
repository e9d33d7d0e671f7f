#pragma once

#include <string>
#include <vector>

#include "KorKit/Resolver/Model/AddressResolved.hpp"
#include "KorKit/Service.hpp"
#include "platform/rx/Observable.hpp"

namespace KorKit {

// Resolves user references into address records. Every stream is cold: subscribing sends the
// request.
//
// Threads: every operation may be called from any thread. Each stream delivers on the thread its
// implementation names (the application-server one: the scheduler of the socket it was built on).
class ResolverService : public Service {
public:
    // The records for one reference (any of a user's names).
    virtual platform::rx::Observable<std::vector<AddressResolved>> addressResolved(const std::string& address) = 0;
    // Every record the server hands out without a reference.
    virtual platform::rx::Observable<std::vector<AddressResolved>> addressesResolved() = 0;
};

}  // namespace KorKit
