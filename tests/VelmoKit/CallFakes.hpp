/*
 * Test doubles for what a call controller talks to: the call-record service, a media leg and the
 * application's call delegate. Tests drive the controller with them and then inspect what it did.
 * FakeCallService turns each createCall or update into an observable that records the request when
 * it is subscribed and leaves it open until the test calls reply or fail with that request's
 * index. FakeStackCall writes one text line per command and hands out streams the test set
 * beforehand. RecordingCallDelegate keeps each state report. Each fake guards its lists with its
 * own mutex, because callers may run on background threads or on the main queue.
 */
#pragma once

#include <map>
#include <ostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KorKit/Call/Model/Call.hpp"
#include "KorKit/Call/Service/CallService.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Call/Base/StackCall.hpp"
#include "VelmoKit/Call/Base/StackCallDelegate.hpp"
#include "VelmoKit/Call/Stream/ManagedStream.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {
// Failure lines name the state.
inline void PrintTo(StackCallState state, std::ostream* os) { *os << toString(state); }
}  // namespace VelmoKit

// Fakes of what a call controller talks to: the call-record service, a media leg and the
// application's call delegate. Requests are held until the test answers them.
namespace callfakes {

using platform::rx::Observable;

// Only id, callee and state are set; every other field keeps the default of KorKit::Call. Passing
// a callee other than the default lets a test tell which name the controller used.
inline KorKit::Call record(const std::string& id, KorKit::CallState state, const std::string& callee = "bob") {
    KorKit::Call call;
    call.callID = id;
    call.callee = callee;
    call.state = state;
    return call;
}

// Lets every change scheduled on the main queue so far run.
inline void settleMainQueue() { platform::dispatch::mainQueue()->sync([] {}); }

// Answers nothing by itself. Each request waits until the test replies to it or fails it by its
// index, so a test controls when and how the server responds.
class FakeCallService : public KorKit::CallService {
public:
    // An entry is added per subscription, not per createCall or update call. An observable nobody
    // subscribes to leaves no entry, and subscribing twice leaves two.
    struct Request {
        std::string kind;  // "create" or "update"
        std::string from;  // create: the caller
        std::string to;    // create: the callee; update: the call id
        // Empty for create requests.
        std::optional<KorKit::CallState> state;
        std::map<std::string, std::string> context;
        // The subscriber that reply and fail push results into; it is empty until pending fills it
        // in at subscription.
        platform::rx::Observer<KorKit::Call> observer;
    };

    Observable<KorKit::Call> createCall(const std::string& from, const std::string& to,
                                        const std::map<std::string, std::string>& context) override {
        return pending(Request{"create", from, to, std::nullopt, context, {}});
    }
    Observable<KorKit::Call> update(const std::string& call, KorKit::CallState state,
                                    const std::map<std::string, platform::json::Json>& context) override {
        std::map<std::string, std::string> texts;
        // JSON context values are stored as their serialized text, so create and update requests
        // can share one map type.
        for (const auto& [key, value] : context) texts[key] = value.dump();
        return pending(Request{"update", "", call, state, texts, {}});
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    // Returns a copy taken under the lock. An index past the end throws std::out_of_range from
    // at().
    Request request(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return requests_.at(i);
    }
    // The observer is copied out through request(), which releases the lock first. onNext and
    // onCompleted therefore run without mutex_ held, so a subscriber that sends another request
    // from inside them does not deadlock on the non-recursive mutex.
    void reply(std::size_t i, const KorKit::Call& call) const {
        const auto observer = request(i).observer;
        observer.onNext(call);
        observer.onCompleted();
    }
    // Ends the request with the error as an exception_ptr; onCompleted is not called.
    void fail(std::size_t i, const PipeKit::ApiClientError& error) const {
        request(i).observer.onError(std::make_exception_ptr(error));
    }

private:
    // The lambda captures this, so the service must outlive every subscription. The returned
    // Disposable is empty, so disposing a subscription leaves its request in the list.
    Observable<KorKit::Call> pending(Request request) {
        return Observable<KorKit::Call>::create([this, request](const platform::rx::Observer<KorKit::Call>& observer) {
            auto sent = request;
            sent.observer = observer;
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(sent));
            return platform::rx::Disposable();
        });
    }

    // mutable so that the const count and request can lock it.
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

// A media leg that writes down what its controller asks of it.
class FakeStackCall : public VelmoKit::StackCall {
public:
    // The delegate is held weakly, so the fake never keeps it alive.
    std::weak_ptr<VelmoKit::InternalCallDelegate> internalCallDelegate() const override {
        std::lock_guard lock(mutex_);
        return delegate_;
    }
    void setInternalCallDelegate(std::weak_ptr<VelmoKit::InternalCallDelegate> delegate) override {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }
    // Uses find rather than operator[], so an unset type yields an empty vector without adding a
    // key in a const method.
    std::vector<std::shared_ptr<VelmoKit::ManagedStream>> streams(VelmoKit::MediaStreamType type) const override {
        std::lock_guard lock(mutex_);
        const auto found = streams_.find(type);
        return found == streams_.end() ? std::vector<std::shared_ptr<VelmoKit::ManagedStream>>{} : found->second;
    }
    // Each command is written as its name plus the config's description, so tests compare whole
    // strings.
    void hold(const VelmoKit::CallConfig& config) override { note("hold " + config.description()); }
    void resume(const VelmoKit::CallConfig& config) override { note("resume " + config.description()); }
    void start(const VelmoKit::CallConfig& config) override { note("start " + config.description()); }
    void answer(const VelmoKit::CallConfig& config) override { note("answer " + config.description()); }
    void hangupOutgoing() override { note("hangupOutgoing"); }
    void hangupIncoming() override { note("hangupIncoming"); }
    void mute(VelmoKit::MediaType type) override { note(std::string("mute ") + VelmoKit::rawValue(type)); }
    void unmute(VelmoKit::MediaType type) override { note(std::string("unmute ") + VelmoKit::rawValue(type)); }

    void setStreams(VelmoKit::MediaStreamType type, std::vector<std::shared_ptr<VelmoKit::ManagedStream>> streams) {
        std::lock_guard lock(mutex_);
        streams_[type] = std::move(streams);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::weak_ptr<VelmoKit::InternalCallDelegate> delegate_;
    std::map<VelmoKit::MediaStreamType, std::vector<std::shared_ptr<VelmoKit::ManagedStream>>> streams_;
    std::vector<std::string> calls_;
};

// The application's call delegate: every report, and whether it came on the main queue.
class RecordingCallDelegate : public VelmoKit::StackCallDelegate {
public:
    struct Report {
        VelmoKit::StackCallState state;
        VelmoKit::CallStateCause cause;
        bool onMain;
    };

    // onMain records the thread the report arrived on when the report is made, not when the test
    // reads it.
    void callStateChanged(VelmoKit::StackCallState state, const VelmoKit::CallStateCause& cause) override {
        std::lock_guard lock(mutex_);
        reports_.push_back(Report{state, cause, platform::dispatch::isMainThread()});
    }
    std::vector<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Built from one locked snapshot taken by reports(), so the states are consistent with each
    // other.
    std::vector<VelmoKit::StackCallState> states() const {
        std::vector<VelmoKit::StackCallState> states;
        for (const auto& report : reports()) states.push_back(report.state);
        return states;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

}  // namespace callfakes
