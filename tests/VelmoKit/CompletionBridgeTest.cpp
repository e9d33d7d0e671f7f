/*
 * Exercises the VelmoTask and VelmoService result types and the subscribe bridge that turns an
 * observable stream into completion calls. The task tests check three things: value() and error()
 * each read only their own case, reading a held task's value copies nothing while a temporary task
 * moves it out, and the transforms run only on success. The bridge tests feed PublishSubject,
 * just, empty and error streams into subscribe. Calls records each completion call as text, so
 * outcomes are compared as ordered string lists. Runs without a completion are checked through a
 * captured log instead.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KorKit/User/CapabilityError.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Client/Model/VelmoClientError.hpp"
#include "VelmoKit/Client/Model/VelmoService.hpp"
#include "VelmoKit/Client/Model/VelmoTask.hpp"
#include "VelmoKit/Extensions/CompletionBridge.hpp"
#include "VelmoKit/VelmoResourceError.hpp"
#include "VelmoTestSupport.hpp"
#include "platform/rx/Subjects.hpp"

namespace completion_bridge_test {

using platform::Unit;
using platform::rx::Observable;
using platform::rx::PublishSubject;
using VelmoKit::VelmoResourceError;
using Task = VelmoKit::VelmoTask<int, VelmoResourceError>;

// Every call of a completion, as text: "success 1", "error <description>".
struct Calls {
    // Completion outcomes in call order; each test compares this against the exact expected list.
    std::vector<std::string> seen;
    // The closure captures this, so the Calls object must outlive any subscription holding it. A
    // task without a value is treated as an error and its description is recorded.
    std::function<void(Task)> completion() {
        return [this](Task task) {
            if (auto value = task.value())
                seen.push_back("success " + std::to_string(*value));
            else
                seen.push_back("error " + task.error()->description());
        };
    }
};

// Both directions are checked: a success reports no error and an error reports no value, so
// neither accessor leaks the other case.
TEST(VelmoTask, ValueAndErrorReadOnlyTheirOwnCase) {
    const auto ok = Task::success(7);
    const auto failed = Task::error(VelmoResourceError::timeout());
    EXPECT_EQ(ok.kind(), Task::Case::success);
    EXPECT_EQ(ok.value(), 7);
    EXPECT_FALSE(ok.error().has_value());
    EXPECT_EQ(failed.kind(), Task::Case::error);
    EXPECT_FALSE(failed.value().has_value());
    EXPECT_EQ(failed.error()->kind(), VelmoResourceError::Case::timeout);
}

// Counts the copies made of it, so a test sees whether a value was handed out, copied or moved.
struct Counted {
    std::vector<std::string> items;
    // Shared by a value and all its copies, so the count read through any of them is the total
    // number of copy constructions; moves reuse the pointer and add nothing.
    std::shared_ptr<int> copies = std::make_shared<int>(0);

    explicit Counted(std::vector<std::string> items) : items(std::move(items)) {}
    // The only place the count rises. Moves are defaulted and copy assignment is deleted, so no
    // copy can happen uncounted.
    Counted(const Counted& other) : items(other.items), copies(other.copies) { ++*copies; }
    Counted(Counted&&) = default;
    Counted& operator=(const Counted&) = delete;
    Counted& operator=(Counted&&) = default;
};

TEST(VelmoTask, ValueOfAHeldTaskIsTheTasksOwnAndATemporaryTasksIsMovedOut) {
    using ListTask = VelmoKit::VelmoTask<Counted, VelmoResourceError>;
    auto task = ListTask::success(Counted({"ann", "bob"}));
    // Baseline taken after construction, since building the success may already copy; later checks
    // compare against it rather than against zero.
    const auto copiesBefore = *task.value()->copies;

    // Walking the list of a held task reads the task's own elements, however often it is read.
    std::vector<std::string> walked;
    for (auto& item : task.value()->items) walked.push_back(item);
    EXPECT_EQ(walked, (std::vector<std::string>{"ann", "bob"}));
    // Equal addresses across two calls show value() refers into the task instead of building a
    // fresh copy; the next check does the same through a const reference.
    EXPECT_EQ(&task.value()->items, &task.value()->items);
    const auto& held = task;
    EXPECT_EQ(&held.value()->items.front(), &task.value()->items.front());
    EXPECT_EQ(*task.value()->copies, copiesBefore) << "reading a held task's value copies nothing";

    // A temporary task hands its value over without copying it.
    const auto moved = std::move(task).value();
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->items, (std::vector<std::string>{"ann", "bob"}));
    EXPECT_EQ(*moved->copies, copiesBefore);
    // Built from a temporary and read as a temporary, the value is moved at every step and reaches
    // zero copies.
    const auto fresh = ListTask::success(Counted({"carol"})).value();
    EXPECT_EQ(fresh->items, std::vector<std::string>{"carol"});
    EXPECT_EQ(*fresh->copies, 0);

    // An error has no value, held or temporary.
    const auto failed = ListTask::error(VelmoResourceError::timeout());
    // Both the held and the temporary form of value() give an empty result for an error.
    EXPECT_FALSE(failed.value().has_value());
    EXPECT_FALSE(ListTask::error(VelmoResourceError::timeout()).value().has_value());
}

TEST(VelmoTask, TransformsRunOnlyOnSuccess) {
    // One counter for all three transforms on the failed task, so any single invocation would show
    // as a non-zero count.
    int runs = 0;
    const auto failed = Task::error(VelmoResourceError::notAllowed("x"));
    const auto mapped = failed.map([&](int v) {
        ++runs;
        return std::to_string(v);
    });
    const auto flat = failed.flatMap([&](int v) {
        ++runs;
        return VelmoKit::VelmoTask<std::string, VelmoResourceError>::success(std::to_string(v));
    });
    failed.doOnSuccess([&](int) { ++runs; });
    EXPECT_EQ(runs, 0);
    // map and flatMap pass the original error through, keeping the action given to notAllowed.
    EXPECT_EQ(mapped.error()->action(), "x");
    EXPECT_EQ(flat.error()->action(), "x");

    const auto ok = Task::success(2);
    EXPECT_EQ(ok.map([&](int v) {
                    ++runs;
                    return v * 10;
                }).value(),
              20);
    // Exactly one run, from the map on the success; no lambda given to the failed task was
    // invoked.
    EXPECT_EQ(runs, 1);
    // A success may turn into an error through flatMap.
    const auto refused = ok.flatMap([](int) { return Task::error(VelmoResourceError::forbidden("r")); });
    EXPECT_EQ(refused.error()->resource(), "r");
    // doOnError on a success must not call its handler, so the count stays at one.
    ok.doOnError([&](const VelmoResourceError&) { ++runs; });
    EXPECT_EQ(runs, 1);
    int seen = 0;
    // doOnSuccess runs at once, so seen is already set when the next check reads it.
    ok.doOnSuccess([&](int v) { seen = v; });
    EXPECT_EQ(seen, 2);
}

TEST(VelmoService, HoldsServiceOrCapabilityError) {
    using Service = VelmoKit::VelmoService<std::string>;
    const auto ok = Service::success(std::make_shared<std::string>("chats"));
    EXPECT_EQ(ok.kind(), Service::Case::success);
    EXPECT_EQ(*ok.value(), "chats");
    // On success error() is null, and on error value() is null, so a holder carries exactly one of
    // the two.
    EXPECT_EQ(ok.error(), nullptr);

    const auto refused = Service::error(KorKit::CapabilityError::requiredCapabilityNotGranted("+w3c-contacts-api"));
    EXPECT_EQ(refused.kind(), Service::Case::error);
    EXPECT_EQ(refused.value(), nullptr);
    const auto error = refused.error();
    // The assertion stops the test before a null result would be dereferenced.
    const auto* capability = platform::errorAs<KorKit::CapabilityError>(error);
    ASSERT_NE(capability, nullptr);
    EXPECT_EQ(capability->capability(), "+w3c-contacts-api");
}

TEST(CompletionBridge, EveryElementAndTheFailureReachTheCompletion) {
    PublishSubject<int> subject;
    Calls calls;
    auto subscription = VelmoKit::subscribe<VelmoResourceError>(subject.asObservable(), calls.completion());
    subject.onNext(1);
    subject.onNext(2);
    subject.onError(std::make_exception_ptr(VelmoResourceError::forbidden("r")));
    // The completion is called once per element, not once per stream: two successes, then the
    // error with its description.
    EXPECT_EQ(calls.seen, (std::vector<std::string>{"success 1", "success 2", "error forbidden(resource: \"r\")"}));
}

TEST(CompletionBridge, OneElementThenCompletionCallsOnce) {
    Calls calls;
    // just emits and then completes; only the element produces a call, and completion adds no
    // second one.
    VelmoKit::subscribe<VelmoResourceError>(Observable<int>::just(5), calls.completion());
    EXPECT_EQ(calls.seen, (std::vector<std::string>{"success 5"}));
}

TEST(CompletionBridge, AStreamEndingWithoutElementStillAnswersOnce) {
    Calls calls;
    VelmoKit::subscribe<VelmoResourceError>(Observable<int>::empty(), calls.completion());
    // A stream that ends without an element still answers exactly once, with an internalError
    // described as "No result".
    EXPECT_EQ(calls.seen, (std::vector<std::string>{"error internalError(description: \"No result\")"}));
}

TEST(CompletionBridge, NothingAfterDisposal) {
    PublishSubject<int> subject;
    Calls calls;
    auto subscription = VelmoKit::subscribe<VelmoResourceError>(subject.asObservable(), calls.completion());
    // After dispose neither the element nor the completion event arrives, not even the "No result"
    // error an elementless completion would otherwise produce.
    subscription.dispose();
    subject.onNext(1);
    subject.onCompleted();
    EXPECT_TRUE(calls.seen.empty());
}

TEST(CompletionBridge, ForeignFailuresArriveAsInternalErrorOfTheCompletionsType) {
    Calls calls;
    // Errors of another type, an ApiClientError and a std::runtime_error, arrive as internalError
    // carrying their own description text.
    VelmoKit::subscribe<VelmoResourceError>(Observable<int>::error(PipeKit::ApiClientError::timeout()), calls.completion());
    VelmoKit::subscribe<VelmoResourceError>(Observable<int>::error(std::runtime_error("boom")), calls.completion());
    EXPECT_EQ(calls.seen, (std::vector<std::string>{"error internalError(description: \"Request ended due to timeout\")",
                                                    "error internalError(description: \"boom\")"}));
}

TEST(CompletionBridge, WithoutCompletionTheWorkRunsAndAFailureIsLoggedUnderTheOperation) {
    velmotest::LogCapture log;
    int subscriptions = 0;
    // Counting subscriptions shows that passing no completion still subscribes and runs the work
    // exactly once.
    const auto work = Observable<Unit>::create([&](const platform::rx::Observer<Unit>& observer) {
        ++subscriptions;
        observer.onError(std::make_exception_ptr(VelmoKit::VelmoClientError::wrongCredential()));
        return platform::rx::Disposable();
    });
    // The empty braces mean no completion; the given source location names the function in the log
    // line, which shows it with "()" appended.
    VelmoKit::subscribe<VelmoKit::VelmoClientError>(work, {}, platform::log::SourceLocation::current(__FILE__, "logout"));
    EXPECT_EQ(subscriptions, 1);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, platform::log::Level::error);
    EXPECT_EQ(records[0].function, "logout()");
    EXPECT_EQ(records[0].message, "wrongCredential");
    EXPECT_EQ(records[0].loggerIdentifier, "VelmoSDK");
}

// Passes no source location, so the default must pick up this function's name.
void failingOperation() {
    VelmoKit::subscribe<VelmoResourceError>(Observable<int>::error(VelmoResourceError::timeout()), {});
}

TEST(CompletionBridge, TheCallersFunctionNamesTheLogLineByDefault) {
    velmotest::LogCapture log;
    failingOperation();
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].function, "failingOperation()");
}

TEST(CompletionBridge, ACompletionThatThrowsIsNotCalledASecondTime) {
    velmotest::LogCapture log;
    int calls = 0;
    // The completion throws on its first call. The exception does not reach the test; it is logged
    // at error level, and the completion is not called again with an error.
    VelmoKit::subscribe<VelmoResourceError>(Observable<int>::just(1), [&](Task) {
        ++calls;
        throw std::runtime_error("application fault");
    });
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, platform::log::Level::error);
    EXPECT_NE(log.records()[0].message.find("application fault"), std::string::npos);
}

}  // namespace completion_bridge_test
