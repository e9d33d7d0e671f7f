#pragma once

#include <string>

namespace VelmoKit {

// Which way one medium of a one-to-one call is to flow. Its hash (std::hash) is its position.
enum class MediaDirection { none, sendOnly, receiveOnly, all };

// The case name: "none", "sendOnly", "receiveOnly", "all".
const char* toString(MediaDirection direction);

// The one-to-one call to place. A plain value: safe to copy and read from any thread.
struct CallConfig {
    std::string callee;  // empty by default
    MediaDirection videoDirection = MediaDirection::none;
    MediaDirection audioDirection = MediaDirection::none;

    CallConfig(MediaDirection videoDirection, MediaDirection audioDirection)
        : videoDirection(videoDirection), audioDirection(audioDirection) {}
    CallConfig(std::string callee, MediaDirection videoDirection, MediaDirection audioDirection)
        : callee(std::move(callee)), videoDirection(videoDirection), audioDirection(audioDirection) {}

    // "CallConfig: videoDirection: all audioDirection: sendOnly"; the callee is left out.
    std::string description() const;

    friend bool operator==(const CallConfig&, const CallConfig&) = default;
};

}  // namespace VelmoKit
