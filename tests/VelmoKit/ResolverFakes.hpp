#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KorKit/Resolver/Service/ResolverService.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "platform/rx/Observable.hpp"

// The application server's resolver service as a test answers it, for the suites that resolve
// user names.
namespace kitfakes {

using Records = std::vector<KorKit::AddressResolved>;

inline KorKit::AddressResolved record(const std::string& id, const std::string& username, const std::string& alias = "") {
    KorKit::AddressResolved r;
    r.userID = id;
    r.username = username;
    r.gatewayUsername = "gw-" + username;
    r.alias = alias;
    r.domain = "example.org";
    r.email = username + "@example.org";
    r.mobilePhones = {"+1" + id};
    return r;
}

// The resolver service as the test answers it: each subscription is one request, held until the
// test replies to it (from any thread).
class FakeResolverService : public KorKit::ResolverService {
public:
    struct Request {
        std::string kind;  // "one" or "all"
        std::string value;
        platform::rx::Observer<Records> observer;
    };

    platform::rx::Observable<Records> addressResolved(const std::string& address) override { return pending("one", address); }
    platform::rx::Observable<Records> addressesResolved() override { return pending("all", ""); }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    Request request(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return requests_.at(i);
    }
    void reply(std::size_t i, const Records& records) const {
        const auto observer = request(i).observer;
        observer.onNext(records);
        observer.onCompleted();
    }
    void fail(std::size_t i) const { request(i).observer.onError(std::make_exception_ptr(PipeKit::ApiClientError::timeout())); }

private:
    platform::rx::Observable<Records> pending(std::string kind, std::string value) {
        return platform::rx::Observable<Records>::create([this, kind, value](const platform::rx::Observer<Records>& observer) {
            std::lock_guard lock(mutex_);
            requests_.push_back({kind, value, observer});
            return platform::rx::Disposable();
        });
    }

    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

}  // namespace kitfakes
