// The per-subscription contract: serialised events, one terminal event, nothing after dispose,
// safe disposal from anywhere, exceptions turned into errors, unhandled errors logged.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "RxTestSupport.hpp"
#include "platform/log/Log.hpp"

namespace {

using namespace rxtest;
using Ints = rx::Observable<int>;
using Event = rx::Event<int>;

// One misbehaving producer: the raw events it sends, and the recorder lines that must remain once
// the contract is enforced.
struct MisbehavingCase {
    const char* name;
    std::vector<Event> emitted;
    Lines expected;
};

TEST(Contract, AtMostOneTerminalEventAndNothingAfterIt) {
    const auto boom = makeError("boom");
    const std::vector<MisbehavingCase> cases = {
        {"next after completion", {Event::next(1), Event::completed(), Event::next(2)}, {"next(1)", "completed"}},
        {"error after completion", {Event::completed(), Event::error(boom)}, {"completed"}},
        {"completion after error", {Event::error(boom), Event::completed()}, {"error(boom)"}},
        {"second error", {Event::next(1), Event::error(boom), Event::error(makeError("late"))}, {"next(1)", "error(boom)"}},
        {"next after error", {Event::error(boom), Event::next(3)}, {"error(boom)"}},
    };
    for (const auto& c : cases) {
        bool released = false;
        auto stream = Ints::create([&](const rx::Observer<int>& o) {
            // The case's events are pushed straight through the observer with no regard for the
            // contract, so any filtering has to happen on the subscriber's side.
            for (const auto& e : c.emitted) o.on(e);
            // This is returned after the events, when the subscription has already ended. The
            // check below expects it to run anyway.
            return rx::Disposable::create([&] { released = true; });
        });
        auto recorder = Recorder<int>::create();
        recorder->subscribeTo(stream);
        EXPECT_EQ(recorder->events(), c.expected) << c.name;
        EXPECT_TRUE(released) << c.name << ": a terminal event releases the producer";
    }
}

TEST(Contract, NothingArrivesAfterDispose) {
    rx::Observer<int> producer;
    bool released = false;
    auto stream = Ints::create([&](const rx::Observer<int>& o) {
        // Keeps the observer so the test can emit later, outside subscribe.
        producer = o;
        return rx::Disposable::create([&] { released = true; });
    });
    auto recorder = Recorder<int>::create();
    auto subscription = recorder->subscribeTo(stream);
    producer.onNext(1);
    subscription.dispose();
    subscription.dispose();  // idempotent
    // Emissions after dispose reach no handler, so next(2) and the completion are dropped.
    producer.onNext(2);
    producer.onCompleted();
    EXPECT_EQ(recorder->events(), Lines{"next(1)"});
    EXPECT_TRUE(released);
    EXPECT_TRUE(subscription.isDisposed());
    // The producer's own observer also reports that it is disposed, so a producer can check it and
    // stop its work.
    EXPECT_TRUE(producer.isDisposed());
}

TEST(Contract, DisposingFromInsideOwnHandlerStopsAtOnce) {
    rx::PublishSubject<int> subject;
    std::vector<int> seen;
    rx::Disposable subscription;
    subscription = subject.asObservable().subscribe([&](int v) {
        seen.push_back(v);
        // Disposing inside the handler for 2 stops deliveries of 3, 4 and 5, even though the loop
        // below keeps emitting synchronously.
        if (v == 2) subscription.dispose();
    });
    for (int i = 1; i <= 5; ++i) subject.onNext(i);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_FALSE(subject.hasObservers());
}

// A producer emitting from inside the subscriber's own handler is not nested into it: the
// second event is delivered once the first handler has returned.
TEST(Contract, ReentrantEmissionIsQueuedNotNested) {
    rx::Observer<int> producer;
    auto stream = Ints::create([&](const rx::Observer<int>& o) {
        producer = o;
        return rx::Disposable();
    });
    int depth = 0;
    int deepest = 0;
    std::vector<int> seen;
    stream.subscribe([&](int v) {
        deepest = std::max(deepest, ++depth);
        seen.push_back(v);
        if (v < 3) producer.onNext(v + 1);
        --depth;
    });
    producer.onNext(1);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    // deepest stays 1: each onNext made from inside the handler is delivered only after the
    // current call returns, which still gives 1, 2, 3 in order.
    EXPECT_EQ(deepest, 1);
}

TEST(Contract, ConcurrentProducerCallsAreSerialised) {
    rx::Observer<int> producer;
    auto stream = Ints::create([&](const rx::Observer<int>& o) {
        producer = o;
        return rx::Disposable();
    });
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    int received = 0;  // plain int: serialisation makes it safe (tsan checks)
    int completions = 0;
    stream.subscribe(
        [&](int) {
            if (inFlight.fetch_add(1) != 0) overlapped = true;
            ++received;
            inFlight.fetch_sub(1);
        },
        {}, [&] { ++completions; });
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            // Four threads call onNext on the same observer concurrently, which makes 8000
            // deliveries that must arrive one at a time.
            for (int i = 0; i < perThread; ++i) producer.onNext(i);
        });
    for (auto& w : workers) w.join();
    producer.onCompleted();
    // The repeated completion must be ignored, so completions stays at 1.
    producer.onCompleted();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(received, threads * perThread);
    EXPECT_EQ(completions, 1);
}

// Disposing on one thread while another emits: no crash, no use of a released observer, and
// at most the delivery already running when dispose() was called completes afterwards.
TEST(Contract, DisposeFromAnotherThreadWhileEventsFlow) {
    // Twenty rounds give the race between dispose and emission several chances to happen.
    for (int round = 0; round < 20; ++round) {
        rx::PublishSubject<int> subject;
        std::atomic<bool> disposedReturned{false};
        std::atomic<int> afterDispose{0};
        std::atomic<int> received{0};
        auto subscription = subject.asObservable().map([](int v) { return v + 1; }).subscribe([&](int) {
            // disposedReturned is set only after dispose() returns, so a delivery counted here
            // started around or after that point.
            if (disposedReturned.load()) afterDispose.fetch_add(1);
            received.fetch_add(1);
        });
        std::atomic<bool> stop{false};
        std::thread producer([&] {
            int i = 0;
            while (!stop.load()) subject.onNext(i++);
        });
        // Waits until events are really flowing, so that dispose lands mid-stream.
        ASSERT_TRUE(eventually([&] { return received.load() > 10; }));
        subscription.dispose();
        disposedReturned = true;
        const int atDispose = received.load();
        // The test allows the subject to drop its observer a little later than dispose() returns,
        // so it polls.
        ASSERT_TRUE(eventually([&] { return !subject.hasObservers(); }));
        stop = true;
        producer.join();
        EXPECT_LE(afterDispose.load(), 1);
        EXPECT_LE(received.load(), atDispose + 1);
    }
}

TEST(Contract, ThrowingNextHandlerBecomesTheSubscriptionsError) {
    bool released = false;
    rx::Observer<int> producer;
    auto stream = Ints::create([&](const rx::Observer<int>& o) {
        producer = o;
        return rx::Disposable::create([&] { released = true; });
    });
    std::vector<std::string> errors;
    // The handler throws on 2. The exception becomes the subscription's error and the producer is
    // released, so 3 is never handled.
    stream.subscribe([](int v) { if (v == 2) throw std::runtime_error("handler failed"); },
                     [&](rx::Error e) { errors.push_back(platform::describe(e)); });
    producer.onNext(1);
    producer.onNext(2);
    producer.onNext(3);
    EXPECT_EQ(errors, Lines{"handler failed"});
    EXPECT_TRUE(released);
}

TEST(Contract, ThrowingOperatorFunctionFailsTheStreamAndReleasesTheSource) {
    rx::PublishSubject<int> subject;
    auto recorder = Recorder<int>::create();
    recorder->subscribeTo(subject.asObservable().map([](int v) {
        // Thrown from the map function on 2. The stream fails with this error and leaves the
        // subject, so 3 is dropped.
        if (v == 2) throw platform::GenericError("d", 1, "cannot decode");
        return v;
    }));
    subject.onNext(1);
    subject.onNext(2);
    subject.onNext(3);
    EXPECT_EQ(recorder->events(), (Lines{"next(1)", "error(cannot decode)"}));
    EXPECT_FALSE(subject.hasObservers());
}

// Adds a capturing destination to the platform logger before each test and removes it by
// identifier afterwards, so a test can read what was logged.
class UnhandledErrors : public ::testing::Test {
protected:
    void SetUp() override { platform::log::platformLogger().add(capture_); }
    void TearDown() override { platform::log::platformLogger().remove(capture_->identifier()); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : capture_->records()) out.push_back(r.message);
        return out;
    }
    std::shared_ptr<platform::log::CapturingDestination> capture_ =
        std::make_shared<platform::log::CapturingDestination>("rx.capture");
};

TEST_F(UnhandledErrors, AreLoggedNotThrown) {
    int nexts = 0;
    // With no error handler given, the error that follows the first element has nowhere to go, and
    // it must be logged at error level instead of thrown.
    Ints::just(1).concatWith(Ints::error(makeError("nobody listens"))).subscribe([&](int) { ++nexts; });
    EXPECT_EQ(nexts, 1);
    bool logged = false;
    for (const auto& r : capture_->records())
        logged = logged || (r.level == platform::log::Level::error && r.message == "Unhandled error in stream: nobody listens");
    EXPECT_TRUE(logged) << ::testing::PrintToString(messages());
}

TEST_F(UnhandledErrors, ThrowingTerminalHandlerIsLogged) {
    // The completion handler throws. No subscriber is left to tell, so the exception can only end
    // up in the log.
    Ints::empty().subscribe({}, {}, [] { throw std::runtime_error("completion handler failed"); });
    bool logged = false;
    for (const auto& m : messages()) logged = logged || m.find("completion handler failed") != std::string::npos;
    EXPECT_TRUE(logged) << ::testing::PrintToString(messages());
}

}  // namespace
