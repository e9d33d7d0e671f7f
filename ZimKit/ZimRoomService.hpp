#pragma once

#include "ZimKit/RoomService.hpp"
#include "ZimKit/SocketClientHolder.hpp"

namespace ZimKit {

// The room service over the client's shared socket holder. Each request gets a new UUID when the
// operation is called and goes out on the socket the holder holds at that moment.
//
// Threads: every operation may be called from any thread: the service keeps only the shared socket
// holder, whose calls are safe from any thread. A request's stream delivers the reply, or the
// request's time-out, on the scheduler of the socket it was sent on (by default a concurrent
// utility queue); no socket fails it on the subscribing thread.
class ZimRoomService : public RoomService {
public:
    struct Action {
        static constexpr const char* createRoom = "createRoom";
        static constexpr const char* getRooms = "getRooms";
        static constexpr const char* updateRoom = "update";
        static constexpr const char* leaveRoom = "leaveRoom";
    };
    struct ApiField {
        static constexpr const char* roomID = "room";
        static constexpr const char* record = "record";
        static constexpr const char* participants = "participants";
        static constexpr const char* remove = "remove";
        static constexpr const char* add = "add";
    };

    explicit ZimRoomService(SocketClientHolder socketClient) : socketClient_(std::move(socketClient)) {}

    platform::rx::Observable<std::vector<Room>> rooms() override;
    platform::rx::Observable<Room> create(bool recording = false) override;
    platform::rx::Observable<Room> add(const std::vector<std::string>& participants, const std::string& to) override;
    platform::rx::Observable<Room> remove(const std::vector<std::string>& participants,
                                          const std::string& from) override;
    platform::rx::Observable<Room> startRecording(const std::string& room) override;
    platform::rx::Observable<Room> stopRecording(const std::string& room) override;
    // Completes with one value for any reply without an error, whatever its payload.
    platform::rx::Observable<platform::Unit> leave(const std::string& room) override;

private:
    platform::rx::Observable<Room> roomRequest(const char* action, nlohmann::json payload);

    SocketClientHolder socketClient_;
};

}  // namespace ZimKit
