#pragma once

#include <cstdint>
#include <optional>

#include "KorKit/User/User.hpp"

namespace KorKit {

// The life of the one session a KorClient signs in: whose it is, which sign-in made it and where
// it stands. Sign-in, renewal, logout and resume all read and move this one value, so a logout
// under way, a failed one and an ended session can never be mistaken for each other. Whether the
// connection is suspended or dropped is the client state's (States), not the session's.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct SessionLife {
    enum class Phase {
        signedOut,   // nobody: before the first sign-in, or a sign-in undone
        signedIn,    // live and renewing
        loggingOut,  // its deletion is out: live (not renewing) until that deletion's own outcome
        ended,       // deleted by a logout, or found gone by the server: the user is signed out
    };

    Phase phase = Phase::signedOut;
    // The latest sign-in's user; kept once the session ended (the last user stays known).
    std::optional<User> user;
    // Which sign-in: counts connect() calls, so an answer meant for an older one is told apart.
    std::uint64_t epoch = 0;
    // Counts the deletions of the user's session sent: an answer about the session (a renewal, a
    // resume's check) speaks for the deletions begun before it was asked.
    std::uint64_t deletions = 0;
    // A deletion of this session ended without the server's word (timed out, or its socket went
    // away unanswered): the server may have carried it out. The next resume asks the server.
    bool unconfirmed = false;
    // Which deletion (its number in `deletions`) left the session unconfirmed.
    std::uint64_t unconfirmedBy = 0;

    // Signed in, a logout under way included: the session's services may be used.
    bool live() const { return phase == Phase::signedIn || phase == Phase::loggingOut; }
};

inline bool sameSession(const Session& a, const Session& b) { return a.sessionID == b.sessionID && a.token == b.token; }

}  // namespace KorKit
