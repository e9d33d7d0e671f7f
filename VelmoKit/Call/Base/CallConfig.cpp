/*
 * Gives call configurations and media directions their readable text forms for logs.
 */
#include "VelmoKit/Call/Base/CallConfig.hpp"

namespace VelmoKit {

const char* toString(MediaDirection direction) {
    switch (direction) {
        case MediaDirection::none: return "none";
        case MediaDirection::sendOnly: return "sendOnly";
        case MediaDirection::receiveOnly: return "receiveOnly";
        case MediaDirection::all: return "all";
    }
    // Reached only for a value outside the enum's cases.
    return "none";
}

std::string CallConfig::description() const {
    // Starting from std::string lets the C-string case names be joined with +.
    return std::string("CallConfig: videoDirection: ") + toString(videoDirection) + " audioDirection: " +
           toString(audioDirection);
}

}  // namespace VelmoKit
