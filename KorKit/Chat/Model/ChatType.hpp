#pragma once

#include <optional>
#include <string_view>

namespace KorKit {

// The kind of chat asked for at creation.
enum class ChatType { group };

inline std::string_view rawValue(ChatType type) {
    switch (type) {
        case ChatType::group: return "group-chat";
    }
    return "";
}

// Exact, case-sensitive match of the raw value.
inline std::optional<ChatType> chatTypeFromRawValue(std::string_view text) {
    if (text == "group-chat") return ChatType::group;
    return std::nullopt;
}

}  // namespace KorKit
