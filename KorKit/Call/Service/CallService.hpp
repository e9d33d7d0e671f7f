#pragma once

#include <map>
#include <string>

#include "KorKit/Call/Model/Call.hpp"
#include "KorKit/Service.hpp"
#include "platform/json/Json.hpp"
#include "platform/rx/Observable.hpp"

namespace KorKit {

// One-to-one call records on the application server. Every stream is cold: subscribing sends
// the request.
//
// Threads: every operation may be called from any thread. Each stream delivers on the thread its
// implementation names (the application-server one: the scheduler of the socket it was built on).
class CallService : public Service {
public:
    // The record the server creates for a call from `from` to `to`.
    virtual platform::rx::Observable<Call> createCall(const std::string& from, const std::string& to,
                                                      const std::map<std::string, std::string>& context) = 0;
    // The record after changing the state of the call with id `call`.
    virtual platform::rx::Observable<Call> update(const std::string& call, CallState state,
                                                  const std::map<std::string, platform::json::Json>& context) = 0;
};

}  // namespace KorKit
