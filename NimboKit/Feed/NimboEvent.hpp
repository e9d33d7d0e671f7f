#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace NimboKit {

// One event the media server pushed on its own: a feed that appeared or went away, a WebRTC
// status (declared, never built), the room's destruction, or anything else. A plain value.
// Threads: no callbacks or streams; immutable once built, so safe to copy and read on any thread.
class NimboEvent {
public:
    enum class Case { feed, webrtc, destroyed, unknown };
    enum class Action { new_, gone };

    static NimboEvent feed(Action action, std::string feed, std::string medium);
    static NimboEvent webrtc(std::string status, std::string feed, std::string medium);
    static NimboEvent destroyed();
    static NimboEvent unknown();

    Case kind() const { return kind_; }
    // Meaningful for `feed` only.
    Action action() const { return action_; }
    // Meaningful for `webrtc` only.
    const std::string& status() const { return status_; }
    // The feed id and medium name of `feed` and `webrtc`; empty otherwise.
    const std::string& feedID() const { return feed_; }
    const std::string& medium() const { return medium_; }

    // "feed(new, 7, sfuvideo)", "destroyed", ...
    std::string description() const;

    friend bool operator==(const NimboEvent&, const NimboEvent&) = default;

private:
    Case kind_ = Case::unknown;
    Action action_ = Action::new_;
    std::string status_;
    std::string feed_;
    std::string medium_;
};

// "new" or "gone".
const char* toString(NimboEvent::Action action);
// Exactly "new" or "gone" (case-sensitive); nothing for any other text.
std::optional<NimboEvent::Action> nimboEventActionFromString(std::string_view rawValue);

}  // namespace NimboKit
