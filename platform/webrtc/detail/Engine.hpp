#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.hpp"
#include "platform/webrtc/EngineFaults.hpp"
#include "platform/webrtc/Sdp.hpp"

namespace platform::webrtc::detail {

// What a factory shares with its peer connections: the engine thread, the codec set and the
// faults a test asked for.
struct Engine {
    dispatch::QueuePtr queue;
    bool h264HighProfile = false;

    std::mutex mutex;
    EngineFaults faults;

    EngineFaults currentFaults() {
        std::lock_guard lock(mutex);
        return faults;
    }
};

// The codecs the engine offers for "audio" or "video", in order of preference.
std::vector<SdpCodec> supportedCodecs(const std::string& media, bool h264HighProfile);

// The codecs of `offered` (in the offer's order, with its payload types) that the engine supports.
std::vector<SdpCodec> matchCodecs(const std::vector<SdpCodec>& offered, const std::vector<SdpCodec>& supported);

}  // namespace platform::webrtc::detail
