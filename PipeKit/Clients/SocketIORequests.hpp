#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "PipeKit/Clients/RequestStore.hpp"
#include "PipeKit/Clients/Requestable.hpp"
#include "PipeKit/Clients/SocketIOChannel.hpp"
#include "PipeKit/Clients/SocketIOSupport.hpp"
#include "PipeKit/Resource.hpp"
#include "platform/log/Log.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Scheduler.hpp"

namespace PipeKit::socketio_support {

// The request side the Socket.IO request clients share: sending a request once its client is
// ready, filing it until its reply, the time-out, and handing the reply over.
//
// A request stream is cold. Once subscribed it waits for a true value of its readiness stream and
// emits the request then; every later true value while no reply came emits it again under the
// same key (after a reconnection), keeping the first deadline. The time-out counts from the
// subscription, so it covers the wait for readiness too, and fails the stream with
// ApiClientError::timeout. An emit the channel refuses for good (too large, not writable) fails the
// stream with ApiClientError::other carrying the refusal; one refused because the connection just
// went waits for the next readiness. Results are delivered on the delivery scheduler.
//
// Every member may be called from any thread; the store's lock is never held while an observer or
// the channel is called.
class SocketIORequests final : public std::enable_shared_from_this<SocketIORequests> {
public:
    using Duration = platform::rx::Scheduler::Duration;

    // One request as it goes on the wire.
    struct Outgoing {
        // The text under which the reply is filed.
        std::string key;
        std::string event;
        nlohmann::json body;
        platform::log::Level level = platform::log::Level::debug;
    };
    // Reads a request into its wire form; nothing when it cannot go on the wire.
    using Encoder = std::function<std::optional<Outgoing>()>;

    // Around each emission of a request: `beforeEmit` runs right before the emit, `ended` when the
    // emission ends, told whether another emission under the same key holds the key now.
    struct Hooks {
        std::function<void(const std::string& key)> beforeEmit;
        std::function<void(const std::string& key, bool replaced)> ended;
    };

    static std::shared_ptr<SocketIORequests> create(std::shared_ptr<SocketIOChannel> channel,
                                                    platform::rx::SchedulerPtr scheduler, Duration timeout);

    // The request's stream (see above). `encode` runs at each emission: a request it cannot read
    // fails with couldNotEncodeJSON. Each true value of `halted` before the first emission fails the
    // stream with clientNotReady; an emitted request is ended by endAll() instead.
    platform::rx::Observable<Resource> send(Encoder encode, platform::rx::Observable<bool> ready,
                                            platform::rx::Observable<bool> halted, Hooks hooks = {});

    // A stream failing with `error`, delivered on the delivery scheduler.
    platform::rx::Observable<Resource> failure(platform::rx::Error error);

    // Hands `reply` to the request filed under `key`: it fails with badStatus when `handler` finds
    // an error code in it, else delivers a Resource with `data()` and completes. False when no
    // request awaits that key.
    bool deliver(const std::string& key, const nlohmann::json& reply, const SocketEventHandler& handler,
                 const std::function<platform::Data()>& data);

    bool awaits(const std::string& key) const { return store_.contains(key); }
    std::size_t pendingCount() const { return store_.size(); }

    // Completes every request awaiting its reply, without an element. With `final`, an emission
    // that starts afterwards completes at once as well.
    void endAll(bool final);

    platform::rx::SchedulerPtr scheduler() { return scheduler_.get(); }

private:
    SocketIORequests(std::shared_ptr<SocketIOChannel> channel, platform::rx::SchedulerPtr scheduler, Duration timeout);

    platform::rx::Observable<Resource> emission(const Outgoing& outgoing, const Hooks& hooks);

    const std::shared_ptr<SocketIOChannel> channel_;
    DeliveryScheduler scheduler_;
    const Duration timeout_;
    RequestStore<std::string> store_;
};

}  // namespace PipeKit::socketio_support
