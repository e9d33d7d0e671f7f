#include "platform/socketio/Packet.hpp"

#include <cctype>

#include "platform/json/Json.hpp"

namespace platform::socketio {
namespace {

// More attachments than this in one packet is no packet a server sends: refuse it rather than
// wait for frames that never come.
constexpr std::size_t kMaxAttachments = 10000;

bool isPlaceholder(const Json& value) {
    return value.is_object() && value.size() == 2 && value.contains("_placeholder") &&
           value["_placeholder"] == true && value.contains("num") && value["num"].is_number_integer();
}

// A placeholder naming an attachment again gets a copy of its bytes, and placeholders are a few
// bytes each: without a bound, a few hundred kilobytes naming one attachment over and over would
// take gigabytes. The copies may add up to what one WebSocket message may carry.
constexpr std::size_t kMaxCopiedBytes = 64 * 1024 * 1024;

struct Resolution {
    std::vector<Data>& frames;
    std::vector<const Json*> placed;
    std::size_t copied = 0;
};

// Attachments are moved into place; a placeholder named a second time gets a copy of the bytes.
bool resolve(Json& value, Resolution& resolution) {
    if (isPlaceholder(value)) {
        const auto num = value["num"].get<std::int64_t>();
        if (num < 0 || static_cast<std::size_t>(num) >= resolution.frames.size()) return false;
        const auto index = static_cast<std::size_t>(num);
        auto& placed = resolution.placed;
        auto& frames = resolution.frames;
        if (placed[index]) {
            const auto size = placed[index]->get_binary().size();
            if (size > kMaxCopiedBytes - resolution.copied) return false;
            resolution.copied += size;
            value = *placed[index];
        } else {
            value = Json::binary(std::move(frames[index]));
            placed[index] = &value;
        }
        return true;
    }
    if (value.is_array() || value.is_object()) {
        for (auto& member : value)
            if (!resolve(member, resolution)) return false;
    }
    return true;
}

void extract(Json& value, std::vector<Data>& binaries) {
    if (value.is_binary()) {
        Data bytes = std::move(static_cast<std::vector<std::uint8_t>&>(value.get_binary()));
        value = Json{{"_placeholder", true}, {"num", binaries.size()}};
        binaries.push_back(std::move(bytes));
        return;
    }
    if (value.is_array() || value.is_object()) {
        for (auto& member : value) extract(member, binaries);
    }
}

// The packet's type, then its namespace when it is not the main one. (Appended piece by piece:
// g++ 12 warns falsely on "literal" + std::string at -O2.)
std::string header(char type, const std::string& nsp, const std::string& attachments = {}) {
    std::string text(1, type);
    text += attachments;
    if (nsp != "/") {
        text += nsp;
        text += ',';
    }
    return text;
}

}  // namespace

std::optional<Packet> Packet::decode(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
    Packet packet;
    packet.type = static_cast<Type>(text[0] - '0');
    std::size_t pos = 1;

    if (packet.type == Type::binaryEvent || packet.type == Type::binaryAck) {
        const auto dash = text.find('-', pos);
        if (dash == std::string_view::npos || dash == pos || dash - pos > 5) return std::nullopt;
        std::size_t count = 0;
        for (std::size_t i = pos; i < dash; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
            count = count * 10 + static_cast<std::size_t>(text[i] - '0');
        }
        if (count > kMaxAttachments) return std::nullopt;
        packet.attachments = count;
        pos = dash + 1;
    }

    if (pos < text.size() && text[pos] == '/') {
        const auto comma = text.find(',', pos);
        const auto end = comma == std::string_view::npos ? text.size() : comma;
        packet.nsp = std::string(text.substr(pos, end - pos));
        pos = comma == std::string_view::npos ? text.size() : comma + 1;
    }

    std::size_t digits = 0;
    while (pos + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[pos + digits]))) ++digits;
    if (digits > 0) {
        if (digits > 15) return std::nullopt;
        packet.ackId = std::stoll(std::string(text.substr(pos, digits)));
        pos += digits;
    }

    const auto payload = text.substr(pos);
    if (!payload.empty()) {
        packet.data = json::parseOrDiscard(payload);
        if (packet.data.is_discarded()) return std::nullopt;
    }

    switch (packet.type) {
        case Type::event:
        case Type::binaryEvent:
            if (!packet.data.is_array() || packet.data.empty() || !packet.data[0].is_string()) return std::nullopt;
            break;
        case Type::ack:
        case Type::binaryAck:
            if (!packet.data.is_array()) return std::nullopt;
            break;
        case Type::connect:
            if (!packet.data.is_null() && !packet.data.is_object()) return std::nullopt;
            break;
        case Type::disconnect:
        case Type::connectError:
            break;
    }
    return packet;
}

bool Packet::resolveAttachments(std::vector<Data>& frames) {
    Resolution resolution{frames, std::vector<const Json*>(frames.size(), nullptr)};
    return resolve(data, resolution);
}

std::string Packet::eventName() const {
    return data.is_array() && !data.empty() && data[0].is_string() ? data[0].get<std::string>() : std::string();
}

std::vector<Json> Packet::eventItems() const {
    std::vector<Json> items;
    if (!data.is_array()) return items;
    items.reserve(data.size() > 0 ? data.size() - 1 : 0);
    for (std::size_t i = 1; i < data.size(); ++i) items.push_back(data[i]);
    return items;
}

std::vector<Json> Packet::takeEventItems() && {
    if (!data.is_array()) return {};
    // The array's own storage becomes the list of items: the name goes, nothing is allocated.
    auto& array = data.get_ref<Json::array_t&>();
    if (!array.empty()) array.erase(array.begin());
    return std::move(array);
}

std::string encodeConnect(const std::string& nsp, const std::optional<Json>& auth) {
    std::string text = header('0', nsp);
    if (auth && !auth->is_null()) text += auth->dump();
    return text;
}

std::string encodeDisconnect(const std::string& nsp) { return header('1', nsp); }

EncodedPacket encodeEvent(const std::string& nsp, const std::string& event, std::vector<Json>& items) {
    EncodedPacket encoded;
    for (auto& item : items) extract(item, encoded.binaries);
    encoded.text = encoded.binaries.empty() ? header('2', nsp)
                                            : header('5', nsp, std::to_string(encoded.binaries.size()) + '-');
    // The array is written straight after the header, item by item, rather than built as a JSON
    // array and dumped to a string of its own: an event is sent for every message, so the two
    // allocations and the copy that saves count. The slack leaves room for the Engine.IO type the
    // manager puts in front.
    encoded.text.reserve(encoded.text.size() + 64);
    nlohmann::detail::serializer<Json> serializer(nlohmann::detail::output_adapter<char>(encoded.text), ' ');
    encoded.text += '[';
    serializer.dump(Json(event), false, false, 0);
    for (const auto& item : items) {
        encoded.text += ',';
        serializer.dump(item, false, false, 0);
    }
    encoded.text += ']';
    return encoded;
}

}  // namespace platform::socketio
