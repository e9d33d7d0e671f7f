#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KorKit/Resolver/Model/AddressResolved.hpp"
#include "KorKit/Resolver/Service/ResolverService.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

// Turns any name of a user (user name, gateway user name, user id, "kor-user:" address, mobile
// phone number, alias) into that user's application-server address record, with an in-memory
// cache in front of the resolver service. The cache is filled by a full fetch on first use and
// extended by each single lookup; nothing empties it while the resolver lives.
//
// Threads: every operation may be called from any thread. A result found in the cache is
// delivered during the subscription, on the subscribing thread; one that needed the server on the
// thread on which the resolver service delivers (the application-server client's reply
// scheduler). The cache has a lock of its own, never held while a request is outstanding or while
// calling out.
class UserResolver : public std::enable_shared_from_this<UserResolver> {
public:
    static std::shared_ptr<UserResolver> create(std::shared_ptr<KorKit::ResolverService> resolverService);

    // Whether any of `values` belongs to a known user: true as soon as one lookup finds a record,
    // false once every lookup has failed or found none (and at once for an empty list). Never
    // fails.
    platform::rx::Observable<bool> exist(const std::vector<std::string>& values);
    // As exist(), but a lookup that failed (rather than finding nobody) is not taken for "no such
    // user": when no lookup found a record and one failed, the stream fails with that failure.
    platform::rx::Observable<bool> isKnown(const std::vector<std::string>& values);
    // The matching record's user name; `value` itself when none matches or the lookup fails.
    platform::rx::Observable<std::string> username(const std::string& value);
    // The matching record's "kor-user:" address; `value` itself when none matches or the lookup fails.
    platform::rx::Observable<std::string> korUri(const std::string& value);
    // The matching record's gateway (signalling) user name; `value` itself when none matches or
    // the lookup fails.
    platform::rx::Observable<std::string> gatewayUsername(const std::string& value);

    // Whether `record` is the user `value` names: its gateway user name, user name, user id,
    // "kor-user:" address, one of its mobile phones or its alias, compared exactly. E-mail and
    // domain never match.
    static bool isSameUser(const KorKit::AddressResolved& record, const std::string& value);

private:
    explicit UserResolver(std::shared_ptr<KorKit::ResolverService> resolverService)
        : resolverService_(std::move(resolverService)) {}

    // One record for `value`, or VelmoResourceError.resourceNotFound, or the service's failure.
    // The road (fetch everything first, answer from the cache, ask for this one value) is chosen
    // from the cache as it is now; requests go out on subscription.
    platform::rx::Observable<KorKit::AddressResolved> resolve(const std::string& value);
    // Fetches every record into the cache; one true once they are in.
    platform::rx::Observable<bool> fetchAddresses();

    template <class F>
    platform::rx::Observable<std::string> nameOf(const std::string& value, F field);

    // Cache access, each one step under the lock.
    bool cacheLoaded() const;
    std::optional<KorKit::AddressResolved> cached(const std::string& value) const;
    void storeFetched(const std::vector<KorKit::AddressResolved>& records);
    void append(const std::vector<KorKit::AddressResolved>& records);

    const std::shared_ptr<KorKit::ResolverService> resolverService_;
    mutable std::mutex mutex_;
    std::optional<std::vector<KorKit::AddressResolved>> addressStore_;
};

}  // namespace VelmoKit
