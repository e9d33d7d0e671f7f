#pragma once

#include <string>

#include "NimboKit/Conference/ConferenceError.hpp"
#include "VelmoKit/Conference/Model/VelmoConferenceError.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "platform/log/Log.hpp"
#include "platform/rx/Observable.hpp"

// Helpers shared by the two conference objects. Pure functions: safe on any thread.
namespace VelmoKit::conferencesupport {

// The stream with its failure as a VelmoConferenceError (a transport error adapted with
// `resource`, one of ours unchanged, the media side's refusal for a conference it is not (or no
// longer) in as notJoinedConference, anything else an internal error).
template <class T>
platform::rx::Observable<T> adapted(const platform::rx::Observable<T>& stream, std::string resource) {
    return stream.catchError([resource](const platform::rx::Error& error) {
        if (platform::errorAs<NimboKit::ConferenceError>(error))
            return platform::rx::Observable<T>::error(VelmoConferenceError::notJoinedConference());
        return platform::rx::Observable<T>::error(VelmoConferenceError::adapt(error, resource));
    });
}

// An error line on the kit's logger under `function`, the failure itself as the message.
inline void logFailure(const char* function, const std::string& failure, const char* file = __builtin_FILE(),
                       unsigned line = __builtin_LINE()) {
    VelmoLog::sharedInstance().error([failure] { return failure; }, platform::log::SourceLocation{file, function, line});
}

inline void logFailure(const char* function, const platform::rx::Error& error, const char* file = __builtin_FILE(),
                       unsigned line = __builtin_LINE()) {
    logFailure(function, platform::describe(error), file, line);
}

}  // namespace VelmoKit::conferencesupport
