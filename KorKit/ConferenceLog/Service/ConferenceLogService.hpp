#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KorKit/ConferenceLog/Model/ConferenceEntry.hpp"
#include "KorKit/Service.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"

namespace KorKit {

// The user's conference log on the application server. The stream is cold: subscribing sends
// the request.
//
// Threads: every operation may be called from any thread. Each stream delivers on the thread its
// implementation names (the application-server one: the scheduler of the socket it was built on).
class ConferenceLogService : public Service {
public:
    // At most `limit` entries created since `since` (all when absent), in reply order.
    virtual platform::rx::Observable<std::vector<ConferenceEntry>> conferencesEntries(std::optional<platform::Date> since,
                                                                                      std::int64_t limit) = 0;
};

}  // namespace KorKit
