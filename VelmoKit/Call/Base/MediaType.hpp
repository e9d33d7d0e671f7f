#pragma once

#include <optional>
#include <string_view>

namespace VelmoKit {

// A medium of a one-to-one call, with its text ("video", "audio"). Its hash (std::hash) is its
// position.
enum class MediaType { video, audio };

inline const char* rawValue(MediaType type) { return type == MediaType::video ? "video" : "audio"; }
// Exactly "video" or "audio"; none for any other text.
inline std::optional<MediaType> mediaTypeFromRawValue(std::string_view text) {
    if (text == "video") return MediaType::video;
    if (text == "audio") return MediaType::audio;
    return std::nullopt;
}

}  // namespace VelmoKit
