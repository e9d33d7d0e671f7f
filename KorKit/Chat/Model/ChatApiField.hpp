#pragma once

namespace KorKit {

// The keys and query names of chat requests.
namespace ChatApiField {
inline constexpr const char* action = "action";
inline constexpr const char* text = "text";
inline constexpr const char* chatID = "id";
inline constexpr const char* name = "name";
inline constexpr const char* type = "type";
inline constexpr const char* participants = "participants";
}  // namespace ChatApiField

}  // namespace KorKit
