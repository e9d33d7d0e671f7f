/*
 * FakeSocketClient stands in for a PipeKit socket client in tests. send(request) returns a cold
 * observable that records the request and its observer only when subscribed, so request indices
 * follow subscription order. The test then answers by index with reply, replyData or fail, and
 * recorded entries are never removed, so indices stay stable. Control actions are recorded the
 * same way and answered through answerControl. stop completes the connection event channel and
 * every recorded observer. FakeTransport hands out a SocketMaker that builds one FakeSocketClient
 * per call, records what it was built with, and releases every socket when the transport is
 * destroyed.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KorKit/Util/SocketBuilder.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Clients/SocketClient.hpp"
#include "platform/json/Json.hpp"
#include "platform/rx/Subjects.hpp"

namespace kortest {

// A request client that records what is sent on it and lets the test answer: requests by their
// position, control actions likewise. Answers are delivered on the test's thread.
class FakeSocketClient final : public PipeKit::SocketClient, public std::enable_shared_from_this<FakeSocketClient> {
public:
    // The observer is kept so that a later reply or fail reaches the very subscriber that sent the
    // request.
    struct SentRequest {
        std::shared_ptr<const PipeKit::Requestable> request;
        platform::rx::Observer<PipeKit::Resource> observer;
    };
    struct SentControl {
        ControlAction action;
        std::string event;
        ControlCallback onResponse;
    };

    static std::shared_ptr<FakeSocketClient> create() { return std::make_shared<FakeSocketClient>(); }

    platform::rx::Observable<PipeKit::SocketConnectionEvent> socketConnectionEventChannel() override {
        return events_.asObservable();
    }

    // Copies the recorded requests under the lock and completes them after unlocking. std::mutex
    // is not recursive, so an observer that calls back into this socket would otherwise deadlock.
    void stop() override {
        std::vector<SentRequest> pending;
        {
            std::lock_guard lock(mutex_);
            ++stopCount_;
            pending = requests_;
        }
        events_.onCompleted();
        for (auto& sent : pending) sent.observer.onCompleted();
    }

    // Responses sent to the server are dropped unrecorded.
    void send(const PipeKit::Response&) override {}

    platform::rx::Observable<PipeKit::Resource> send(std::shared_ptr<const PipeKit::Requestable> request) override {
        // Holding only a weak pointer keeps the returned observable from keeping the socket alive.
        // If the socket is gone or stopped, a subscriber sees an empty, completed stream.
        std::weak_ptr<FakeSocketClient> weakSelf = weak_from_this();
        return platform::rx::Observable<PipeKit::Resource>::create(
            [weakSelf, request](const platform::rx::Observer<PipeKit::Resource>& observer) {
                auto self = weakSelf.lock();
                if (!self || self->stopped()) {
                    observer.onCompleted();
                    return platform::rx::Disposable();
                }
                std::lock_guard lock(self->mutex_);
                self->requests_.push_back({request, observer});
                // The empty Disposable means that disposing a subscription leaves its record in
                // place, so an unsubscribed request can still be answered.
                return platform::rx::Disposable();
            });
    }

    void send(const ControlAction& action, const std::string& event, ControlCallback onResponse) override {
        std::lock_guard lock(mutex_);
        controls_.push_back({action, event, std::move(onResponse)});
    }

    // --- Test side

    // Lets go of every recorded observer and control callback. They hold the services that hold
    // this socket: a test that leaves a request unanswered would otherwise leak the whole cycle.
    void release() {
        // Swapping into locals empties the lists under the lock. The observers and callbacks are
        // then destroyed when the locals go out of scope, after the lock is released.
        std::vector<SentRequest> requests;
        std::vector<SentControl> controls;
        {
            std::lock_guard lock(mutex_);
            requests.swap(requests_);
            controls.swap(controls_);
        }
    }

    std::size_t requestCount() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    std::shared_ptr<const PipeKit::Requestable> request(std::size_t index) const {
        std::lock_guard lock(mutex_);
        // at() throws std::out_of_range for an index no request has reached yet.
        return requests_.at(index).request;
    }
    nlohmann::json dictionary(std::size_t index) const { return request(index)->toDictionary(); }

    // Delivers one Resource tagged with the request's id text and carrying the serialized body,
    // then completes.
    void reply(std::size_t index, const nlohmann::json& body) const {
        auto sent = at(index);
        sent.observer.onNext(PipeKit::Resource{PipeKit::requestIDText(sent.request->requestID()),
                                               platform::json::serializeData(body, true)});
        sent.observer.onCompleted();
    }
    void replyData(std::size_t index, platform::Data data) const {
        auto sent = at(index);
        sent.observer.onNext(PipeKit::Resource{PipeKit::requestIDText(sent.request->requestID()), std::move(data)});
        sent.observer.onCompleted();
    }
    // Ends the stream with the error only; no value is delivered.
    void fail(std::size_t index, const PipeKit::ApiClientError& error) const {
        at(index).observer.onError(std::make_exception_ptr(error));
    }

    std::size_t controlCount() const {
        std::lock_guard lock(mutex_);
        return controls_.size();
    }
    SentControl control(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return controls_.at(index);
    }
    void answerControl(std::size_t index, const std::string& answer) const {
        // The callback is copied out under the lock and called after unlocking; an empty callback
        // is skipped.
        const auto callback = control(index).onResponse;
        if (callback) callback(answer);
    }

    void emit(const PipeKit::SocketConnectionEvent& event) const { events_.onNext(event); }

    // Stays true after the first stop; stopCount tells how many times stop was called.
    bool stopped() const {
        std::lock_guard lock(mutex_);
        return stopCount_ > 0;
    }
    int stopCount() const {
        std::lock_guard lock(mutex_);
        return stopCount_;
    }

private:
    SentRequest at(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return requests_.at(index);
    }

    mutable std::mutex mutex_;
    std::vector<SentRequest> requests_;
    std::vector<SentControl> controls_;
    int stopCount_ = 0;
    platform::rx::PublishSubject<PipeKit::SocketConnectionEvent> events_;
};

// Stands in for the transport: records what each socket was built with.
struct FakeTransport {
    struct Built {
        std::string url;
        KorKit::KorSocketOptions options;
        std::shared_ptr<PipeKit::SocketEventHandler> handler;
        KorKit::SocketBuilder::ConnectionAction action;
        std::shared_ptr<kortest::FakeSocketClient> socket;
    };
    std::vector<Built> built;
    // When set, the maker returns nullptr and records nothing.
    bool refuse = false;

    FakeTransport() = default;
    FakeTransport(const FakeTransport&) = delete;
    FakeTransport& operator=(const FakeTransport&) = delete;
    // Breaks the cycles between sockets and the services that hold them, which unanswered requests
    // would otherwise leak.
    ~FakeTransport() {
        for (auto& socket : built) socket.socket->release();
    }

    // The returned maker captures this, so the transport must outlive it. Copying is deleted so
    // that the captured pointer always refers to the one transport that holds the records.
    KorKit::SocketBuilder::SocketMaker maker() {
        return [this](const std::string& url, const KorKit::KorSocketOptions& options,
                      std::shared_ptr<PipeKit::SocketEventHandler> handler, KorKit::SocketBuilder::ConnectionAction action) -> KorKit::SocketBuilder::SocketPtr {
            if (refuse) return nullptr;
            auto socket = kortest::FakeSocketClient::create();
            built.push_back({url, options, std::move(handler), std::move(action), socket});
            return socket;
        };
    }
    // The socket's first connection: runs its connection action.
    void connect(std::size_t index) { built.at(index).action(built.at(index).socket); }
};

}  // namespace kortest
