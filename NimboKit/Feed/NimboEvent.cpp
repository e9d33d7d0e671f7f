/*
 * Builds tagged NimboEvent values through one factory per case, and renders them as text. Each
 * factory sets only its own fields, so the rest keep their defaults.
 */
#include "NimboKit/Feed/NimboEvent.hpp"

namespace NimboKit {

NimboEvent NimboEvent::feed(Action action, std::string feed, std::string medium) {
    NimboEvent event;
    event.kind_ = Case::feed;
    event.action_ = action;
    event.feed_ = std::move(feed);
    event.medium_ = std::move(medium);
    return event;
}

NimboEvent NimboEvent::webrtc(std::string status, std::string feed, std::string medium) {
    NimboEvent event;
    event.kind_ = Case::webrtc;
    event.status_ = std::move(status);
    event.feed_ = std::move(feed);
    event.medium_ = std::move(medium);
    return event;
}

NimboEvent NimboEvent::destroyed() {
    NimboEvent event;
    event.kind_ = Case::destroyed;
    return event;
}

// A default-constructed event is already the unknown case, with empty strings.
NimboEvent NimboEvent::unknown() { return NimboEvent(); }

std::string NimboEvent::description() const {
    switch (kind_) {
        // Example: feed(gone, "7", "sfuaudio") prints as feed(gone, 7, sfuaudio).
        case Case::feed: return std::string("feed(") + toString(action_) + ", " + feed_ + ", " + medium_ + ")";
        case Case::webrtc: return "webrtc(" + status_ + ", " + feed_ + ", " + medium_ + ")";
        case Case::destroyed: return "destroyed";
        case Case::unknown: break;
    }
    return "unknown";
}

// Any value other than new_ prints as gone.
const char* toString(NimboEvent::Action action) { return action == NimboEvent::Action::new_ ? "new" : "gone"; }

std::optional<NimboEvent::Action> nimboEventActionFromString(std::string_view rawValue) {
    if (rawValue == "new") return NimboEvent::Action::new_;
    if (rawValue == "gone") return NimboEvent::Action::gone;
    return std::nullopt;
}

}  // namespace NimboKit
