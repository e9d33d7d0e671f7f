/*
 * Checks the single-source operators of Observable<int> against a table of cases, each applying an
 * operator to an input stream and comparing the Recorder's event lines with the expected ones.
 * Further tests cover toArray, take letting go of its source, the order in which side-effect
 * operators run around a subscription, and withUnretained. withUnretained pairs each element with
 * a weakly held object, ends silently at the first element after that object dies, and still
 * passes source errors on.
 */
#include <optional>

#include <gtest/gtest.h>

#include "RxTestSupport.hpp"

namespace {

using namespace rxtest;
using Ints = rx::Observable<int>;

// apply builds the stream under test from input; expected holds the Recorder lines in order,
// ending with the terminal event.
struct OperatorCase {
    const char* name;
    std::function<Ints(Ints)> apply;
    Ints input;
    Lines expected;
};

TEST(Operators, SingleSourceOperators) {
    const auto oneToFive = Ints::from({1, 2, 3, 4, 5});
    const auto boom = makeError("boom");
    // Emits 1 and then fails, so a case shows both what passes before an error and what replaces
    // the error.
    const auto failing = Ints::just(1).concatWith(Ints::error(boom));
    // Worked values: reduce seeds 100 and adds 1+2+3+4+5, giving 115. Reduce over an empty stream
    // emits only its seed 7. take(0) completes with no elements, and take(9) on one element
    // completes after it.
    const std::vector<OperatorCase> cases = {
        {"map", [](Ints s) { return s.map([](int v) { return v * 2; }); }, Ints::from({1, 2}), {"next(2)", "next(4)", "completed"}},
        {"filter", [](Ints s) { return s.filter([](int v) { return v % 2 == 1; }); }, oneToFive,
         {"next(1)", "next(3)", "next(5)", "completed"}},
        {"compactMap",
         [](Ints s) { return s.compactMap([](int v) { return v > 3 ? std::optional<int>(v) : std::nullopt; }); }, oneToFive,
         {"next(4)", "next(5)", "completed"}},
        {"take", [](Ints s) { return s.take(2); }, oneToFive, {"next(1)", "next(2)", "completed"}},
        {"take zero", [](Ints s) { return s.take(0); }, oneToFive, {"completed"}},
        {"take more than there is", [](Ints s) { return s.take(9); }, Ints::from({1}), {"next(1)", "completed"}},
        {"takeWhile", [](Ints s) { return s.takeWhile([](int v) { return v < 3; }); }, oneToFive,
         {"next(1)", "next(2)", "completed"}},
        {"skip", [](Ints s) { return s.skip(3); }, oneToFive, {"next(4)", "next(5)", "completed"}},
        {"reduce", [](Ints s) { return s.reduce(100, [](int a, int v) { return a + v; }); }, oneToFive, {"next(115)", "completed"}},
        {"reduce of nothing", [](Ints s) { return s.reduce(7, [](int a, int v) { return a + v; }); }, Ints::empty(),
         {"next(7)", "completed"}},
        {"reduce passes errors", [](Ints s) { return s.reduce(0, [](int a, int v) { return a + v; }); }, failing,
         {"error(boom)"}},
        {"ifEmpty default on empty", [](Ints s) { return s.ifEmpty(0); }, Ints::empty(), {"next(0)", "completed"}},
        {"ifEmpty default on elements", [](Ints s) { return s.ifEmpty(0); }, Ints::just(3), {"next(3)", "completed"}},
        {"ifEmpty switch to failure", [boom](Ints s) { return s.ifEmpty(Ints::error(boom)); }, Ints::empty(), {"error(boom)"}},
        {"ifEmpty keeps errors", [](Ints s) { return s.ifEmpty(0); }, Ints::error(boom), {"error(boom)"}},
        {"catchErrorJustReturn", [](Ints s) { return s.catchErrorJustReturn(-1); }, failing,
         {"next(1)", "next(-1)", "completed"}},
        {"catchError switches", [](Ints s) { return s.catchError([](rx::Error) { return Ints::from({8, 9}); }); }, failing,
         {"next(1)", "next(8)", "next(9)", "completed"}},
        {"catchError sees the error",
         [](Ints s) {
             // The handler receives the error itself: describing boom yields "boom", so the
             // recovery emits 1.
             return s.catchError([](rx::Error e) { return Ints::just(platform::describe(e) == "boom" ? 1 : 0); });
         },
         Ints::error(boom), {"next(1)", "completed"}},
        {"catchError handler throws",
         [](Ints s) { return s.catchError([](rx::Error) -> Ints { throw std::runtime_error("worse"); }); }, failing,
         {"next(1)", "error(worse)"}},
        {"catchError leaves clean streams alone", [](Ints s) { return s.catchErrorJustReturn(-1); }, Ints::just(2),
         {"next(2)", "completed"}},
        {"doOnError replaces the error when it throws",
         [](Ints s) { return s.doOnError([](rx::Error) { throw std::runtime_error("side effect failed"); }); },
         Ints::error(boom), {"error(side effect failed)"}},
        {"doOnCompleted turns completion into error when it throws",
         [](Ints s) { return s.doOnCompleted([] { throw std::runtime_error("late failure"); }); }, Ints::just(1),
         {"next(1)", "error(late failure)"}},
    };
    // Each case gets a fresh recorder so their events never mix, and the case name is streamed
    // into the failure message.
    for (const auto& c : cases) {
        auto recorder = Recorder<int>::create();
        recorder->subscribeTo(c.apply(c.input));
        EXPECT_EQ(recorder->events(), c.expected) << c.name;
    }
}

TEST(Operators, ToArrayCollectsEverything) {
    auto recorder = Recorder<std::vector<int>>::create();
    recorder->subscribeTo(Ints::from({3, 1, 2}).toArray());
    // toArray emits a single vector in source order when the source completes; PrintToString
    // renders it as "{ 3, 1, 2 }".
    EXPECT_EQ(recorder->events(), (Lines{"next({ 3, 1, 2 })", "completed"}));
}

TEST(Operators, TakeReleasesTheSourceAtItsLastElement) {
    rx::PublishSubject<int> subject;
    auto recorder = Recorder<int>::create();
    // take(1) completes after its first element and must then unsubscribe from the subject, which
    // hasObservers confirms.
    recorder->subscribeTo(subject.asObservable().take(1));
    subject.onNext(5);
    EXPECT_EQ(recorder->events(), (Lines{"next(5)", "completed"}));
    EXPECT_FALSE(subject.hasObservers());
}

TEST(Operators, SideEffectsRunInOrderAroundTheSubscription) {
    std::vector<std::string> log;
    rx::PublishSubject<int> subject;
    auto stream = subject.asObservable()
                      .doOnSubscribe([&] { log.push_back("subscribe"); })
                      .doOnNext([&](int v) { log.push_back("next " + std::to_string(v)); })
                      .doOnCompleted([&] { log.push_back("completed"); })
                      .doOnDispose([&] { log.push_back("dispose"); });
    // The expected log shows doOnSubscribe at subscribe time, doOnNext before the subscriber's
    // handler, and doOnDispose after doOnCompleted when the stream ends.
    auto subscription = stream.subscribe([&](int v) { log.push_back("handler " + std::to_string(v)); });
    subject.onNext(1);
    subject.onCompleted();
    EXPECT_EQ(log, (Lines{"subscribe", "next 1", "handler 1", "completed", "dispose"}));

    log.clear();
    rx::PublishSubject<int> other;
    auto disposed = other.asObservable().doOnDispose([&] { log.push_back("dispose"); }).subscribe();
    // Disposing again adds nothing, so the teardown action runs only once.
    disposed.dispose();
    disposed.dispose();
    EXPECT_EQ(log, Lines{"dispose"});
}

// withUnretained: the stream holds its object weakly and completes silently at the first element
// after the object is gone.
struct Owner {
    // Tests read this through the emitted pair to prove they got the live object.
    std::string name = "owner";
};

TEST(WithUnretained, PairsElementsWithTheLiveObjectInOrder) {
    auto owner = std::make_shared<Owner>();
    std::vector<std::pair<std::string, int>> seen;
    bool completed = false;
    // Each element arrives as a pair of a strong pointer to the owner and the element.
    Ints::from({1, 2, 3})
        .withUnretained(owner)
        .subscribe([&](const std::pair<std::shared_ptr<Owner>, int>& p) { seen.emplace_back(p.first->name, p.second); }, {},
                   [&] { completed = true; });
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"owner", 1}, {"owner", 2}, {"owner", 3}}));
    EXPECT_TRUE(completed);
    // use_count of 1 after completion shows no strong reference outlived the delivery of each
    // pair.
    EXPECT_EQ(owner.use_count(), 1);  // nothing kept it
}

TEST(WithUnretained, ObjectGoneBetweenElementsEndsSilentlyAndReleasesTheSource) {
    auto owner = std::make_shared<Owner>();
    rx::PublishSubject<int> source;
    auto recorder = Recorder<std::string>::create();
    // This overload passes the object and the element to a selector, so the stream carries the
    // selector's result instead of a pair.
    recorder->subscribeTo(source.asObservable().withUnretained(
        owner, [](const std::shared_ptr<Owner>& o, int v) { return o->name + std::to_string(v); }));
    source.onNext(1);
    owner.reset();
    // Dropping the owner alone does not end the stream; the loss is noticed only when the next
    // element arrives.
    EXPECT_TRUE(source.hasObservers());  // the death alone ends nothing
    EXPECT_EQ(recorder->events(), Lines{"next(\"owner1\")"});
    // Element 2 finds the object gone: nothing is emitted, the stream completes, and the subject
    // loses its observer.
    source.onNext(2);
    EXPECT_EQ(recorder->events(), (Lines{"next(\"owner1\")", "completed"}));
    EXPECT_FALSE(source.hasObservers());
}

TEST(WithUnretained, SourceErrorAfterTheObjectDiedStillArrives) {
    auto owner = std::make_shared<Owner>();
    rx::PublishSubject<int> source;
    auto recorder = Recorder<std::pair<std::shared_ptr<Owner>, int>>::create();
    // The operator also accepts a weak_ptr directly.
    recorder->subscribeTo(source.asObservable().withUnretained(std::weak_ptr<Owner>(owner)));
    owner.reset();
    // A source error is delivered even though the object is dead.
    source.onError(makeError("socket closed"));
    EXPECT_EQ(recorder->events(), Lines{"error(socket closed)"});
}

TEST(WithUnretained, ObjectGoneAndSourceSilentMeansNothingHappens) {
    auto owner = std::make_shared<Owner>();
    rx::PublishSubject<int> source;
    auto recorder = Recorder<std::pair<std::shared_ptr<Owner>, int>>::create();
    auto subscription = recorder->subscribeTo(source.asObservable().withUnretained(owner));
    owner.reset();
    EXPECT_TRUE(recorder->events().empty());
    // Without a further element the object is never checked, so the subscription stays open.
    EXPECT_FALSE(subscription.isDisposed());
}

}  // namespace
