/*
 * Tests the conference service on fake media clients, a fake conference log, and a user resolver
 * whose cache is filled before each test. Incoming invitations go from the media client's
 * conference subject through caller-name resolution to the delegate and the reactive stream. Log
 * entries go from the log service or the pushed events through participant resolution in the same
 * way. failLookups lets each test decide when pending server lookups end, so delivery order can be
 * checked against resolution order. Further tests cover creating rooms, mapping creation errors,
 * and the service following the stack's media client across registrations.
 */
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Client/VelmoClient.hpp"
#include "VelmoKit/Conference/Conferences.hpp"
#include "VelmoKit/Conference/Model/RxVelmoConference.hpp"
#include "VelmoKit/Conference/Nimbo/NimboConference.hpp"
#include "VelmoKit/Conference/Nimbo/RxNimboConference.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "VelmoKit/Stack/Nimbo/NimboStack.hpp"
#include "NimboKit/Client/NimboClient.hpp"
#include "ZimKit/ZimClient.hpp"
#include "ConferenceFakes.hpp"
#include "ConferenceTestSupport.hpp"
#include "KitFakes.hpp"
#include "ResolverFakes.hpp"
#include "tests/ZimKit/FakeSocketClient.hpp"
#include "VelmoTestSupport.hpp"

namespace conferences_test {

using conferencefakes::FakeConference;
using KorKit::ConferenceEntry;
using PipeKit::ApiClientError;
using VelmoKit::Conferences;
using VelmoKit::VelmoClientError;
using VelmoKit::VelmoConference;
using VelmoKit::VelmoConferenceEntry;
using VelmoKit::VelmoConferenceError;
using velmotest::Recorder;
using Entries = Conferences::Entries;

// Records what the service hands to its conference and log delegates, appending under one mutex so
// callbacks from another thread do not interleave; tests read the vectors directly after the calls
// return.
class RecordingConferencesDelegate : public VelmoKit::ConferencesDelegate, public VelmoKit::VelmoConferenceEntriesDelegate {
public:
    void newConference(const std::shared_ptr<Conferences>&, const std::shared_ptr<VelmoConference>& conference,
                       const std::string& caller) override {
        std::lock_guard lock(mutex_);
        conferences.push_back(conference);
        callers.push_back(caller);
    }
    void newConferenceEntry(const std::shared_ptr<Conferences>&, const std::shared_ptr<VelmoConferenceEntry>& entry) override {
        std::lock_guard lock(mutex_);
        rooms.push_back(entry->room());
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<VelmoConference>> conferences;
    std::vector<std::string> callers;
    std::vector<std::string> rooms;
};

// The conference log as the test answers it.
class FakeLogService : public KorKit::ConferenceLogService {
public:
    // Records every (since, limit) request and returns the one shared subject, so each caller sees
    // whatever the test later pushes into answer.
    platform::rx::Observable<std::vector<ConferenceEntry>> conferencesEntries(std::optional<platform::Date> since,
                                                                              std::int64_t limit) override {
        asked.emplace_back(since, limit);
        return answer.asObservable();
    }

    std::vector<std::pair<std::optional<platform::Date>, std::int64_t>> asked;
    platform::rx::PublishSubject<std::vector<ConferenceEntry>> answer;
};

class FakeLogEvents : public KorKit::ConferenceLogEventHandler {
public:
    // Hands out the entries subject, so tests push log entries with entries.onNext.
    platform::rx::Observable<ConferenceEntry> newConferenceEntry() const override { return entries.asObservable(); }
    platform::rx::PublishSubject<ConferenceEntry> entries;
};

// A log record with one participant at `address`.
ConferenceEntry logRecord(const std::string& room, const std::string& address) {
    ConferenceEntry entry;
    entry.roomId = room;
    // Only the address is set; addresses the resolver cache holds, such as "kor-user:1", resolve
    // at once, and any other address needs a server lookup.
    entry.participants.push_back({address, 0});
    return entry;
}

// Room names of a log list, compared as a vector so the order of entries is checked too.
std::vector<std::string> roomsOf(const Entries& entries) {
    std::vector<std::string> rooms;
    for (const auto& entry : entries) rooms.push_back(entry->room());
    return rooms;
}

// The service on a fake media client and conference log, with a resolver whose cache knows ann
// (gateway name "gw-ann", address "kor-user:1") and bob.
class ConferencesTest : public testing::Test {
protected:
    // Asking for ann starts lookup 0 at the fake server; answering it with both records fills the
    // cache, so later lookups of ann or bob finish without the server.
    void SetUp() override {
        Recorder<std::string> warmUp(resolver->username("ann"));
        resolverService->reply(0, {kitfakes::record("1", "ann"), kitfakes::record("2", "bob")});
    }
    // Answers every lookup the server was asked for so far with "not found".
    void failLookups() {
        // Fails only lookups not yet answered. Example: SetUp answered lookup 0, so with two new
        // lookups count() is 3, indexes 1 and 2 fail and answered_ becomes 3.
        for (std::size_t i = answered_; i < resolverService->count(); ++i) resolverService->fail(i);
        answered_ = resolverService->count();
    }
    void invite(const std::shared_ptr<FakeConference>& conference, const std::string& caller) {
        // Delivers an incoming conference with the caller's gateway name, as the media client
        // would.
        client->conferences.onNext(NimboKit::IncomingConference{conference, caller});
    }

    std::shared_ptr<kitfakes::FakeResolverService> resolverService = std::make_shared<kitfakes::FakeResolverService>();
    std::shared_ptr<VelmoKit::UserResolver> resolver = VelmoKit::UserResolver::create(resolverService);
    std::shared_ptr<kitfakes::FakeGatewayClient> client = std::make_shared<kitfakes::FakeGatewayClient>();
    std::shared_ptr<FakeLogService> logService = std::make_shared<FakeLogService>();
    std::shared_ptr<FakeLogEvents> logEvents = std::make_shared<FakeLogEvents>();
    // Members are initialised in declaration order, so the resolver, log fakes and client already
    // exist when the service is built from them.
    std::shared_ptr<Conferences> conferences = Conferences::create(resolver, {logService, logEvents}, client);
    std::shared_ptr<RecordingConferencesDelegate> delegate = std::make_shared<RecordingConferencesDelegate>();
    // Starts at 1 because lookup 0 was already answered in SetUp.
    std::size_t answered_ = 1;
};

TEST_F(ConferencesTest, OneInvitationGivesOneConferenceAndOneJoinHoweverManyListen) {
    conferences->setConferencesDelegate(delegate);
    Recorder<Conferences::IncomingConference> first(conferences->reactive().newConferenceEvent());
    Recorder<Conferences::IncomingConference> second(conferences->reactive().newConferenceEvent());
    auto media = FakeConference::make(true, true);  // answers an own invitation request
    invite(media, "gw-ann");

    // Two listeners still lead to one subscription on the media client and one conference object,
    // which both listeners and the delegate receive.
    EXPECT_EQ(client->conferenceSubscriptions(), 1);
    ASSERT_EQ(first.values().size(), 1u);
    ASSERT_EQ(second.values().size(), 1u);
    EXPECT_EQ(first.values()[0].first, second.values()[0].first);
    // The gateway name "gw-ann" reaches listeners as the resolved name "ann".
    EXPECT_EQ(first.values()[0].second, "ann");
    ASSERT_EQ(delegate->conferences.size(), 1u);
    EXPECT_EQ(delegate->callers, std::vector<std::string>{"ann"});
    const auto object = std::dynamic_pointer_cast<VelmoKit::NimboConference>(delegate->conferences[0]);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->conference(), media);
    EXPECT_EQ(std::dynamic_pointer_cast<VelmoKit::RxNimboConference>(first.values()[0].first)->conference(), media);
    // The answer to the user's own request is joined exactly once by the service, not once per
    // listener, and is not declined.
    EXPECT_EQ(media->joined().size(), 1u);
    EXPECT_TRUE(media->declines.empty());
}

TEST_F(ConferencesTest, AnOrdinaryInvitationIsHandedOnUnjoined) {
    conferences->setConferencesDelegate(delegate);
    // An ordinary invitation reaches the delegate, but joining is left to whoever receives it.
    auto media = FakeConference::make(true, false);
    invite(media, "gw-ann");
    EXPECT_EQ(delegate->conferences.size(), 1u);
    EXPECT_TRUE(media->joined().empty());
}

// A "replyOf" the media client did not verify (it names no pending request of this user, or
// comes from someone else than that request's invitee) turns nothing on.
TEST_F(ConferencesTest, AnUnverifiedReplyIsAnOrdinaryInvitation) {
    conferences->setConferencesDelegate(delegate);
    Recorder<Conferences::IncomingConference> stream(conferences->reactive().newConferenceEvent());
    // The conference claims to answer "request-1", but the media client did not verify it.
    auto media = FakeConference::claimingReplyOf("request-1");
    invite(media, "gw-ann");
    ASSERT_EQ(delegate->conferences.size(), 1u);
    ASSERT_EQ(stream.values().size(), 1u);
    EXPECT_TRUE(media->joined().empty());
    EXPECT_FALSE(delegate->conferences[0]->isAnswerToInvitationRequest());
    EXPECT_FALSE(stream.values()[0].first->isAnswerToInvitationRequest());
}

// The whole road from the signalling server, with the real media client: a stranger's made-up
// "replyOf" gets no login to its media room (nor camera or microphone); the answer to the user's
// own request from its invitee is joined.
TEST_F(ConferencesTest, OnlyTheMediaClientsVerifiedAnswerIsJoinedByItself) {
    std::shared_ptr<zimtest::FakeSocketClient> signalling;
    std::vector<std::shared_ptr<zimtest::FakeSocketClient>> mediaSockets;
    // The signalling factory keeps the one socket it makes, so the test can answer the login and
    // push invitations on it.
    auto zim = ZimKit::ZimClient::create("wss://signalling.example/zim", [&](const std::string&, const auto& handler) {
        signalling = std::make_shared<zimtest::FakeSocketClient>(handler);
        return signalling;
    });
    // Each media room connection gets a new socket; they are kept in creation order, so socket i
    // belongs to invitation i.
    auto media = NimboKit::NimboClient::create(zim, [&](const std::string&, const std::shared_ptr<NimboKit::NimboEventHandler>& handler) {
        auto socket = std::make_shared<zimtest::FakeSocketClient>(handler);
        mediaSockets.push_back(socket);
        return std::static_pointer_cast<PipeKit::SocketClient>(socket);
    });
    // No log service or events here; only incoming conferences are exercised.
    auto service = Conferences::create(resolver, {}, media);
    service->setConferencesDelegate(delegate);
    Recorder<platform::Unit> connected(media->connect("gw-ann", "secret"));
    // Answers the connect request, which completes the media client's login with a session and
    // peer id.
    signalling->replyToLast({{"token", "session-secret"}, {"username", "gw-ann"}, {"id", "peer-1"}});
    // Makes "request-1" a pending request of this user whose invitee is "gw-bob"; only a reply
    // naming it and coming from gw-bob can pass verification.
    Recorder<ZimKit::InvitationResponse> requested(media->requestInvitation("request-1", "gw-bob", {{"video", true}, {"audio", true}}));

    // Pushes one invitation from the signalling server, with a room payload naming its media
    // server, token and the sender as the only participant.
    const auto invitation = [&](const std::string& id, const std::string& from, const std::string& replyOf) {
        const zimtest::Json room{{"room", "room-" + id},
                                 {"owner", from},
                                 {"record", false},
                                 {"server", {{"https", "https://media.example/socket.io"}}},
                                 {"ice", zimtest::Json::array()},
                                 {"token", "room-token"},
                                 {"participants", zimtest::Json::array({from})}};
        signalling->push({{"request", "invitation"},
                          {"requestID", id},
                          {"from", from},
                          {"to", "gw-ann"},
                          {"mediatypes", {{"video", true}, {"audio", true}}},
                          {"payload", room},
                          {"replyOf", replyOf}});
    };
    invitation("i-1", "gw-mallory", "request-1");  // names the request, but does not come from its invitee
    invitation("i-2", "gw-bob", "made-up");        // from the invitee, naming no request of ours
    invitation("i-3", "gw-bob", "request-1");      // the answer
    // Ends any caller lookups still pending, so every queued conference is delivered before the
    // checks.
    failLookups();

    ASSERT_EQ(delegate->conferences.size(), 3u);
    // Every invitation opens a media socket, but only a joined room sends anything on it.
    ASSERT_EQ(mediaSockets.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const bool answer = i == 2;
        EXPECT_EQ(delegate->conferences[i]->isAnswerToInvitationRequest(), answer) << "invitation " << i + 1;
        const auto requests = mediaSockets[i]->requests();
        if (answer) {
            ASSERT_EQ(requests.size(), 1u) << "one media login, shared by every join";
            EXPECT_EQ(requests[0]["request"], "login");
        } else {
            EXPECT_TRUE(requests.empty()) << "invitation " << i + 1 << " is not joined";
        }
    }
}

// Nobody could ever answer it: the caller hears a decline instead of ringing until it gives up.
TEST_F(ConferencesTest, WithNobodyListeningAnInvitationIsDeclined) {
    // No delegate and no stream listener are present when the invitation arrives.
    auto media = FakeConference::make(true, true);
    invite(media, "gw-ann");
    // The service declines exactly once, with code 603, and does not join.
    EXPECT_EQ(media->declines, std::vector<int>{603});
    EXPECT_TRUE(media->joined().empty());

    // A delegate set afterwards hears nothing of it.
    conferences->setConferencesDelegate(delegate);
    EXPECT_TRUE(delegate->conferences.empty());
}

TEST_F(ConferencesTest, IncomingConferencesKeepTheirOrderWhateverOrderTheirCallersResolveIn) {
    conferences->setConferencesDelegate(delegate);
    Recorder<Conferences::IncomingConference> stream(conferences->reactive().newConferenceEvent());
    // Not in the cache, so its name waits for a server lookup.
    invite(FakeConference::make(true), "gw-stranger");  // needs the server
    invite(FakeConference::make(true), "gw-ann");       // known at once
    // ann's conference is held back behind the stranger's, whose lookup is still pending.
    EXPECT_TRUE(delegate->callers.empty());
    failLookups();
    // A failed lookup falls back to the gateway name, and the two conferences keep their arrival
    // order.
    EXPECT_EQ(delegate->callers, (std::vector<std::string>{"gw-stranger", "ann"}));
    ASSERT_EQ(stream.values().size(), 2u);
    EXPECT_EQ(stream.values()[1].second, "ann");
}

TEST_F(ConferencesTest, TheStreamFaceCompletesOnceTheServiceIsGone) {
    Recorder<Conferences::IncomingConference> stream(conferences->reactive().newConferenceEvent());
    // The recorder's subscription does not keep the service alive; dropping the last owner
    // completes the stream.
    conferences.reset();
    EXPECT_TRUE(stream.completed());
}

TEST_F(ConferencesTest, ACreatedConferenceCarriesItsDelegate) {
    auto conferenceDelegate = std::make_shared<conferencetest::RecordingDelegate>();
    auto outcome = conferencetest::Outcomes<std::shared_ptr<VelmoConference>>::make();
    // Requests a recorded room; the result arrives through the completion only after the client's
    // room request emits and completes.
    conferences->createConference(true, conferenceDelegate, outcome->completion());
    ASSERT_EQ(client->roomRequests.size(), 1u);
    EXPECT_TRUE(client->roomRequests[0].recording);
    auto media = FakeConference::make();
    client->roomRequests[0].observer.onNext(media);
    client->roomRequests[0].observer.onCompleted();
    // One successful task, whose conference carries the delegate given at creation.
    ASSERT_TRUE(outcome->onlySuccess());
    const auto object = *outcome->tasks()[0].value();
    EXPECT_EQ(object->delegate(), conferenceDelegate);
}

// One case of a failing room request: the client error, the conference error it should become, and
// text the description should contain.
struct CreateFailure {
    std::string name;
    ApiClientError error;
    VelmoConferenceError::Case expected;
    std::string description;  // of an internal error
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const CreateFailure& c, std::ostream* os) { *os << c.name; }

// The plain fixture with a CreateFailure parameter per instance.
class CreateFailures : public ConferencesTest, public testing::WithParamInterface<CreateFailure> {};

TEST_P(CreateFailures, AreAdaptedWithAnEmptyResource) {
    auto outcome = conferencetest::Outcomes<std::shared_ptr<VelmoConference>>::make();
    conferences->createConference(false, nullptr, outcome->completion());
    // The room request fails with the case's client error before producing any conference.
    client->roomRequests.at(0).observer.onError(std::make_exception_ptr(GetParam().error));
    const auto error = outcome->onlyError();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), GetParam().expected);
    // Only internal errors have their description checked.
    if (error->kind() == VelmoConferenceError::Case::internalError) {
        EXPECT_NE(error->localizedDescription().find(GetParam().description), std::string::npos) << error->description();
    }
}

// 403 maps to forbidden, 404 to participantNotFound, any other status and a timeout to
// internalError; the status case must say "Server error 500". Instance names come from each case's
// name.
INSTANTIATE_TEST_SUITE_P(Statuses, CreateFailures,
                         testing::Values(CreateFailure{"Forbidden", ApiClientError::badStatus(403), VelmoConferenceError::Case::forbidden, ""},
                                         CreateFailure{"NotFound", ApiClientError::badStatus(404),
                                                       VelmoConferenceError::Case::participantNotFound, ""},
                                         CreateFailure{"OtherStatus", ApiClientError::badStatus(500),
                                                       VelmoConferenceError::Case::internalError, "Server error 500"},
                                         CreateFailure{"Timeout", ApiClientError::timeout(), VelmoConferenceError::Case::internalError, ""}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ConferencesTest, TheLogKeepsTheServersOrderWhateverOrderItsNamesResolveIn) {
    // Subscribing starts one log request, with no start date and a limit of 10.
    Recorder<Entries> log(conferences->reactive().conferencesEntries());
    ASSERT_EQ(logService->asked.size(), 1u);
    EXPECT_EQ(logService->asked[0].first, std::nullopt);
    EXPECT_EQ(logService->asked[0].second, 10);
    // "kor-user:9" needs a server lookup while "kor-user:1" is ann in the cache.
    logService->answer.onNext({logRecord("first", "kor-user:9"), logRecord("second", "kor-user:1")});
    logService->answer.onCompleted();
    // Nothing is emitted while any participant of the list is still unresolved.
    EXPECT_TRUE(log.values().empty());
    failLookups();
    // One list, in the server's order, with the cached participant shown by name.
    ASSERT_EQ(log.values().size(), 1u);
    EXPECT_EQ(roomsOf(log.values()[0]), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(log.values()[0][1]->participants(), std::vector<std::string>{"ann"});
}

TEST_F(ConferencesTest, AnEmptyLogIsAnEmptyList) {
    std::vector<VelmoKit::VelmoTask<Entries, VelmoClientError>> tasks;
    // The completion form of the log request; its task receives the result once the service
    // answers.
    conferences->conferencesEntries([&](auto task) { tasks.push_back(task); });
    // An empty answer is a success with an empty list, not an error.
    logService->answer.onNext({});
    logService->answer.onCompleted();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_TRUE(tasks[0].value()->empty());
}

TEST_F(ConferencesTest, ALogRequestFailureIsAnInternalErrorForTheCompletionAndUnchangedForTheStream) {
    std::vector<VelmoKit::VelmoTask<Entries, VelmoClientError>> tasks;
    conferences->conferencesEntries([&](auto task) { tasks.push_back(task); });
    Recorder<Entries> stream(conferences->reactive().conferencesEntries());
    // One failure reaches both faces: the completion sees an internalError, the stream sees the
    // original ApiClientError.
    logService->answer.onError(std::make_exception_ptr(ApiClientError::timeout()));
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].error()->kind(), VelmoClientError::Case::internalError);
    EXPECT_NE(platform::errorAs<ApiClientError>(stream.error()), nullptr);
}

TEST_F(ConferencesTest, WithoutLogServiceOrEventsTheLogIsNotAllowed) {
    // A service made without log service or events.
    auto bare = Conferences::create(resolver, {}, client);
    std::vector<VelmoKit::VelmoTask<Entries, VelmoClientError>> tasks;
    bare->conferencesEntries([&](auto task) { tasks.push_back(task); });
    ASSERT_EQ(tasks.size(), 1u);
    // The log request fails with actionNotAllowed for the action "conference-log", naming no user.
    EXPECT_EQ(tasks[0].error()->kind(), VelmoClientError::Case::actionNotAllowed);
    EXPECT_EQ(tasks[0].error()->action(), "conference-log");
    EXPECT_EQ(tasks[0].error()->user(), "");
    Recorder<std::shared_ptr<VelmoConferenceEntry>> pushed(bare->reactive().newConferenceEntry());
    // The pushed-entries stream fails at once with a VelmoClientError.
    EXPECT_NE(platform::errorAs<VelmoClientError>(pushed.error()), nullptr);
    bare->setConferenceLogDelegate(delegate);  // never hears anything, and nothing fails
}

TEST_F(ConferencesTest, PushedEntriesKeepTheServersOrderAndReachTheDelegateOnce) {
    // Set, cleared and set again: the delegate must still hear each entry only once.
    conferences->setConferenceLogDelegate(delegate);
    conferences->setConferenceLogDelegate(nullptr);
    conferences->setConferenceLogDelegate(delegate);
    Recorder<std::shared_ptr<VelmoConferenceEntry>> stream(conferences->reactive().newConferenceEntry());
    logEvents->entries.onNext(logRecord("first", "kor-user:9"));
    logEvents->entries.onNext(logRecord("second", "kor-user:1"));
    // The first entry waits for its server lookup, and the second waits behind it.
    EXPECT_TRUE(delegate->rooms.empty());
    failLookups();
    // After the lookups end, both entries reach the delegate in the order the server pushed them.
    EXPECT_EQ(delegate->rooms, (std::vector<std::string>{"first", "second"}));
    ASSERT_EQ(stream.values().size(), 2u);
    EXPECT_EQ(stream.values()[0]->room(), "first");
}

// A new sign-in of the same user gives the stack a new media client; the kept service follows it.
TEST(ConferencesFollowTheStack, IncomingConferencesArriveAfterSuspendResumeAndThroughTheClientOfALaterRegistration) {
    std::vector<std::shared_ptr<kitfakes::FakeGatewayClient>> clients;
    // The stack calls this factory on each registration; each call makes a new fake media client,
    // kept in order.
    auto stack = VelmoKit::NimboStack::create([&](const std::string&) -> std::shared_ptr<NimboKit::GatewayClient> {
        clients.push_back(std::make_shared<kitfakes::FakeGatewayClient>());
        return clients.back();
    });
    auto korClient = kitfakes::FakeKorClient::make();
    // Installs the shared client with a fake sign-in client and this stack.
    VelmoKit::VelmoClient::configure({}, {korClient, stack, nullptr});
    auto kit = VelmoKit::VelmoClient::client();
    EXPECT_EQ(kit->conferences(), nullptr);  // before registration: none, and nothing kept

    auto user = kitfakes::signedInUser();
    user.session.userDetail.userId = "alice-id";
    Recorder<KorKit::User> signedIn(korClient->connect(KorKit::Authentication::anonymous()));
    korClient->signIn.onNext(user);
    // The first registration makes clients[0], after which the client exposes one conferences
    // service, the same object on each call.
    Recorder<platform::Unit> first(stack->registerFor(user));
    auto service = kit->conferences();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(kit->conferences(), service);
    auto delegate = std::make_shared<RecordingConferencesDelegate>();
    service->setConferencesDelegate(delegate);

    // A second registration of the same user makes clients[1]; the kept service moves to it and
    // subscribes to its conferences once.
    Recorder<platform::Unit> again(stack->registerFor(user));  // logout and a new sign-in
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(kit->conferences(), service);
    clients[1]->conferences.onNext(NimboKit::IncomingConference{FakeConference::make(true), "gw-ann"});
    EXPECT_EQ(delegate->conferences.size(), 1u);
    EXPECT_EQ(clients[1]->conferenceSubscriptions(), 1);
    // The service now reports the new media client as its own.
    EXPECT_EQ(service->nimboClient(), clients[1]);

    // Suspending and resuming keeps the same media client, whose streams stay open.
    kit->suspend();
    // Suspending asks the media client to log out; answering lets the suspend finish before
    // resuming.
    clients[1]->logoutAnswer.onNext(platform::Unit{});
    kit->resume();
    // After resume the same media client still delivers, through the subscription made before the
    // suspend.
    clients[1]->conferences.onNext(NimboKit::IncomingConference{FakeConference::make(true), "gw-ann"});
    EXPECT_EQ(delegate->conferences.size(), 2u);

    // Another user's registration is not followed.
    auto other = user;
    other.session.userDetail.userId = "bob-id";
    // A registration for a different user id leaves the service on clients[1].
    Recorder<platform::Unit> third(stack->registerFor(other));
    EXPECT_EQ(service->nimboClient(), clients[1]);
    // Resets the shared client, so tests that run later start without a configured client.
    VelmoKit::VelmoClient::configure({});
}

}  // namespace conferences_test
