#pragma once

#include <string>
#include <vector>

#include "ZimKit/Room.hpp"
#include "ZimKit/Service.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"

namespace ZimKit {

// Lists, creates, changes and leaves rooms on the signalling server. Every operation returns a
// cold stream that delivers one value and completes, or fails with ApiClientError.
//
// Threads: every operation may be called from any thread. A stream delivers on the thread its
// implementation names (the signalling one: the scheduler of the socket it was sent on).
class RoomService : public Service {
public:
    virtual platform::rx::Observable<std::vector<Room>> rooms() = 0;
    virtual platform::rx::Observable<Room> create(bool recording) = 0;
    virtual platform::rx::Observable<Room> add(const std::vector<std::string>& participants, const std::string& to) = 0;
    virtual platform::rx::Observable<Room> remove(const std::vector<std::string>& participants,
                                                  const std::string& from) = 0;
    virtual platform::rx::Observable<Room> startRecording(const std::string& room) = 0;
    virtual platform::rx::Observable<Room> stopRecording(const std::string& room) = 0;
    virtual platform::rx::Observable<platform::Unit> leave(const std::string& room) = 0;
};

}  // namespace ZimKit
