#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Clients/SocketClient.hpp"
#include "platform/json/Json.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/rx/Subjects.hpp"

namespace zimtest {

using Json = nlohmann::json;

// A signalling socket double: records what is written, lets the test reply to requests (with the
// real socket's reply rules), push server messages to the event handler and report connection
// changes. Delivers synchronously on the calling thread, or request results on `replyScheduler`
// when one is set (as the real socket does on its own scheduler, so a reply can arrive before
// stop() and reach its request after it).
class FakeSocketClient : public PipeKit::SocketClient, public std::enable_shared_from_this<FakeSocketClient> {
public:
    explicit FakeSocketClient(std::shared_ptr<PipeKit::SocketEventHandler> eventHandler = nullptr)
        : eventHandler_(std::move(eventHandler)) {}

    platform::rx::Observable<PipeKit::SocketConnectionEvent> socketConnectionEventChannel() override {
        return events_.asObservable();
    }
    // Begins with the latest change, as the real socket's does.
    platform::rx::Observable<PipeKit::SocketConnectionEvent> connectionStates() override {
        return latest_.asObservable();
    }

    void stop() override {
        std::map<std::string, Pending> pending;
        std::vector<platform::rx::Observer<bool>> probes;
        {
            std::lock_guard lock(mutex_);
            ++stopCount_;
            pending.swap(pending_);
            probes.swap(probes_);
        }
        events_.onCompleted();
        latest_.onCompleted();
        for (auto& [id, entry] : pending) entry.observer.onCompleted();
        // The closed connection answers no check.
        for (auto& observer : probes) {
            observer.onNext(false);
            observer.onCompleted();
        }
    }

    void send(const PipeKit::Response& response) override {
        std::lock_guard lock(mutex_);
        answers_.push_back(response.toJSON());
    }

    platform::rx::Observable<PipeKit::Resource> send(std::shared_ptr<const PipeKit::Requestable> request) override {
        auto results = requestStream(std::move(request));
        if (replyScheduler) return results.observeOn(replyScheduler);
        return results;
    }

    // A check of the connection waits for the test's answer (answerProbes()).
    platform::rx::Observable<bool> probe() override {
        std::weak_ptr<FakeSocketClient> weakSelf = weak_from_this();
        return platform::rx::Observable<bool>::create([weakSelf](const platform::rx::Observer<bool>& observer) {
            const auto self = weakSelf.lock();
            if (!self) {
                observer.onNext(false);
                observer.onCompleted();
                return platform::rx::Disposable();
            }
            std::lock_guard lock(self->mutex_);
            self->probes_.push_back(observer);
            return platform::rx::Disposable();
        });
    }

    platform::rx::SchedulerPtr replyScheduler;

private:
    platform::rx::Observable<PipeKit::Resource> requestStream(std::shared_ptr<const PipeKit::Requestable> request) {
        std::weak_ptr<FakeSocketClient> weakSelf = weak_from_this();
        return platform::rx::Observable<PipeKit::Resource>::create(
            [weakSelf, request](const platform::rx::Observer<PipeKit::Resource>& observer) {
                auto self = weakSelf.lock();
                const auto id = PipeKit::requestIDText(request->requestID());
                bool stopped = !self;
                std::uint64_t token = 0;
                // A later request under the same id replaces the earlier one, as on the real
                // socket; the replaced observer is released outside the lock, since releasing it
                // can dispose its subscription, which takes the lock again.
                platform::rx::Observer<PipeKit::Resource> replaced;
                if (self) {
                    std::lock_guard lock(self->mutex_);
                    stopped = self->stopCount_ > 0;
                    if (!stopped) {
                        self->requests_.push_back(request->toDictionary());
                        token = ++self->nextToken_;
                        auto& slot = self->pending_[id];
                        replaced = std::move(slot.observer);
                        slot = Pending{token, observer};
                    }
                }
                if (stopped) {
                    observer.onCompleted();
                    return platform::rx::Disposable();
                }
                return platform::rx::Disposable::create([weakSelf, id, token] {
                    auto s = weakSelf.lock();
                    if (!s) return;
                    platform::rx::Observer<PipeKit::Resource> removed;
                    std::lock_guard lock(s->mutex_);
                    const auto it = s->pending_.find(id);
                    if (it == s->pending_.end() || it->second.token != token) return;
                    removed = std::move(it->second.observer);
                    s->pending_.erase(it);
                });
            });
    }

public:
    void send(const ControlAction&, const std::string&, ControlCallback) override {}

    // --- Test controls

    // A whole reply message for the pending request `id`, judged as the signalling socket does:
    // an error code fails it, otherwise its "payload" ({} when absent) is the Resource's data.
    // Returns false when no such request is pending (the message then goes to the event handler).
    bool reply(const std::string& id, const Json& message) {
        platform::rx::Observer<PipeKit::Resource> observer;
        {
            std::lock_guard lock(mutex_);
            const auto it = pending_.find(id);
            if (it == pending_.end()) {
                if (eventHandler_) eventHandler_->handle(message);
                return false;
            }
            observer = it->second.observer;
        }
        if (eventHandler_) {
            if (const auto code = eventHandler_->error(message)) {
                observer.onError(std::make_exception_ptr(PipeKit::ApiClientError::badStatus(*code)));
                return true;
            }
        }
        const auto payload = message.contains("payload") ? message["payload"] : Json::object();
        try {
            observer.onNext(PipeKit::Resource{id, platform::json::serializeData(payload, true)});
            observer.onCompleted();
        } catch (...) {
            observer.onError(std::current_exception());
        }
        return true;
    }

    // Ends the pending request `id` with `error` (a time-out, say), as the real socket does.
    bool fail(const std::string& id, std::exception_ptr error) {
        platform::rx::Observer<PipeKit::Resource> observer;
        {
            std::lock_guard lock(mutex_);
            const auto it = pending_.find(id);
            if (it == pending_.end()) return false;
            observer = it->second.observer;
        }
        observer.onError(std::move(error));
        return true;
    }

    bool replyPayload(const std::string& id, const Json& payload) {
        return reply(id, Json{{"requestID", id}, {"payload", payload}});
    }

    // Replies to the latest request written.
    bool replyToLast(const Json& payload) { return replyPayload(lastRequestID(), payload); }

    // A server message that answers no request.
    void push(const Json& message) {
        if (eventHandler_) eventHandler_->handle(message);
    }

    // Answers every check waiting; a dead connection is reported closed before its checks hear
    // of it, as the real socket does.
    void answerProbes(bool alive) {
        if (!alive) emit(PipeKit::SocketConnectionEvent::disconnected());
        answerWaitingProbes(alive);
    }
    std::size_t probesWaiting() const {
        std::lock_guard lock(mutex_);
        return probes_.size();
    }

    // A connection that closes answers no check waiting on it.
    void emit(const PipeKit::SocketConnectionEvent& event) {
        latest_.onNext(event);
        events_.onNext(event);
        if (!(event == PipeKit::SocketConnectionEvent::connected())) answerWaitingProbes(false);
    }

    std::vector<Json> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    Json lastRequest() const {
        std::lock_guard lock(mutex_);
        return requests_.empty() ? Json() : requests_.back();
    }
    std::string lastRequestID() const {
        const auto last = lastRequest();
        return last.is_object() && last.contains("requestID") ? last["requestID"].get<std::string>() : std::string();
    }
    std::vector<Json> answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    std::size_t pendingCount() const {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }
    int stopCount() const {
        std::lock_guard lock(mutex_);
        return stopCount_;
    }
    const std::shared_ptr<PipeKit::SocketEventHandler>& eventHandler() const { return eventHandler_; }

private:
    void answerWaitingProbes(bool alive) {
        std::vector<platform::rx::Observer<bool>> waiting;
        {
            std::lock_guard lock(mutex_);
            waiting.swap(probes_);
        }
        for (auto& observer : waiting) {
            observer.onNext(alive);
            observer.onCompleted();
        }
    }

    std::shared_ptr<PipeKit::SocketEventHandler> eventHandler_;
    platform::rx::PublishSubject<PipeKit::SocketConnectionEvent> events_;
    platform::rx::BehaviorSubject<PipeKit::SocketConnectionEvent> latest_{PipeKit::SocketConnectionEvent::disconnected()};
    mutable std::mutex mutex_;
    std::vector<Json> requests_;
    std::vector<Json> answers_;
    struct Pending {
        std::uint64_t token = 0;
        platform::rx::Observer<PipeKit::Resource> observer;
    };
    std::map<std::string, Pending> pending_;
    std::vector<platform::rx::Observer<bool>> probes_;
    std::uint64_t nextToken_ = 0;
    int stopCount_ = 0;
};

// Collects the events of one subscription.
template <class T>
struct Recorder {
    std::vector<T> values;
    std::exception_ptr error;
    bool completed = false;
    platform::rx::Disposable subscription;

    void subscribe(const platform::rx::Observable<T>& stream) {
        subscription = stream.subscribe([this](const T& v) { values.push_back(v); },
                                        [this](std::exception_ptr e) { error = e; }, [this] { completed = true; });
    }
    ~Recorder() { subscription.dispose(); }
};

}  // namespace zimtest
