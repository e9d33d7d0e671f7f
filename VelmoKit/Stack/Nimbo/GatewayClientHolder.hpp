#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "NimboKit/Client/NimboClient.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Subjects.hpp"

namespace VelmoKit {

// The media client a service works with: the one of the registration it was built on, replaced
// by each media client a later registration of the same user makes. Without this, a service
// kept across a logout and a new sign-in would go on listening to a client that no longer
// receives anything, and the application would stop hearing of incoming conferences and
// invitation requests.
//
// Threads: safe from any thread. `current()` reads the latest client; a stream made by
// `follow()` delivers on the thread of the followed client's stream.
class GatewayClientHolder {
public:
    using ClientPtr = std::shared_ptr<NimboKit::GatewayClient>;

    // `later`: the clients that replace `client` (a replay of `client` itself is harmless).
    explicit GatewayClientHolder(ClientPtr client,
                                 platform::rx::Observable<ClientPtr> later = platform::rx::Observable<ClientPtr>::never())
        : clients_(std::move(client)) {
        auto clients = clients_;
        later.filter([](const ClientPtr& next) { return next != nullptr; })
            .subscribe([clients](const ClientPtr& next) {
                if (next != clients.value()) clients.accept(next);
            })
            .disposed(bag_);
    }
    GatewayClientHolder(const GatewayClientHolder&) = delete;
    GatewayClientHolder& operator=(const GatewayClientHolder&) = delete;

    ClientPtr current() const { return clients_.value(); }

    // The stream `select` picks of the current client, switched to the same stream of each
    // client that replaces it. Never completes by itself: a client's stream that ends waits for
    // the next client.
    template <class F, class R = std::decay_t<std::invoke_result_t<const F&, const NimboKit::GatewayClient&>>,
              class U = typename platform::rx::detail::ObservableTraits<R>::Element>
    platform::rx::Observable<U> follow(F select) const {
        auto clients = clients_;
        return clients.asObservable().flatMap([clients, select](const ClientPtr& client) {
            return select(*client).takeUntil(clients.asObservable().skip(1));
        });
    }

private:
    platform::rx::BehaviorRelay<ClientPtr> clients_;
    platform::rx::DisposeBag bag_;
};

}  // namespace VelmoKit
