/*
 * Builds the conference-log request and decodes its reply. conferencesEntries always puts the
 * limit in the query and adds createdAt only when a since date converts to milliseconds. It sends
 * a GET with an empty object body through the socket holder and token header kept at creation,
 * then maps the reply data to an array of entries.
 */
#include "KorKit/ConferenceLog/Service/KorConferenceLogService.hpp"

#include <cmath>
#include <limits>

#include "KorKit/Util/FeatureRequest.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"
#include "KorKit/Util/QueryBuilder.hpp"
#include "PipeKit/Decodable.hpp"

namespace KorKit {

using platform::rx::Observable;

std::string_view rawValue(KorConferenceLogService::Path path) {
    switch (path) {
        case KorConferenceLogService::Path::conferences: return "/conferences";
    }
    return "";
}

std::shared_ptr<KorConferenceLogService> KorConferenceLogService::create(SocketHolder socketClient, TokenHeader tokenHeader) {
    return std::shared_ptr<KorConferenceLogService>(new KorConferenceLogService(std::move(socketClient), std::move(tokenHeader)));
}

std::optional<std::string> KorConferenceLogService::millisecondsSince1970(platform::Date date) {
    // Seconds are scaled to milliseconds and cut toward zero: 1.5 s gives 1500, and -0.0015 s
    // gives -1 rather than -2.
    const double milliseconds = std::trunc(date.timeIntervalSince1970() * 1000.0);
    if (std::isnan(milliseconds)) return std::nullopt;
    // 2^63 as a double: the first value past the signed range.
    constexpr double limit = 9223372036854775808.0;
    // Clamps instead of casting, since converting a double outside the int64 range is undefined;
    // -2^63 itself is exact and passes on to the cast.
    if (milliseconds >= limit) return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (milliseconds < -limit) return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(milliseconds));
}

Observable<std::vector<ConferenceEntry>> KorConferenceLogService::conferencesEntries(std::optional<platform::Date> since,
                                                                                     std::int64_t limit) {
    QueryBuilder::Params params{{ConferenceLogApiField::limit, QueryBuilder::Value(limit)}};
    if (since) {
        // A since that is not a number leaves createdAt out, so the request carries no lower bound
        // at all.
        if (const auto createdAt = millisecondsSince1970(*since))
            params[ConferenceLogApiField::createdAt] = QueryBuilder::Value(*createdAt);
    }
    return feature::send(socketClient_, QueryBuilder(std::string(rawValue(Path::conferences)), std::move(params)).build(),
                         APIMethod::get, tokenHeader_, nlohmann::json::object())
        .map([](const PipeKit::Resource& resource) { return PipeKit::fromArray<std::vector<ConferenceEntry>>(resource.data); });
}

}  // namespace KorKit
