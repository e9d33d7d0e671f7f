#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "KorKit/Client/SocketHolder.hpp"
#include "KorKit/ConferenceLog/Service/ConferenceLogService.hpp"

namespace KorKit {

// The query keys of the conference-log request.
namespace ConferenceLogApiField {
inline constexpr const char* limit = "limit";
inline constexpr const char* createdAt = "createdAt";
}  // namespace ConferenceLogApiField

// The conference-log service over the client's application-server socket. The operation reads
// the holder and builds its request when called.
//
// Threads: every operation may be called from any thread: the service keeps only what it was built
// with and never changes it. A stream delivers the reply, or the request's time-out, on the
// scheduler of the socket it was built on (by default a concurrent utility queue); a failure found
// before anything is sent (no socket, an empty id) reaches the subscriber on the subscribing
// thread.
class KorConferenceLogService final : public ConferenceLogService {
public:
    enum class Path { conferences };

    static std::shared_ptr<KorConferenceLogService> create(SocketHolder socketClient, TokenHeader tokenHeader);

    const SocketHolder& socketClient() const { return socketClient_; }
    const TokenHeader& tokenHeader() const { return tokenHeader_; }

    // GET "/conferences?limit=<limit>[&createdAt=<milliseconds since 1970>]".
    platform::rx::Observable<std::vector<ConferenceEntry>> conferencesEntries(std::optional<platform::Date> since,
                                                                              std::int64_t limit) override;

    // The "createdAt" text of a date: whole milliseconds since 1970, truncated toward zero;
    // clamped to the 64-bit range, nothing for a date that is not a number.
    static std::optional<std::string> millisecondsSince1970(platform::Date date);

private:
    KorConferenceLogService(SocketHolder socketClient, TokenHeader tokenHeader)
        : socketClient_(std::move(socketClient)), tokenHeader_(std::move(tokenHeader)) {}

    const SocketHolder socketClient_;
    const TokenHeader tokenHeader_;
};

std::string_view rawValue(KorConferenceLogService::Path path);

}  // namespace KorKit
