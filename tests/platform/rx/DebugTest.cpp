/*
 * Checks the debug operator's trace lines: their wording and time stamp, how element values are
 * rendered and which parts are masked. It also checks that tracing never changes what the stream
 * delivers. The Debug fixture installs a trace writer that collects lines under a mutex and puts
 * the previous writer back afterwards. traced() does the same for a single just() and returns the
 * rendered text of its first event.
 */
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RxTestSupport.hpp"
#include "tests/support/LowerLayerDebug.hpp"

namespace {

using namespace rxtest;
using Ints = rx::Observable<int>;

class Debug : public ::testing::Test {
protected:
    // Held as a member, so it is in place for the whole of each test.
    testsupport::LowerLayerDebugOn debugLines_;
    void SetUp() override {
        previous_ = rx::setTraceWriter([this](const std::string& line) {
            // Lines are appended under mutex_, which lines() also takes before reading them.
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    void TearDown() override { rx::setTraceWriter(previous_); }

    // The lines without their time stamps, after checking each has one.
    Lines lines() {
        std::lock_guard lock(mutex_);
        // A date, a time with milliseconds and ": ", with the rest of the line captured as group
        // 1.
        static const std::regex stamped(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}: (.*)$)");
        Lines out;
        for (const auto& line : lines_) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
            // When a line lacks a time stamp, the failed EXPECT is recorded and the raw line is
            // kept, so the comparison that follows still shows it.
            out.push_back(m.size() > 1 ? m[1].str() : line);
        }
        return out;
    }

    std::mutex mutex_;
    Lines lines_;
    rx::TraceWriter previous_;
};

TEST_F(Debug, TracesSubscriptionEventsAndDisposal) {
    // Each step prints as "<label> -> ...": the subscription, every event, then the disposal that
    // follows the completion.
    Ints::from({1, 2}).debug("Socket request: 4").subscribe();
    EXPECT_EQ(lines(), (Lines{"Socket request: 4 -> subscribed", "Socket request: 4 -> Event next(1)",
                              "Socket request: 4 -> Event next(2)", "Socket request: 4 -> Event completed",
                              "Socket request: 4 -> isDisposed"}));
}

TEST_F(Debug, TracesErrorsAndDisposalByTheSubscriber) {
    Ints::error(makeError("refused")).debug("Login").subscribe([](int) {}, [](rx::Error) {});
    rx::PublishSubject<int> subject;
    // The second argument is shown in parentheses after the label.
    auto subscription = subject.asObservable().debug("Zim Login", "resume()").subscribe();
    subscription.dispose();
    EXPECT_EQ(lines(), (Lines{"Login -> subscribed", "Login -> Event error(refused)", "Login -> isDisposed",
                              "Zim Login (resume()) -> subscribed", "Zim Login (resume()) -> isDisposed"}));
}

// Has a description() that the trace uses in place of the raw fields.
struct Session {
    std::string user;
    std::string token;
    std::string description() const { return "Session user: " + user; }  // leaves the token out
};
// Has no description, so the trace shows no value for it at all.
struct Opaque {
    std::string secret;
};

template <class T>
std::string traced(const T& value) {
    testsupport::LowerLayerDebugOn debugLines;
    Lines captured;
    auto previous = rx::setTraceWriter([&](const std::string& line) { captured.push_back(line); });
    rx::Observable<T>::just(value).debug("x").subscribe();
    rx::setTraceWriter(previous);
    // Index 0 holds the subscription line and index 1 the first event; the text after "-> " is
    // returned.
    const auto& line = captured.at(1);
    return line.substr(line.find("-> ") + 3);
}

TEST(DebugPrinting, ShowsOnlyWhatIsSafe) {
    EXPECT_EQ(traced(42), "Event next(42)");
    EXPECT_EQ(traced(std::int64_t{-7}), "Event next(-7)");
    EXPECT_EQ(traced(2.5), "Event next(2.5)");
    EXPECT_EQ(traced(true), "Event next(true)");
    EXPECT_EQ(traced(rx::Unit{}), "Event next(())");
    EXPECT_EQ(traced(std::string("room-12")), "Event next(room-12)");
    EXPECT_EQ(traced(std::optional<int>{}), "Event next(nil)");
    EXPECT_EQ(traced(std::optional<int>{3}), "Event next(3)");
    EXPECT_EQ(traced(Session{"alice", "s3cr3t"}), "Event next(Session user: alice)");
    EXPECT_EQ(traced(Opaque{"s3cr3t"}), "Event next");
}

TEST(DebugPrinting, NeverShowsSecrets) {
    const nlohmann::json login = {{"request", "login"}, {"token", "abc123"}, {"payload", {{"credential", "pw"}}}};
    const auto json = traced(login);
    EXPECT_EQ(json.find("abc123"), std::string::npos) << json;
    EXPECT_EQ(json.find("pw\""), std::string::npos) << json;
    // Members that are not secret still appear, so masking works member by member rather than on
    // the whole object.
    EXPECT_NE(json.find("\"request\":\"login\""), std::string::npos) << json;

    const auto text = traced(login.dump());
    EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
    EXPECT_NE(text.find("login"), std::string::npos) << text;

    // The rule of every log line: a secret name used as a member name is masked, a secret word in
    // prose is not.
    EXPECT_EQ(traced(std::string(R"(bad request: {"password":"abc123"})")), "Event next(<redacted>)");
    EXPECT_EQ(traced(std::string("access_token=abc123")), "Event next(<redacted>)");
    EXPECT_EQ(traced(std::string("[401] invalid token")), "Event next([401] invalid token)");
}

// A string element may hold JSON text nested far deeper than any message the kit reads (a request
// id from a server's event): it is traced as opaque text, never parsed, nor walked level by level.
TEST(DebugPrinting, TextNestedFarTooDeepIsOpaque) {
    // 200,000 brackets on each side; the text is only treated as a string, so its depth costs
    // nothing extra.
    constexpr std::size_t levels = 200'000;
    const auto deep = [](const std::string& inner) { return std::string(levels, '[') + inner + std::string(levels, ']'); };
    const std::string brackets = deep("");
    const std::string secret = deep(R"({"token":"deep-secret"})");
    // Compared with == instead of EXPECT_EQ, so a failure does not print the two 400,000-character
    // strings.
    EXPECT_TRUE(traced(brackets) == "Event next(" + brackets + ")") << "the brackets are not shown as they are";
    EXPECT_EQ(traced(secret), "Event next(<redacted>)");
    EXPECT_EQ(traced(nlohmann::json{{"requestID", secret}}), R"(Event next({"requestID":"<redacted>"}))");
}

// Tracing changes nothing the stream does: an element or an error that cannot be shown, and a trace
// writer that fails, still let every event through (the writer's failure is reported once).
TEST(DebugPrinting, ARenderingOrAWriterThatFailsChangesNothing) {
    struct Undescribable {
        std::string description() const { throw std::runtime_error("no description"); }
    };
    class UndescribableError : public platform::Error {
    public:
        std::string domain() const override { return "test"; }
        std::string description() const override { throw std::runtime_error("no description"); }
    };
    // A description() that throws is caught and replaced with a placeholder.
    EXPECT_EQ(traced(Undescribable{}), "Event next(<not shown: rendering failed>)");

    testsupport::LowerLayerDebugOn debugLines;
    const auto previous = rx::setTraceWriter([](const std::string&) { throw std::runtime_error("writer failed"); });
    // The writer's failure is reported on standard error, which is captured here.
    testing::internal::CaptureStderr();
    std::vector<int> seen;
    bool completed = false;
    bool failed = false;
    Ints::from({1, 2, 3}).debug("x").subscribe([&](int value) { seen.push_back(value); }, {}, [&] { completed = true; });
    // An error whose description throws must still reach the error handler.
    Ints::error(std::make_exception_ptr(UndescribableError())).debug("e").subscribe({}, [&](rx::Error) { failed = true; });
    const auto reported = testing::internal::GetCapturedStderr();
    rx::setTraceWriter(previous);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(completed);
    EXPECT_TRUE(failed);
    const auto first = reported.find("the trace writer failed");
    EXPECT_NE(first, std::string::npos) << reported;
    // A second match after the first would mean the failure was reported more than once.
    EXPECT_EQ(reported.find("the trace writer failed", first + 1), std::string::npos) << reported;
}

TEST(DebugPrinting, WritesToStandardOutputByDefault) {
    testsupport::LowerLayerDebugOn debugLines;
    testing::internal::CaptureStdout();
    Ints::just(5).debug("stdout").subscribe();
    const auto out = testing::internal::GetCapturedStdout();
    // With no writer installed, lines go to standard output, each ending in a newline.
    EXPECT_NE(out.find("stdout -> Event next(5)\n"), std::string::npos) << out;
}

}  // namespace
