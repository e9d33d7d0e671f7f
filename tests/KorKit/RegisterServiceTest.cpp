/*
 * Tests RegisterService: the sign-in bodies for each kind of Authentication, the credential fetch
 * that follows a sign-in, session renewal and deletion, and the suspend and resume transitions it
 * drives through the shared KorKit::States. Requests go to a FakeSocketClient inside a
 * KorKit::SocketHolder. The fake records each request and control message by index, and a test
 * answers them with reply, replyData, fail and answerControl. watch subscribes to a returned
 * stream and collects its values, error and completion into an Outcome. Because the Outcome is
 * shared with the callbacks, the result can be read after the fake has answered.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FakeSocketClient.hpp"
#include "KorKit/Register/RegisterService.hpp"
#include "KorTestSupport.hpp"
#include "PipeKit/ApiClientError.hpp"

namespace {

using KorKit::Authentication;
using KorKit::RegisterService;
using KorKit::User;
using PipeKit::ApiClientError;
using State = KorKit::States::State;
using Json = nlohmann::json;

// Collects what one stream delivers.
template <class T>
struct Outcome {
    std::vector<T> values;
    platform::rx::Error error;
    bool completed = false;

    // Gives nullopt both when no error came and when the error is not an ApiClientError, so
    // comparing it to a kind fails in either case.
    std::optional<ApiClientError::Case> errorKind() const {
        const auto* e = platform::errorAs<ApiClientError>(error);
        return e ? std::optional(e->kind()) : std::nullopt;
    }
};

template <class T>
std::shared_ptr<Outcome<T>> watch(const platform::rx::Observable<T>& stream) {
    // Each callback holds the shared_ptr, so the outcome outlives this call and fills in whenever
    // the stream emits, even synchronously during subscribe.
    auto outcome = std::make_shared<Outcome<T>>();
    stream.subscribe([outcome](const T& v) { outcome->values.push_back(v); }, [outcome](platform::rx::Error e) { outcome->error = e; },
                     [outcome] { outcome->completed = true; });
    return outcome;
}

class RegisterServiceTest : public kortest::KorFixture {
protected:
    // The fake is released before the base TearDown resets States and removes the log capture.
    void TearDown() override {
        socket_->release();
        KorFixture::TearDown();
    }

    // A fresh service for each call. All of them share holder_, so they share the same fake socket
    // and its request indices.
    std::shared_ptr<RegisterService> service() { return RegisterService::create(holder_); }

    // Decodes the fixture's sign-in reply into a User and, unless nullopt is passed, attaches a
    // credential record with the given id. Passing nullopt gives a user without a credential.
    User signedInUser(const std::optional<std::string>& credentialID = "c-1") {
        auto user = platform::json::decode<User>(kortest::loginReply());
        if (credentialID) user.credential = platform::json::decode<KorKit::Credential>(kortest::credentialRecord(*credentialID));
        return user;
    }

    std::shared_ptr<kortest::FakeSocketClient> socket_ = kortest::FakeSocketClient::create();
    // Declared after socket_ so that socket_ already exists when the holder is built from it.
    KorKit::SocketHolder holder_{socket_};
};

// A password sign-in splits the name at "@", sending the first part as username and the last as
// domain, with an empty domain when there is no "@". Anonymous sends empty name, password and
// domain fields, while a token sign-in sends only token and provider. Every body carries the
// location as context.
TEST_F(RegisterServiceTest, SignInBodiesFollowTheKindOfSignIn) {
    struct Case {
        Authentication authentication;
        Json body;
    };
    const Json context = {{"location", "https://kor.example.org"}};
    const std::vector<Case> cases = {
        {Authentication::basic("ann@example.org", "pw"),
         {{"grant_type", "password"}, {"username", "ann"}, {"password", "pw"}, {"domain", "example.org"}, {"context", context}}},
        {Authentication::basic("ann", "pw"),
         {{"grant_type", "password"}, {"username", "ann"}, {"password", "pw"}, {"domain", ""}, {"context", context}}},
        // Split at every "@": the first part is the name, the last the domain; the middle one is
        // not sent.
        {Authentication::basic("a@b@c", "pw"),
         {{"grant_type", "password"}, {"username", "a"}, {"password", "pw"}, {"domain", "c"}, {"context", context}}},
        {Authentication::basic("ann", ""),
         {{"grant_type", "password"}, {"username", "ann"}, {"password", ""}, {"domain", ""}, {"context", context}}},
        {Authentication::anonymous(),
         {{"grant_type", "anonymous"}, {"username", ""}, {"password", ""}, {"domain", ""}, {"context", context}}},
        {Authentication::token("tok", "idp"), {{"grant_type", "oauth2"}, {"token", "tok"}, {"provider", "idp"}, {"context", context}}},
    };
    // Each call adds one request to the shared fake, so request i belongs to case i. No reply is
    // given, because only what was sent counts. Every sign-in is a post to /login with no headers,
    // logged at debug level.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        watch(service()->registerUser(cases[i].authentication, "https://kor.example.org"));
        ASSERT_EQ(socket_->requestCount(), i + 1);
        const auto sent = socket_->dictionary(i);
        EXPECT_EQ(sent["body"], cases[i].body) << i;
        EXPECT_EQ(sent["pathname"], "/login");
        EXPECT_EQ(sent["method"], "post");
        EXPECT_EQ(sent["headers"], Json::object());
        EXPECT_EQ(socket_->request(i)->logLevel(), platform::log::Level::debug);
    }
}

TEST_F(RegisterServiceTest, ANamedSignInWithoutANameSendsNothing) {
    // An empty name and a name that is only a domain both yield an empty username. Each fails as
    // couldNotEncodeJSON without any request.
    for (const auto& name : {std::string(), std::string("@example.org")}) {
        const auto outcome = watch(service()->registerUser(Authentication::basic(name, "pa55-w0rd-secret"), "https://kor"));
        EXPECT_EQ(outcome->errorKind(), ApiClientError::Case::couldNotEncodeJSON) << name;
    }
    EXPECT_EQ(socket_->requestCount(), 0u);
}

TEST_F(RegisterServiceTest, SignInFetchesTheCredentialAndKeepsTheFirstRecord) {
    const auto outcome = watch(service()->registerUser(Authentication::basic("ann", "pa55-w0rd-secret"), "https://kor"));
    // The user id in this reply contains a space, so the test can see how it is escaped in the
    // credential query.
    socket_->reply(0, kortest::loginReply("u 1"));
    ASSERT_EQ(socket_->requestCount(), 2u);
    const auto credentials = socket_->dictionary(1);
    EXPECT_EQ(credentials["method"], "get");
    EXPECT_EQ(credentials["body"], Json::object());
    // The credential request authenticates with the access token from the sign-in reply as a
    // Bearer header.
    EXPECT_EQ(credentials["headers"], Json({{"Authorization", "Bearer access-secret-4711"}}));
    const auto path = credentials["pathname"].get<std::string>();
    // The two query members may come in either order, so both are accepted. The space in the user
    // id becomes %20.
    EXPECT_TRUE(path == "/credentials?type=ims&user=u%201" || path == "/credentials?user=u%201&type=ims") << path;

    socket_->reply(1, Json::array({kortest::credentialRecord("c-1"), kortest::credentialRecord("c-2"), kortest::credentialRecord("c-3")}));
    // Three records come back, but the stream emits one User with the first record and then
    // completes.
    ASSERT_EQ(outcome->values.size(), 1u);
    EXPECT_TRUE(outcome->completed);
    ASSERT_TRUE(outcome->values[0].credential);
    EXPECT_EQ(outcome->values[0].credential->credentialID, "c-1");
    EXPECT_EQ(outcome->values[0].session.sessionID, "s-1");

    // The console lines go through the logger and mask every secret.
    EXPECT_TRUE(logged("Data: {"));
    EXPECT_TRUE(logged("User: ***** User *****"));
    expectNoSecretsAnywhere();
}

TEST_F(RegisterServiceTest, SignInLinesObeyTheLogLevel) {
    // At info level the debug lines carrying the decoded reply and the User are not written.
    KorKit::KorLog::sharedInstance().setLevel(platform::log::Level::info);
    watch(service()->registerUser(Authentication::basic("ann", "pw"), "https://kor"));
    socket_->reply(0, kortest::loginReply());
    EXPECT_FALSE(logged("Data: "));
    EXPECT_FALSE(logged("User: "));
}

TEST_F(RegisterServiceTest, TokenSignInIsTracedWithoutSecretsAndWritesNoConsoleLines) {
    // The token passed in is itself one of the fixture secrets. The sign-in must complete, write
    // no console lines even at the default level, and still leave a trace line naming the login
    // without any secret.
    const auto outcome = watch(service()->registerUser(Authentication::token("access-secret-4711", "idp"), "https://kor"));
    socket_->reply(0, kortest::loginReply());
    socket_->reply(1, Json::array({kortest::credentialRecord("c-1")}));
    ASSERT_EQ(outcome->values.size(), 1u);
    EXPECT_FALSE(logged("Data: "));
    EXPECT_FALSE(logged("User: "));
    bool traced = false;
    for (const auto& line : traceLines()) traced = traced || line.find("Login") != std::string::npos;
    EXPECT_TRUE(traced);
    expectNoSecretsAnywhere();
}

// The blocks share one socket, so request indices run on. Request 0 fails, and the credential
// request is never made. Request 1 gets empty data and fails before any User line. Requests 2 and
// 3 get a login and then no credential records. Requests 4 and 5 get a login and then a record
// lacking its members. The empty holder adds nothing, which leaves six requests in all.
TEST_F(RegisterServiceTest, SignInFailures) {
    {
        const auto outcome = watch(service()->registerUser(Authentication::anonymous(), "https://kor"));
        socket_->fail(0, ApiClientError::badStatus(401));
        EXPECT_EQ(outcome->errorKind(), ApiClientError::Case::badStatus);
        EXPECT_EQ(socket_->requestCount(), 1u);  // no credential request
    }
    {
        const auto outcome = watch(service()->registerUser(Authentication::anonymous(), "https://kor"));
        socket_->replyData(1, {});  // a text body arrives as empty data
        EXPECT_EQ(outcome->errorKind(), ApiClientError::Case::decodableError);
        EXPECT_FALSE(logged("User: "));
    }
    {
        const auto outcome = watch(service()->registerUser(Authentication::anonymous(), "https://kor"));
        socket_->reply(2, kortest::loginReply());
        socket_->reply(3, Json::array());
        // An empty credential list fails as couldNotDecodeJSON and emits no User.
        EXPECT_EQ(outcome->errorKind(), ApiClientError::Case::couldNotDecodeJSON);
        EXPECT_TRUE(outcome->values.empty());
    }
    {
        const auto outcome = watch(service()->registerUser(Authentication::anonymous(), "https://kor"));
        socket_->reply(4, kortest::loginReply());
        socket_->reply(5, Json::array({{{"id", "c-1"}}}));
        EXPECT_EQ(outcome->errorKind(), ApiClientError::Case::decodableError);
    }
    holder_.accept(nullptr);
    EXPECT_EQ(watch(service()->registerUser(Authentication::anonymous(), "https://kor"))->errorKind(),
              ApiClientError::Case::clientNotReady);
    EXPECT_EQ(socket_->requestCount(), 6u);
}

TEST_F(RegisterServiceTest, RenewalAndUnregisterRequests) {
    // A slash in the session id shows the escaping in the session path.
    auto user = signedInUser();
    user.session.sessionID = "s/1";
    const auto renewal = watch(service()->renewSession(user));
    const auto renewed = socket_->dictionary(0);
    EXPECT_EQ(renewed["method"], "put");
    EXPECT_EQ(renewed["pathname"], "/sessions/s%2F1");
    // Renewal puts the credential's id as the registered member and is logged at verbose level.
    // Any reply body is accepted and yields one value before completion.
    EXPECT_EQ(renewed["body"], Json({{"registered", "c-1"}}));
    EXPECT_EQ(renewed["headers"], Json({{"Authorization", "Bearer access-secret-4711"}}));
    EXPECT_EQ(socket_->request(0)->logLevel(), platform::log::Level::verbose);
    socket_->reply(0, {{"ignored", true}});
    EXPECT_EQ(renewal->values.size(), 1u);
    EXPECT_TRUE(renewal->completed);

    const auto deletion = watch(service()->unregister(user));
    const auto deleted = socket_->dictionary(1);
    EXPECT_EQ(deleted["method"], "delete");
    EXPECT_EQ(deleted["pathname"], "/sessions/s%2F1");
    EXPECT_EQ(deleted["body"], Json::object());
    // Deletion uses an empty body and the debug level, and a 500 answer stays a badStatus failure.
    EXPECT_EQ(socket_->request(1)->logLevel(), platform::log::Level::debug);
    socket_->fail(1, ApiClientError::badStatus(500));
    EXPECT_EQ(deletion->errorKind(), ApiClientError::Case::badStatus);
}

// A deletion that a new sign-in's socket stop ended unanswered goes out again on the new socket.
// The server's word on the session is final: a session it finds gone (no live session carries the
// header, or none has the id) is deleted, on a resent try or the first one alike (an earlier
// logout that timed out may have been carried out). Any other refusal stays a failure.
TEST_F(RegisterServiceTest, ADeletionFindingTheSessionGoneIsASuccessOnAnyTry) {
    struct Case {
        const char* name;
        bool firstTryEndedUnanswered;
        std::optional<int> refusal;  // the answer to the last try, a success when none
        bool deleted;
    };
    const Case cases[] = {
        {"resent, answered", true, std::nullopt, true},
        {"resent, no live session", true, 401, true},
        {"resent, unknown session", true, 404, true},
        {"resent, server failure", true, 500, false},
        {"first try, no live session", false, 401, true},
        {"first try, unknown session", false, 404, true},
        {"first try, server failure", false, 500, false},
        {"first try, forbidden", false, 403, false},
    };
    // Each case builds its own pair of fakes and its own holder, so request indices and answers
    // never cross between cases.
    for (const auto& c : cases) {
        auto first = kortest::FakeSocketClient::create();
        auto second = kortest::FakeSocketClient::create();
        KorKit::SocketHolder holder{first};
        const auto deletion = watch(RegisterService::create(holder)->unregister(signedInUser()));
        ASSERT_EQ(first->requestCount(), 1u) << c.name;
        auto answering = first;
        // The holder gets the new socket before the old one stops, so when the stop ends the
        // deletion unanswered there is a socket to send it again on. The resent request must match
        // the first as a dictionary.
        if (c.firstTryEndedUnanswered) {
            holder.accept(second);
            first->stop();
            ASSERT_EQ(second->requestCount(), 1u) << c.name;
            EXPECT_EQ(second->dictionary(0), first->dictionary(0)) << c.name;
            answering = second;
        }
        // A 401 or 404 answer counts as deleted. A 500 or 403 answer stays a badStatus failure
        // with no value.
        if (c.refusal) answering->fail(0, ApiClientError::badStatus(*c.refusal));
        else answering->reply(0, Json::object());
        if (c.deleted) {
            EXPECT_EQ(deletion->values.size(), 1u) << c.name;
            EXPECT_TRUE(deletion->completed) << c.name;
            EXPECT_FALSE(deletion->error) << c.name;
        } else {
            EXPECT_EQ(deletion->errorKind(), ApiClientError::Case::badStatus) << c.name;
            EXPECT_TRUE(deletion->values.empty()) << c.name;
        }
        // The local fakes are released at the end of each case, as TearDown does for socket_.
        first->release();
        second->release();
    }
}

// Renewal needs both a credential and a session id, and deletion needs a session id and a socket.
// Each missing piece fails as clientNotReady, and no request goes out.
TEST_F(RegisterServiceTest, RenewalWithoutWhatItNeedsSendsNothing) {
    auto noSessionId = signedInUser();
    noSessionId.session.sessionID.clear();
    EXPECT_EQ(watch(service()->renewSession(signedInUser(std::nullopt)))->errorKind(), ApiClientError::Case::clientNotReady);
    EXPECT_EQ(watch(service()->renewSession(noSessionId))->errorKind(), ApiClientError::Case::clientNotReady);
    EXPECT_EQ(watch(service()->unregister(noSessionId))->errorKind(), ApiClientError::Case::clientNotReady);
    holder_.accept(nullptr);
    EXPECT_EQ(watch(service()->unregister(signedInUser()))->errorKind(), ApiClientError::Case::clientNotReady);
    EXPECT_EQ(socket_->requestCount(), 0u);
}

// --- Suspend and resume: every row of the state and pending-slot table.

enum class Slot { empty, suspend, resume };

// One row of the table: the state and pending slot before the call, and what is expected
// afterwards.
struct Row {
    State state;
    Slot slot;
    // Expected after the call:
    State stateAfter;
    // nullopt means the slot is empty after the call.
    std::optional<State> slotAfter;
    bool sends;  // suspend: control sent; resume: factory called and socket returned
};

// Brings the shared States to a row's starting point. The slot is emptied first, so a pending
// state left by an earlier row cannot leak in.
void prepare(KorKit::States& states, const Row& row) {
    states.nextPendingStateFrom(State::suspend);  // empty the slot
    if (row.slot == Slot::suspend) states.addPendingState(State::suspend);
    if (row.slot == Slot::resume) states.addPendingState(State::resume);
    states.setState(row.state);
}

// Only connected, resume and resuming with an empty slot send the suspend control and move to
// suspending, with suspend pending. A pending resume in those states, or in suspend, is replaced
// by suspend without sending. new_ and disconnected change nothing, and suspend or suspending with
// an empty slot stay as they are.
TEST_F(RegisterServiceTest, SuspendFollowsTheTable) {
    const auto S = State::suspend;
    const std::vector<Row> rows = {
        {State::new_, Slot::empty, State::new_, std::nullopt, false},
        {State::new_, Slot::resume, State::new_, State::resume, false},
        {State::disconnected, Slot::empty, State::disconnected, std::nullopt, false},
        {State::disconnected, Slot::suspend, State::disconnected, S, false},
        {State::connected, Slot::empty, State::suspending, S, true},
        {State::connected, Slot::resume, State::connected, S, false},
        {State::resume, Slot::empty, State::suspending, S, true},
        {State::resume, Slot::resume, State::resume, S, false},
        {State::resuming, Slot::empty, State::suspending, S, true},
        {State::resuming, Slot::resume, State::resuming, S, false},
        {State::suspend, Slot::empty, State::suspend, std::nullopt, false},
        {State::suspend, Slot::resume, State::suspend, S, false},
        {State::suspending, Slot::empty, State::suspending, std::nullopt, false},
        {State::suspending, Slot::suspend, State::suspending, S, false},
    };
    for (const auto& row : rows) {
        auto socket = kortest::FakeSocketClient::create();
        // Each row gets its own fake, so controlCount counts only this row's control message.
        holder_.accept(socket);
        prepare(states(), row);
        const bool acted = service()->suspend();
        EXPECT_EQ(states().currentState(), row.stateAfter) << KorKit::toString(row.state) << " slot " << int(row.slot);
        EXPECT_EQ(states().nextPendingStateFrom(State::resume), row.slotAfter) << KorKit::toString(row.state);
        EXPECT_EQ(socket->controlCount(), row.sends ? 1u : 0u) << KorKit::toString(row.state);
        // suspend reports acting when it sends, or when a pending slot existed outside new_ and
        // disconnected. For example, suspending with suspend pending sends nothing yet returns
        // true.
        EXPECT_EQ(acted, row.sends || (row.slot != Slot::empty && row.state != State::new_ && row.state != State::disconnected));
        if (row.sends) {
            EXPECT_EQ(socket->control(0).event, "control");
            EXPECT_EQ(socket->control(0).action, (PipeKit::SocketClient::ControlAction{{"action", "suspend"}}));
        }
    }
}

// Only suspend and suspending with an empty slot call the factory, move to resuming with resume
// pending, and return the new socket. A pending suspend in those states, or in resume, is replaced
// by resume without a call. new_, connected and disconnected change nothing, and a resume already
// pending in resuming stays.
TEST_F(RegisterServiceTest, ResumeFollowsTheTable) {
    const auto R = State::resume;
    const std::vector<Row> rows = {
        {State::new_, Slot::empty, State::new_, std::nullopt, false},
        {State::new_, Slot::suspend, State::new_, State::suspend, false},
        {State::connected, Slot::empty, State::connected, std::nullopt, false},
        {State::connected, Slot::suspend, State::connected, State::suspend, false},
        {State::disconnected, Slot::empty, State::disconnected, std::nullopt, false},
        {State::disconnected, Slot::suspend, State::disconnected, State::suspend, false},
        {State::resume, Slot::empty, State::resume, std::nullopt, false},
        {State::resume, Slot::suspend, State::resume, R, false},
        {State::resuming, Slot::empty, State::resuming, std::nullopt, false},
        {State::resuming, Slot::resume, State::resuming, R, false},
        {State::suspend, Slot::empty, State::resuming, R, true},
        {State::suspend, Slot::suspend, State::suspend, R, false},
        {State::suspending, Slot::empty, State::resuming, R, true},
        {State::suspending, Slot::suspend, State::suspending, R, false},
    };
    for (const auto& row : rows) {
        prepare(states(), row);
        const auto made = kortest::FakeSocketClient::create();
        int calls = 0;
        // The factory counts its calls and hands back a fixed fake, so the row can check that it
        // ran and that resume returned exactly that socket.
        const auto returned = service()->resume([&] {
            ++calls;
            return made;
        });
        EXPECT_EQ(states().currentState(), row.stateAfter) << KorKit::toString(row.state) << " slot " << int(row.slot);
        EXPECT_EQ(states().nextPendingStateFrom(State::suspend), row.slotAfter) << KorKit::toString(row.state);
        EXPECT_EQ(calls, row.sends ? 1 : 0) << KorKit::toString(row.state);
        // When the factory is not called, resume returns nullptr.
        EXPECT_EQ(returned, row.sends ? made : nullptr) << KorKit::toString(row.state);
    }
}

// The suspend goes out on socket_, and then a newer socket is placed in the holder. Answering on
// socket_ must stop only socket_, whatever the answer says, and set the state to suspend.
TEST_F(RegisterServiceTest, TheSuspendAnswerStopsTheSocketItWasSentOn) {
    states().setState(State::connected);
    service()->suspend();
    const auto newer = kortest::FakeSocketClient::create();
    holder_.accept(newer);
    socket_->answerControl(0, "anything at all");
    EXPECT_EQ(socket_->stopCount(), 1);
    EXPECT_FALSE(newer->stopped());
    EXPECT_EQ(states().currentState(), State::suspend);
    // The slot is the state listener's to empty.
    EXPECT_EQ(states().nextPendingStateFrom(State::suspend), State::suspend);
}

// With no socket nothing is sent: suspend returns false, and neither the state nor the slot
// changes.
TEST_F(RegisterServiceTest, SuspendWithAnEmptyHolderChangesNothing) {
    holder_.accept(nullptr);
    states().setState(State::connected);
    EXPECT_FALSE(service()->suspend());
    EXPECT_EQ(states().currentState(), State::connected);
    EXPECT_EQ(states().nextPendingStateFrom(State::suspend), std::nullopt);
}

// When the factory yields no socket, resume returns nullptr and the state drops to disconnected
// instead of staying in resuming. The slot is left empty and the failure is logged.
TEST_F(RegisterServiceTest, AResumeWithoutSocketDoesNotLeaveTheStateStuck) {
    states().setState(State::suspend);
    EXPECT_EQ(service()->resume([] { return nullptr; }), nullptr);
    EXPECT_EQ(states().currentState(), State::disconnected);
    EXPECT_EQ(states().nextPendingStateFrom(State::suspend), std::nullopt);
    EXPECT_TRUE(logged("Resume failed"));
}

}  // namespace
