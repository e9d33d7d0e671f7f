/*
 * Lists the codecs the engine offers for audio or video and intersects an offer's codecs with
 * them. An offered codec is kept, in the offer's order and with its payload type, when a supported
 * one has the same name (ignoring case), clock rate and channel count. For H.264 the profile must
 * also match.
 */
#include "platform/webrtc/detail/Engine.hpp"

#include <algorithm>
#include <cctype>

namespace platform::webrtc::detail {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The profile part ("42", "64", ...) of an H.264 profile-level-id parameter.
std::string h264Profile(const SdpCodec& codec) {
    // With no parameters, or no profile-level-id among them, the profile counts as "42".
    if (!codec.parameters) return "42";
    const auto& p = *codec.parameters;
    const auto at = p.find("profile-level-id=");
    if (at == std::string::npos) return "42";
    // 17 is the length of "profile-level-id=". The next two characters, lowercased, are the
    // profile: "profile-level-id=640C1F" gives "64".
    return lower(p.substr(at + 17, 2));
}

}  // namespace

std::vector<SdpCodec> supportedCodecs(const std::string& media, bool h264HighProfile) {
    if (media == "audio")
        return {{111, "opus", 48000, 2, "minptime=10;useinbandfec=1"},
                {0, "PCMU", 8000, std::nullopt, std::nullopt},
                {8, "PCMA", 8000, std::nullopt, std::nullopt}};
    if (media == "video") {
        std::vector<SdpCodec> codecs{{96, "VP8", 90000, std::nullopt, std::nullopt},
                                     {98, "VP9", 90000, std::nullopt, std::nullopt}};
        // High profile, when enabled, comes before the baseline entry, so it is preferred.
        if (h264HighProfile)
            codecs.push_back({100, "H264", 90000, std::nullopt,
                              "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f"});
        codecs.push_back({102, "H264", 90000, std::nullopt,
                          "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"});
        return codecs;
    }
    // Any media other than "audio" or "video" gets no codecs, so nothing of it can match.
    return {};
}

std::vector<SdpCodec> matchCodecs(const std::vector<SdpCodec>& offered, const std::vector<SdpCodec>& supported) {
    std::vector<SdpCodec> out;
    for (const auto& o : offered) {
        for (const auto& s : supported) {
            if (lower(o.name) != lower(s.name) || o.clockRate != s.clockRate) continue;
            // An absent channel count counts as 1, so PCMU offered without a count still matches.
            if (o.channels.value_or(1) != s.channels.value_or(1)) continue;
            // An offered 640c1f H.264 finds a match only when high profile was enabled; 42e01f
            // matches the 102 entry.
            if (lower(o.name) == "h264" && h264Profile(o) != h264Profile(s)) continue;
            out.push_back(o);
            // Stopping at the first match adds each offered codec at most once.
            break;
        }
    }
    return out;
}

}  // namespace platform::webrtc::detail
