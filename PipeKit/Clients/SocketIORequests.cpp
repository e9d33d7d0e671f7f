/*
 * Runs Socket.IO requests for a client. send builds a cold stream that, per subscription, waits
 * for ready, encodes and emits the request, and races the outcome against a time-out. Each
 * emission files its observer in the store under the request's key with its own token. deliver
 * takes that observer when a reply arrives, and the emission's disposal removes only its own
 * entry. endAll completes every pending observer and, when final, closes the store so later
 * emissions complete at once.
 */
#include "PipeKit/Clients/SocketIORequests.hpp"

#include <utility>

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/SocketLog.hpp"
#include "platform/socketio/Socket.hpp"

namespace PipeKit::socketio_support {

using platform::rx::Disposable;
using platform::rx::Observable;
using platform::rx::Observer;

namespace {

bool isTrue(bool value) { return value; }

}  // namespace

std::shared_ptr<SocketIORequests> SocketIORequests::create(std::shared_ptr<SocketIOChannel> channel,
                                                           platform::rx::SchedulerPtr scheduler, Duration timeout) {
    return std::shared_ptr<SocketIORequests>(new SocketIORequests(std::move(channel), std::move(scheduler), timeout));
}

SocketIORequests::SocketIORequests(std::shared_ptr<SocketIOChannel> channel, platform::rx::SchedulerPtr scheduler,
                                   Duration timeout)
    : channel_(std::move(channel)), scheduler_(std::move(scheduler)), timeout_(timeout) {}

// Fails at once, but on the scheduler, so failures arrive where results do.
Observable<Resource> SocketIORequests::failure(platform::rx::Error error) {
    return Observable<Resource>::error(std::move(error)).observeOn(scheduler());
}

Observable<Resource> SocketIORequests::send(Encoder encode, Observable<bool> ready, Observable<bool> halted, Hooks hooks) {
    using Step = std::optional<Resource>;
    std::weak_ptr<SocketIORequests> weak = weak_from_this();
    auto scheduler = this->scheduler();
    const auto timeout = timeout_;
    return Observable<Resource>::deferred([weak, encode = std::move(encode), ready = std::move(ready),
                                           halted = std::move(halted), hooks = std::move(hooks), scheduler, timeout] {
        // Per subscription: whether the request went out, after which halting no longer ends it.
        auto emitted = std::make_shared<std::atomic<bool>>(false);
        // flatMap starts a new emission for each true, so a request whose emit met a lost
        // connection goes out again on the next connection, replacing the earlier filed observer.
        auto attempts = ready.filter(isTrue).flatMap([weak, encode, hooks, emitted](bool) {
            auto self = weak.lock();
            if (!self) return Observable<Step>::empty();
            // Set before encoding, so once ready has been true a later halt yields never and
            // cannot end the request.
            emitted->store(true);
            std::optional<Outgoing> outgoing;
            try {
                outgoing = encode();
            } catch (...) {
                outgoing.reset();
            }
            if (!outgoing) return Observable<Step>::error(ApiClientError::couldNotEncodeJSON());
            // An emission that ends without a reply (the client stopped) ends the request.
            return self->emission(*outgoing, hooks).map([](const Resource& resource) { return Step(resource); }).ifEmpty(Step());
        });
        // Halting before the first emission fails the request with clientNotReady; after it, the
        // halt adds nothing.
        auto stopping = halted.filter(isTrue).flatMap([emitted](bool) {
            if (emitted->load()) return Observable<Step>::never();
            return Observable<Step>::error(ApiClientError::clientNotReady());
        });
        // take(1) keeps the first step from either source; an empty step (an emission ended
        // without reply) is dropped, so the stream completes with no element.
        auto outcome = Observable<Step>::merge({attempts, stopping}).take(1).compactMap([](const Step& step) { return step; });
        // The deadline fails with timeout once `timeout` has passed since subscription; amb
        // follows whichever source signals first, so the wait for the connection counts too.
        auto deadline = Observable<Resource>::error(ApiClientError::timeout()).delaySubscription(timeout, scheduler);
        return Observable<Resource>::amb({outcome, deadline}).observeOn(scheduler);
    });
}

Observable<Resource> SocketIORequests::emission(const Outgoing& outgoing, const Hooks& hooks) {
    std::weak_ptr<SocketIORequests> weak = weak_from_this();
    // Filing before beforeEmit and the emit means a reply arriving at once finds its observer and
    // its event handler.
    return Observable<Resource>::create([weak, outgoing, hooks](const Observer<Resource>& observer) {
               auto self = weak.lock();
               if (!self) return Disposable();
               const auto token = self->store_.file(outgoing.key, observer);
               if (!token) {
                   // The client has stopped for good.
                   observer.onCompleted();
                   return Disposable();
               }
               auto& log = SocketLog::sharedInstance();
               if (log.isEnabled(outgoing.level)) log.debug([&] { return "Sending request " + logText(outgoing.body); });
               if (hooks.beforeEmit) hooks.beforeEmit(outgoing.key);
               self->channel_->emit(outgoing.event, {outgoing.body}, [weak, key = outgoing.key, token = *token](std::exception_ptr error) {
                   auto self = weak.lock();
                   if (!self) return;
                   const auto* refusal = platform::errorAs<platform::socketio::EmitError>(error);
                   if (refusal && refusal->kind() == platform::socketio::EmitError::Kind::notConnected) {
                       // The connection went just now: the request goes out again on the next one.
                       SocketLog::sharedInstance().debug([&] { return "Request " + key + " waits for the connection"; });
                       return;
                   }
                   // The token leaves alone an entry that a later emission has filed, so a late
                   // failure cannot end the newer emission.
                   auto own = self->store_.takeOwn(key, token);
                   if (!own) return;
                   const auto reason = platform::describe(error);
                   SocketLog::sharedInstance().error([&] { return "Request " + key + " not sent: " + reason; });
                   own->onError(std::make_exception_ptr(ApiClientError::other(error)));
               });
               // Runs on unsubscribe, also after take(1), amb or a delivered reply; ended learns
               // whether a newer emission now holds the key.
               return Disposable::create([weak, key = outgoing.key, token = *token, ended = hooks.ended] {
                   auto self = weak.lock();
                   if (!self) return;
                   // Only this emission's own entry: a later emission under the same key keeps its own.
                   bool replaced = false;
                   if (auto own = self->store_.takeOwn(key, token, &replaced)) own->onCompleted();
                   if (ended) ended(key, replaced);
               });
           })
        .debug("Socket request: " + outgoing.key);
}

bool SocketIORequests::deliver(const std::string& key, const nlohmann::json& reply, const SocketEventHandler& handler,
                               const std::function<platform::Data()>& data) {
    // A reply answers whichever emission holds the key now; a second reply for the same key finds
    // nothing and returns false.
    auto observer = store_.take(key);
    if (!observer) return false;
    if (failOnErrorStatus(handler, reply, *observer)) return true;
    observer->onNext(Resource{key, data()});
    observer->onCompleted();
    return true;
}

void SocketIORequests::endAll(bool final) {
    // Completion without an element becomes an empty step in send, so each such request completes
    // rather than failing.
    for (const auto& observer : store_.takeAll(final)) observer.onCompleted();
}

}  // namespace PipeKit::socketio_support
