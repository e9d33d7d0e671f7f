#pragma once

// Fakes shared by the application-server and media-server socket suites: a Socket.IO channel the
// test plays the server on, an event handler that records what reaches it, a request, and a
// recorder of request streams.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Clients/Requestable.hpp"
#include "PipeKit/Clients/SocketIOChannel.hpp"
#include "PipeKit/Resource.hpp"
#include "PipeKit/SocketLog.hpp"
#include "platform/log/Log.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/socketio/Socket.hpp"
#include "tests/support/LowerLayerDebug.hpp"

namespace pipekit_test {

using Json = nlohmann::json;
using Items = PipeKit::SocketIOChannel::Items;

class FakeChannel final : public PipeKit::SocketIOChannel {
public:
    struct Emitted {
        std::string event;
        Items items;
    };

    void on(const std::string& event, Handler handler) override {
        std::lock_guard lock(mutex_);
        handlers_.push_back({event, std::move(handler), false});
    }
    void once(const std::string& event, Handler handler) override {
        std::lock_guard lock(mutex_);
        handlers_.push_back({event, std::move(handler), true});
    }
    void off(const std::string& event) override {
        std::lock_guard lock(mutex_);
        std::erase_if(handlers_, [&](const Entry& entry) { return entry.event == event; });
        offs_.push_back(event);
    }
    void emit(const std::string& event, Items items, EmitFailure onFailure) override {
        std::exception_ptr refusal;
        {
            std::lock_guard lock(mutex_);
            if (refusal_) {
                refusal = std::make_exception_ptr(platform::socketio::EmitError(*refusal_, event, "refused by the test"));
                ++refused_;
            } else {
                emitted_.push_back({event, std::move(items)});
            }
        }
        if (!refusal) return;
        if (onFailure)
            onFailure(refusal);
        else
            fire("error", {platform::describe(refusal)});
    }
    // From now on emits are refused this way (as the client refuses a message over the server's
    // frame limit), or sent again with nothing.
    void refuseEmits(std::optional<platform::socketio::EmitError::Kind> kind) {
        std::lock_guard lock(mutex_);
        refusal_ = kind;
    }
    int refused() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    void connect() override {
        std::lock_guard lock(mutex_);
        ++connects_;
    }
    void disconnect() override {
        std::lock_guard lock(mutex_);
        ++disconnects_;
        connected_ = false;
    }
    // As the Socket.IO client keeps it: true from a "connect" until a "disconnect" or
    // disconnect(), changed before the event's handlers run.
    bool isConnected() const override {
        std::lock_guard lock(mutex_);
        return connected_;
    }
    // The connection has gone and its "disconnect" is still to be delivered (the client's queue
    // is busy): the moment between the channel's change and its handlers, held open.
    void loseConnectionUnreported() {
        std::lock_guard lock(mutex_);
        connected_ = false;
    }

    // The server side: delivers `event` to its handlers as the Socket.IO client would.
    void fire(const std::string& event, const Items& items = {}) {
        std::vector<Handler> run;
        {
            std::lock_guard lock(mutex_);
            if (event == "connect") connected_ = true;
            if (event == "disconnect") connected_ = false;
            for (auto it = handlers_.begin(); it != handlers_.end();) {
                if (it->event != event) {
                    ++it;
                    continue;
                }
                run.push_back(it->handler);
                it = it->once ? handlers_.erase(it) : std::next(it);
            }
        }
        for (const auto& handler : run) handler(items);
    }
    void serverConnects() { fire("connect", {"/"}); }
    void serverDisconnects() { fire("disconnect", {"transport close"}); }

    std::vector<Emitted> emitted() const {
        std::lock_guard lock(mutex_);
        return emitted_;
    }
    std::vector<Emitted> emitted(const std::string& event) const {
        std::vector<Emitted> out;
        for (auto& e : emitted())
            if (e.event == event) out.push_back(e);
        return out;
    }
    int connects() const {
        std::lock_guard lock(mutex_);
        return connects_;
    }
    int disconnects() const {
        std::lock_guard lock(mutex_);
        return disconnects_;
    }
    std::size_t handlerCount(const std::string& event) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(handlers_.begin(), handlers_.end(), [&](const Entry& entry) { return entry.event == event; }));
    }
    std::vector<std::string> offs() const {
        std::lock_guard lock(mutex_);
        return offs_;
    }

private:
    struct Entry {
        std::string event;
        Handler handler;
        bool once;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> handlers_;
    std::vector<Emitted> emitted_;
    std::vector<std::string> offs_;
    int connects_ = 0;
    int disconnects_ = 0;
    bool connected_ = false;
    std::optional<platform::socketio::EmitError::Kind> refusal_;
    int refused_ = 0;
};

// Reads replies the way the servers' dispatchers do: an integer "status" outside 200-299 (the
// application server) or an integer "code" in the "payload" (the media server) is an error.
class RecordingEventHandler final : public PipeKit::SocketEventHandler {
public:
    explicit RecordingEventHandler(std::string identifier = "id") : identifier_(std::move(identifier)) {}

    std::string messageIdentifier() const override { return identifier_; }
    void handle(const Json& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    bool isResponseToRequest(const Json&) const override { return false; }
    void stopListeningForEvents() override {}
    std::optional<int> error(const Json& reply) const override {
        const auto status = reply.find("status");
        if (status != reply.end() && status->is_number_integer()) {
            const auto value = status->get<int>();
            if (value < 200 || value > 299) return value;
        }
        const auto payload = reply.find("payload");
        if (payload != reply.end() && payload->is_object()) {
            const auto code = payload->find("code");
            if (code != payload->end() && code->is_number_integer()) return code->get<int>();
        }
        return std::nullopt;
    }

    std::vector<Json> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::string identifier_;
    mutable std::mutex mutex_;
    std::vector<Json> events_;
};

class TestRequest final : public PipeKit::Requestable {
public:
    TestRequest(PipeKit::RequestIdentifier id, std::optional<std::string> event, Json dictionary,
                platform::log::Level level = platform::log::Level::debug)
        : id_(std::move(id)), event_(std::move(event)), dictionary_(std::move(dictionary)), level_(level) {}

    PipeKit::RequestIdentifier requestID() const override { return id_; }
    std::optional<std::string> event() const override { return event_; }
    platform::log::Level logLevel() const override { return level_; }
    Json toDictionary() const override { return dictionary_; }

private:
    PipeKit::RequestIdentifier id_;
    std::optional<std::string> event_;
    Json dictionary_;
    platform::log::Level level_;
};

// What one subscription to a request stream received. What it received lives in a shared state
// that the handlers hold: disposing does not wait for a delivery already under way on another
// thread, which may still run after the recorder is gone.
class Recorder {
public:
    Recorder() = default;
    ~Recorder() { subscription_.dispose(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void subscribe(const platform::rx::Observable<PipeKit::Resource>& stream) {
        subscription_ = stream.subscribe(
            [state = state_](const PipeKit::Resource& resource) {
                std::lock_guard lock(state->mutex);
                state->resources.push_back(resource);
            },
            [state = state_](std::exception_ptr error) {
                std::lock_guard lock(state->mutex);
                state->error = error;
                ++state->terminals;
            },
            [state = state_] {
                std::lock_guard lock(state->mutex);
                state->completed = true;
                ++state->terminals;
            });
    }
    void dispose() { subscription_.dispose(); }

    std::vector<PipeKit::Resource> resources() const {
        std::lock_guard lock(state_->mutex);
        return state_->resources;
    }
    bool completed() const {
        std::lock_guard lock(state_->mutex);
        return state_->completed;
    }
    bool ended() const {
        std::lock_guard lock(state_->mutex);
        return state_->terminals > 0;
    }
    int terminals() const {
        std::lock_guard lock(state_->mutex);
        return state_->terminals;
    }
    // The ApiClientError the stream failed with, if it failed with one.
    std::optional<PipeKit::ApiClientError> apiError() const {
        std::lock_guard lock(state_->mutex);
        if (const auto* e = platform::errorAs<PipeKit::ApiClientError>(state_->error)) return *e;
        return std::nullopt;
    }
    bool failed() const {
        std::lock_guard lock(state_->mutex);
        return state_->error != nullptr;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<PipeKit::Resource> resources;
        std::exception_ptr error;
        bool completed = false;
        int terminals = 0;
    };
    const std::shared_ptr<State> state_ = std::make_shared<State>();
    platform::rx::Disposable subscription_;
};

// Disposes a subscription when the scope ends, so that no handler outlives the locals it captured.
class ScopedSubscription {
public:
    explicit ScopedSubscription(platform::rx::Disposable subscription) : subscription_(std::move(subscription)) {}
    ~ScopedSubscription() { subscription_.dispose(); }
    ScopedSubscription(const ScopedSubscription&) = delete;
    ScopedSubscription& operator=(const ScopedSubscription&) = delete;

private:
    platform::rx::Disposable subscription_;
};

inline std::string text(const platform::Data& data) { return std::string(data.begin(), data.end()); }

// Captures the lines of the PipeKit logger for one test, debug lines included (turned on for
// as long as it lives).
class CapturedLog {
public:
    CapturedLog() : destination_(std::make_shared<platform::log::CapturingDestination>("test.capture")) {
        destination_->outputLevel = platform::log::Level::verbose;
        PipeKit::SocketLog::sharedInstance().add(destination_);
    }
    ~CapturedLog() { PipeKit::SocketLog::sharedInstance().remove("test.capture"); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<platform::log::Record> records() const { return destination_->records(); }
    bool has(platform::log::Level level, const std::string& message) const {
        for (const auto& record : records())
            if (record.level == level && record.message == message) return true;
        return false;
    }
    std::string all() const {
        std::string out;
        for (const auto& record : records()) out += record.message + "\n";
        return out;
    }

private:
    testsupport::LowerLayerDebugOn debugLines_;
    std::shared_ptr<platform::log::CapturingDestination> destination_;
};

}  // namespace pipekit_test
