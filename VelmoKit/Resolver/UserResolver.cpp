/*
 * Resolves names into address records through an optional record list guarded by a mutex.
 * resolve() fetches the whole list on first use, then answers from it or asks the service for the
 * one value and appends what comes back. The name helpers fall back to the value itself, while
 * exist() and isKnown() merge one lookup per value and differ only in how failures count. Service
 * callbacks hold the resolver weakly.
 */
#include "VelmoKit/Resolver/UserResolver.hpp"

#include <algorithm>

#include "VelmoKit/VelmoResourceError.hpp"

namespace VelmoKit {

using KorKit::AddressResolved;
using platform::rx::Observable;

namespace {

// Compares every listed field, so a cached record that differs from a fetched one in any field
// counts as a separate record and is kept next to it.
bool sameRecord(const AddressResolved& a, const AddressResolved& b) {
    return a.userID == b.userID && a.alias == b.alias && a.domain == b.domain && a.username == b.username &&
           a.gatewayUsername == b.gatewayUsername && a.email == b.email && a.mobilePhones == b.mobilePhones;
}

}  // namespace

std::shared_ptr<UserResolver> UserResolver::create(std::shared_ptr<KorKit::ResolverService> resolverService) {
    return std::shared_ptr<UserResolver>(new UserResolver(std::move(resolverService)));
}

bool UserResolver::isSameUser(const AddressResolved& record, const std::string& value) {
    return value == record.gatewayUsername || value == record.username || value == record.userID ||
           value == record.korUri() ||
           std::find(record.mobilePhones.begin(), record.mobilePhones.end(), value) != record.mobilePhones.end() ||
           value == record.alias;
}

bool UserResolver::cacheLoaded() const {
    std::lock_guard lock(mutex_);
    return addressStore_.has_value();
}

// Returns a copy of the first match in store order. After storeFetched the fetched records come
// first, so they win over older single-lookup records kept behind them.
std::optional<AddressResolved> UserResolver::cached(const std::string& value) const {
    std::lock_guard lock(mutex_);
    if (!addressStore_) return std::nullopt;
    for (const auto& record : *addressStore_)
        if (isSameUser(record, value)) return record;
    return std::nullopt;
}

void UserResolver::storeFetched(const std::vector<AddressResolved>& records) {
    std::lock_guard lock(mutex_);
    // Single lookups answered while the fetch was out (or an earlier fetch) must not be lost:
    // they follow the fetched list unless it holds them already.
    auto merged = records;
    if (addressStore_) {
        for (const auto& old : *addressStore_) {
            const bool known = std::any_of(records.begin(), records.end(),
                                           [&](const AddressResolved& fetched) { return sameRecord(fetched, old); });
            // Example: the cache holds {A, B} and the fetch returns {A, C}, so the store becomes
            // {A, C, B}.
            if (!known) merged.push_back(old);
        }
    }
    addressStore_ = std::move(merged);
}

void UserResolver::append(const std::vector<AddressResolved>& records) {
    std::lock_guard lock(mutex_);
    // Creating the store here also makes cacheLoaded() true from now on; records are appended
    // without checking for duplicates.
    if (!addressStore_) addressStore_.emplace();
    addressStore_->insert(addressStore_->end(), records.begin(), records.end());
}

Observable<bool> UserResolver::fetchAddresses() {
    std::weak_ptr<UserResolver> weakSelf = weak_from_this();
    return resolverService_->addressesResolved().map([weakSelf](const std::vector<AddressResolved>& records) {
        // If the resolver is gone the records are dropped, but true is still emitted; resolve's
        // continuation then finds no resolver and completes empty.
        if (const auto self = weakSelf.lock()) self->storeFetched(records);
        return true;
    });
}

Observable<AddressResolved> UserResolver::resolve(const std::string& value) {
    std::weak_ptr<UserResolver> weakSelf = weak_from_this();
    // Until a fetch has stored the list, the lookup waits for a full fetch and then re-enters
    // resolve, which now takes one of the other paths. Each such subscription sends its own fetch,
    // and a fetch failure fails the lookup.
    if (!cacheLoaded()) {
        return fetchAddresses().flatMap([weakSelf, value](bool) {
            if (const auto self = weakSelf.lock()) return self->resolve(value);
            return Observable<AddressResolved>::empty();
        });
    }
    // A cache hit is emitted during subscription, with no request.
    if (auto record = cached(value)) return Observable<AddressResolved>::just(std::move(*record));
    return resolverService_->addressResolved(value).flatMap(
        [weakSelf, value](const std::vector<AddressResolved>& records) {
            const auto self = weakSelf.lock();
            if (!self) return Observable<AddressResolved>::empty();
            // Every returned record is cached, including ones that do not match value; the first
            // match is emitted, otherwise the lookup fails with resourceNotFound.
            self->append(records);
            for (const auto& record : records)
                if (isSameUser(record, value)) return Observable<AddressResolved>::just(record);
            return Observable<AddressResolved>::error(VelmoResourceError::resourceNotFound(value));
        });
}

template <class F>
Observable<std::string> UserResolver::nameOf(const std::string& value, F field) {
    // The result is always one string. ifEmpty covers a resolver destroyed mid-lookup, and
    // catchErrorJustReturn covers both resourceNotFound and service failures.
    return resolve(value).map(field).ifEmpty(value).catchErrorJustReturn(value).take(1);
}

Observable<std::string> UserResolver::username(const std::string& value) {
    return nameOf(value, [](const AddressResolved& record) { return record.username; });
}

Observable<std::string> UserResolver::korUri(const std::string& value) {
    return nameOf(value, [](const AddressResolved& record) { return record.korUri(); });
}

Observable<std::string> UserResolver::gatewayUsername(const std::string& value) {
    return nameOf(value, [](const AddressResolved& record) { return record.gatewayUsername; });
}

Observable<bool> UserResolver::exist(const std::vector<std::string>& values) {
    // Each lookup that fails or finds nobody simply drops out: the answer is false only once
    // every lookup has, so a quick failure cannot hide a match still on its way.
    std::vector<Observable<AddressResolved>> lookups;
    lookups.reserve(values.size());
    for (const auto& value : values)
        lookups.push_back(resolve(value).catchError([](const platform::rx::Error&) {
            return Observable<AddressResolved>::empty();
        }));
    // take(1) ends the other lookups at the first record. With no values the merge completes at
    // once and ifEmpty gives false.
    return Observable<AddressResolved>::merge(std::move(lookups))
        .debug("UserResolver::isKorUser")
        .map([](const AddressResolved&) { return true; })
        .take(1)
        .ifEmpty(false);
}

Observable<bool> UserResolver::isKnown(const std::vector<std::string>& values) {
    // Every lookup ends in one outcome: found, not found, or its failure.
    struct Outcome {
        bool found = false;
        platform::rx::Error failure;
    };
    std::vector<Observable<Outcome>> lookups;
    lookups.reserve(values.size());
    for (const auto& value : values)
        lookups.push_back(resolve(value)
                              .map([](const AddressResolved&) { return Outcome{true, nullptr}; })
                              .take(1)
                              .ifEmpty(Outcome{})
                              .catchError([](const platform::rx::Error& error) {
                                  // resourceNotFound is an ordinary miss; any other error is
                                  // carried as the failure.
                                  const auto* notFound = platform::errorAs<VelmoResourceError>(error);
                                  if (notFound && notFound->kind() == VelmoResourceError::Case::resourceNotFound)
                                      return Observable<Outcome>::just(Outcome{});
                                  return Observable<Outcome>::just(Outcome{false, error});
                              }));
    // toArray waits for every lookup, so the answer comes only once the slowest lookup has ended;
    // an empty list yields false.
    return Observable<Outcome>::merge(std::move(lookups))
        .toArray()
        .flatMap([](const std::vector<Outcome>& outcomes) {
            platform::rx::Error failure;
            for (const auto& outcome : outcomes) {
                // A found record wins wherever it lies. Otherwise the first failure in arrival
                // order is reported: {miss, fail E1, fail E2} fails with E1, while {fail E1,
                // found} gives true.
                if (outcome.found) return Observable<bool>::just(true);
                if (!failure) failure = outcome.failure;
            }
            if (failure) return Observable<bool>::error(failure);
            return Observable<bool>::just(false);
        });
}

}  // namespace VelmoKit
