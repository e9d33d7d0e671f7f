/*
 * Maps each room operation to a request with a fresh UUID and the operation's fields under
 * "payload", then sends it through detail::send. Most replies are decoded into a Room, rooms
 * decodes an array, and leave discards the reply. The UUID is made when the method is called, as
 * an argument, not when the stream is subscribed.
 */
#include "ZimKit/ZimRoomService.hpp"

#include "PipeKit/Decodable.hpp"
#include "ZimKit/Decoding.hpp"
#include "ZimKit/RequestSending.hpp"
#include "platform/core/Random.hpp"

namespace ZimKit {

using platform::rx::Observable;
using Json = nlohmann::json;

namespace {

// A nullopt payload leaves the body {}, so the request carries no "payload" key; rooms relies on
// this.
std::shared_ptr<const ZimRequest> makeRequest(const char* action, std::optional<Json> payload) {
    Json body = Json::object();
    if (payload) body[ZimRequest::ApiField::payload] = std::move(*payload);
    return std::make_shared<const ZimRequest>(platform::uuidString(), action, std::move(body));
}

}  // namespace

Observable<Room> ZimRoomService::roomRequest(const char* action, Json payload) {
    return detail::send(socketClient_, makeRequest(action, std::move(payload)))
        .map([](const PipeKit::Resource& resource) { return decodeRecord<Room>(resource.data); });
}

// The reply data is decoded as an array of rooms.
Observable<std::vector<Room>> ZimRoomService::rooms() {
    return detail::send(socketClient_, makeRequest(Action::getRooms, std::nullopt))
        .map([](const PipeKit::Resource& resource) { return PipeKit::fromArray<std::vector<Room>>(resource.data); });
}

Observable<Room> ZimRoomService::create(bool recording) {
    // create sends only {"record": recording}; the server assigns the room.
    return roomRequest(Action::createRoom, Json{{ApiField::record, recording}});
}

Observable<Room> ZimRoomService::add(const std::vector<std::string>& participants, const std::string& to) {
    // Wire shape, for example: {"room": to, "participants": {"add": ["a", "b"]}}, under the
    // "update" action.
    return roomRequest(Action::updateRoom,
                       Json{{ApiField::roomID, to}, {ApiField::participants, Json{{ApiField::add, participants}}}});
}

Observable<Room> ZimRoomService::remove(const std::vector<std::string>& participants, const std::string& from) {
    return roomRequest(Action::updateRoom,
                       Json{{ApiField::roomID, from}, {ApiField::participants, Json{{ApiField::remove, participants}}}});
}

Observable<Room> ZimRoomService::startRecording(const std::string& room) {
    // Recording is toggled with the same "update" action, carrying only "record" true or false.
    return roomRequest(Action::updateRoom, Json{{ApiField::roomID, room}, {ApiField::record, true}});
}

Observable<Room> ZimRoomService::stopRecording(const std::string& room) {
    return roomRequest(Action::updateRoom, Json{{ApiField::roomID, room}, {ApiField::record, false}});
}

Observable<platform::Unit> ZimRoomService::leave(const std::string& room) {
    // The reply's content is ignored, so any successful reply becomes one Unit value.
    return detail::send(socketClient_, makeRequest(Action::leaveRoom, Json{{ApiField::roomID, room}}))
        .map([](const PipeKit::Resource&) { return platform::Unit{}; });
}

}  // namespace ZimKit
