#pragma once

#include <string>

#include "platform/core/Error.hpp"

namespace NimboKit {

// What a conference operation reports when it lacks the joined conference it acts on: a preview
// without an invitation, an update before the media room exists, a join or preview whose
// conference was released or left meanwhile. The kit layer's own error for the same situation
// is "notJoinedConference"; the description carries that name.
// Threads: an immutable value with no callbacks or streams; copy it and read it on any thread.
class ConferenceError : public platform::Error {
public:
    enum class Case { notJoinedConference };

    static ConferenceError notJoinedConference() { return ConferenceError(Case::notJoinedConference); }

    Case kind() const { return kind_; }
    std::string domain() const override { return "NimboKit.ConferenceError"; }
    int code() const override { return static_cast<int>(kind_); }
    std::string description() const override { return "notJoinedConference"; }

    friend bool operator==(const ConferenceError&, const ConferenceError&) = default;

private:
    explicit ConferenceError(Case kind) : kind_(kind) {}
    Case kind_;
};

}  // namespace NimboKit
