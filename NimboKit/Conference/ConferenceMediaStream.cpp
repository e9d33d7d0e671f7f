/*
 * Builds the log text of a conference stream and of its add or remove event; an absent feed prints
 * as "nil", and the event text wraps the stream's text.
 */
#include "NimboKit/Conference/ConferenceMediaStream.hpp"

namespace NimboKit {

std::string ConferenceMediaStream::description() const {
    return "ConferenceMediaStream(id: " + id + ", feed: " + feed.value_or("nil") + ", local: " + (local ? "true" : "false") +
           ", constraint: " + toString(constraint) + ")";
}

std::string MediaStreamEvent::description() const {
    return std::string(kind_ == Case::newStream ? "newStream(" : "removeStream(") + stream_.description() + ")";
}

}  // namespace NimboKit
