#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Conference/Model/RxVelmoConference.hpp"
#include "VelmoKit/Conference/Model/VelmoConference.hpp"
#include "VelmoKit/Invitation/Invitations.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "ConferenceFakes.hpp"
#include "ConferenceTestSupport.hpp"
#include "KitFakes.hpp"
#include "ResolverFakes.hpp"
#include "VelmoTestSupport.hpp"

namespace invitations_test {

using PipeKit::ApiClientError;
using VelmoKit::ConferenceConstraint;
using VelmoKit::Invitations;
using VelmoKit::VelmoInvitationRequest;
using VelmoKit::VelmoInvitationRequestError;
using velmotest::Recorder;
using ZimKit::InvitationResponse;
using Task = VelmoKit::VelmoTask<InvitationResponse, VelmoInvitationRequestError>;
using ErrorCase = VelmoInvitationRequestError::Case;

// What completions received; completions may run on any thread.
class Tasks {
public:
    Invitations::ResponseCompletion completion() {
        return [this](Task task) {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        };
    }
    std::vector<Task> all() const {
        std::lock_guard lock(mutex_);
        return tasks_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Task> tasks_;
};

class RecordingDelegate : public VelmoKit::InvitationsEventDelegate {
public:
    void newInvitationRequest(const std::shared_ptr<Invitations>&, const VelmoInvitationRequest& request) override {
        std::lock_guard lock(mutex_);
        requests.push_back(request);
    }
    void invitationRequestCancelled(const std::shared_ptr<Invitations>&, const std::string& invitationID) override {
        std::lock_guard lock(mutex_);
        cancelled.push_back(invitationID);
    }
    std::vector<std::string> requestIDs() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> ids;
        for (const auto& request : requests) ids.push_back(request.invitationID());
        return ids;
    }

    mutable std::mutex mutex_;
    std::vector<VelmoInvitationRequest> requests;
    std::vector<std::string> cancelled;
};

ZimKit::InvitationRequest incoming(const std::string& id, const std::string& from = "gw-ann") {
    return ZimKit::InvitationRequest(id, from, "gw-bob", {{"video", true}, {"audio", false}});
}

// The service on a fake media client, with a resolver whose cache knows ann and bob.
class InvitationsTest : public testing::Test {
protected:
    void SetUp() override {
        Recorder<std::string> warmUp(resolver->username("ann"));
        resolverService->reply(0, {kitfakes::record("1", "ann", "annie"), kitfakes::record("2", "bob")});
    }

    std::shared_ptr<kitfakes::FakeResolverService> resolverService = std::make_shared<kitfakes::FakeResolverService>();
    std::shared_ptr<VelmoKit::UserResolver> resolver = VelmoKit::UserResolver::create(resolverService);
    std::shared_ptr<kitfakes::FakeGatewayClient> client = std::make_shared<kitfakes::FakeGatewayClient>();
    std::shared_ptr<Invitations> invitations = Invitations::create(client, resolver);
    Tasks tasks;
    velmotest::LogCapture log;
};

TEST_F(InvitationsTest, ARequestGoesToTheGatewayNameUnderAFreshIdAndAnswersOnce) {
    invitations->sendInvitationRequest("ann", {ConferenceConstraint::video}, tasks.completion());
    const auto requests = client->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].to, "gw-ann");
    EXPECT_EQ(requests[0].media, (NimboKit::MediaMap{{"video", true}}));
    EXPECT_EQ(requests[0].with.size(), 36u);
    EXPECT_TRUE(std::none_of(requests[0].with.begin(), requests[0].with.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
    client->answerRequest(0, "gw-ann");
    ASSERT_EQ(tasks.all().size(), 1u);
    EXPECT_EQ(tasks.all()[0].value()->whoAccepted, "gw-ann");
}

// The entry goes by the name and id the request was sent under, never by the answer's address.
TEST_F(InvitationsTest, AnAnswerNamingTheUserDifferentlyStillFreesTheUserForANewRequest) {
    invitations->sendInvitationRequest("ann", {}, tasks.completion());
    client->answerRequest(0, "kor-user:1");
    invitations->sendInvitationRequest("annie", {}, tasks.completion());
    ASSERT_EQ(client->requests().size(), 2u);
    EXPECT_EQ(tasks.all().size(), 1u);
}

TEST_F(InvitationsTest, ASecondRequestToTheSameUserIsRefusedUntilTheFirstEnds) {
    invitations->sendInvitationRequest("ann", {}, tasks.completion());
    invitations->sendInvitationRequest("annie", {}, tasks.completion());  // another name of the same user
    ASSERT_EQ(client->requests().size(), 1u);
    ASSERT_EQ(tasks.all().size(), 1u);
    EXPECT_EQ(tasks.all()[0].error()->kind(), ErrorCase::alreadyRequested);
    EXPECT_EQ(tasks.all()[0].error()->user(), "annie");

    client->failRequest(0, ApiClientError::timeout());
    invitations->sendInvitationRequest("ann", {}, tasks.completion());
    EXPECT_EQ(client->requests().size(), 2u);
}

// A request cancelled and sent again: the first one's late answer must not free the second's entry.
TEST_F(InvitationsTest, ACancelledRequestsLateAnswerLeavesTheNextRequestPending) {
    invitations->sendInvitationRequest("ann", {}, tasks.completion());
    const auto first = client->requests()[0].with;
    invitations->cancelInvitationRequest("annie");
    EXPECT_EQ(client->cancelled, std::vector<std::string>{first});
    invitations->sendInvitationRequest("ann", {}, tasks.completion());
    ASSERT_EQ(client->requests().size(), 2u);
    EXPECT_NE(client->requests()[1].with, first);

    client->answerRequest(0, "gw-ann");  // the cancelled request's completion still hears its answer
    invitations->sendInvitationRequest("ann", {}, tasks.completion());
    EXPECT_EQ(client->requests().size(), 2u);
    ASSERT_EQ(tasks.all().size(), 2u);
    EXPECT_EQ(tasks.all()[1].error()->kind(), ErrorCase::alreadyRequested);
}

TEST_F(InvitationsTest, ARequestEndedWithTheServiceLeavesNothingBehind) {
    invitations->sendInvitationRequest("ann", {}, tasks.completion());
    invitations.reset();
    EXPECT_TRUE(client->requests()[0].disposed);
    client->answerRequest(0, "gw-ann");
    EXPECT_TRUE(tasks.all().empty());
}

struct FailureCase {
    std::string name;
    ApiClientError error;
    ErrorCase expected;
    std::string text;  // the payload or description expected
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RequestFailures : public InvitationsTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(RequestFailures, AreAdaptedWithTheCallersReference) {
    invitations->sendInvitationRequest("annie", {}, tasks.completion());
    client->failRequest(0, GetParam().error);
    ASSERT_EQ(tasks.all().size(), 1u);
    const auto error = *tasks.all()[0].error();
    EXPECT_EQ(error.kind(), GetParam().expected);
    const auto text = error.kind() == ErrorCase::internalError ? error.internalDescription()
                      : error.kind() == ErrorCase::participantNotFound ? error.participant()
                                                                        : error.invitation();
    EXPECT_EQ(text, GetParam().text);
    // The failed request's entry is gone: the user can be asked again.
    invitations->sendInvitationRequest("ann", {}, tasks.completion());
    EXPECT_EQ(client->requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RequestFailures,
    testing::Values(FailureCase{"NotFound", ApiClientError::badStatus(404), ErrorCase::participantNotFound, "annie"},
                    FailureCase{"NoAnswer", ApiClientError::badStatus(408), ErrorCase::noAnswerToInvitationRequest, "annie"},
                    FailureCase{"Busy", ApiClientError::badStatus(486), ErrorCase::busy, ""},
                    FailureCase{"Declined", ApiClientError::badStatus(603), ErrorCase::invitationRequestDeclined, "annie"},
                    FailureCase{"OtherStatus", ApiClientError::badStatus(500), ErrorCase::internalError, "Server error: 500"},
                    FailureCase{"Timeout", ApiClientError::timeout(), ErrorCase::internalError,
                                ApiClientError::timeout().localizedDescription()}),
    [](const auto& info) { return info.param.name; });

TEST_F(InvitationsTest, CancellingARequestThatIsNotPendingSendsNothingAndLogs) {
    invitations->reactive().sendInvitationRequest("own-id", "ann", {}).subscribe();
    invitations->cancelInvitationRequest("ann");
    EXPECT_TRUE(client->cancelled.empty());
    bool logged = false;
    for (const auto& line : log.lines()) logged = logged || line.find("invitationRequestNotFound") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(InvitationsTest, CancelAllCancelsOwnRequestsThenDeclinesReceivedOnes) {
    auto delegate = std::make_shared<RecordingDelegate>();
    invitations->setDelegate(delegate);
    client->invitationRequests.onNext(incoming("req-1"));
    invitations->sendInvitationRequest("ann", {}, tasks.completion());
    invitations->sendInvitationRequest("bob", {}, tasks.completion());
    invitations->cancelAllInvitationRequest();
    EXPECT_EQ(client->cancelled.size(), 2u);
    EXPECT_EQ(client->declined, std::vector<std::string>{"req-1"});
    invitations->cancelAllInvitationRequest();
    EXPECT_EQ(client->cancelled.size(), 2u);
    EXPECT_EQ(client->declined.size(), 1u);
}

TEST_F(InvitationsTest, ARequestIsStoredWithResolvedNamesAndDeclinedOnce) {
    auto delegate = std::make_shared<RecordingDelegate>();
    invitations->setDelegate(delegate);
    client->invitationRequests.onNext(incoming("req-1", "gw-stranger"));
    ASSERT_EQ(resolverService->count(), 2u);  // the unknown sender is asked for
    resolverService->fail(1);
    ASSERT_EQ(delegate->requests.size(), 1u);
    EXPECT_EQ(delegate->requests[0].fromUsername, "gw-stranger");
    EXPECT_EQ(delegate->requests[0].toUsername, "bob");
    invitations->decline(delegate->requests[0]);
    invitations->decline(delegate->requests[0]);
    EXPECT_EQ(client->declined, std::vector<std::string>{"req-1"});
    bool logged = false;
    for (const auto& line : log.lines()) logged = logged || line.find("doesn't exist") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(InvitationsTest, RequestsReachTheApplicationInTheOrderTheyArrived) {
    auto delegate = std::make_shared<RecordingDelegate>();
    invitations->setDelegate(delegate);
    Recorder<VelmoInvitationRequest> stream(invitations->reactive().newInvitationRequestEvent());
    client->invitationRequests.onNext(incoming("req-1", "gw-stranger"));  // needs the server
    client->invitationRequests.onNext(incoming("req-2"));                 // known at once
    EXPECT_TRUE(delegate->requests.empty());
    for (std::size_t i = 1; i < resolverService->count(); ++i) resolverService->fail(i);
    EXPECT_EQ(delegate->requestIDs(), (std::vector<std::string>{"req-1", "req-2"}));
    ASSERT_EQ(stream.values().size(), 2u);
    EXPECT_EQ(stream.values()[0].invitationID(), "req-1");
}

TEST_F(InvitationsTest, ACancelledRequestLeavesTheStoreAndIsReportedEvenWhenUnknown) {
    auto delegate = std::make_shared<RecordingDelegate>();
    invitations->setDelegate(delegate);
    client->invitationRequests.onNext(incoming("req-1"));
    client->cancelledRequests.onNext("req-1");
    client->cancelledRequests.onNext("never-seen");
    EXPECT_EQ(delegate->cancelled, (std::vector<std::string>{"req-1", "never-seen"}));
    invitations->decline(delegate->requests.at(0));
    EXPECT_TRUE(client->declined.empty());
}

TEST_F(InvitationsTest, WithoutDelegateOrSubscriberNothingIsStored) {
    client->invitationRequests.onNext(incoming("req-1"));
    auto delegate = std::make_shared<RecordingDelegate>();
    invitations->setDelegate(delegate);
    EXPECT_TRUE(delegate->requests.empty());
    invitations->decline(VelmoInvitationRequest{"ann", "bob", incoming("req-1")});
    EXPECT_TRUE(client->declined.empty());
}

TEST_F(InvitationsTest, DelegatesShareOneSubscriptionAndAGoneDelegateLeavesNoneBehind) {
    auto first = std::make_shared<RecordingDelegate>();
    auto second = std::make_shared<RecordingDelegate>();
    invitations->setDelegate(first);
    invitations->setDelegate(second);
    client->invitationRequests.onNext(incoming("req-1"));
    EXPECT_TRUE(first->requests.empty());
    EXPECT_EQ(second->requestIDs(), std::vector<std::string>{"req-1"});

    second.reset();  // gone without being cleared
    auto third = std::make_shared<RecordingDelegate>();
    invitations->setDelegate(third);
    client->invitationRequests.onNext(incoming("req-2"));
    EXPECT_EQ(third->requestIDs(), std::vector<std::string>{"req-2"});

    invitations->setDelegate(nullptr);
    client->invitationRequests.onNext(incoming("req-3"));
    EXPECT_EQ(third->requestIDs(), std::vector<std::string>{"req-2"});
}

// A new sign-in gives the stack a new media client: the service follows it, not the old one.
TEST_F(InvitationsTest, EventsFollowTheMediaClientOfALaterRegistration) {
    platform::rx::PublishSubject<std::shared_ptr<NimboKit::GatewayClient>> later;
    auto followed = Invitations::create(client, resolver, later.asObservable());
    auto delegate = std::make_shared<RecordingDelegate>();
    followed->setDelegate(delegate);
    auto next = std::make_shared<kitfakes::FakeGatewayClient>();
    later.onNext(next);
    client->invitationRequests.onNext(incoming("old"));
    next->invitationRequests.onNext(incoming("new"));
    EXPECT_EQ(delegate->requestIDs(), std::vector<std::string>{"new"});
    followed->decline(delegate->requests.at(0));
    EXPECT_EQ(next->declined, std::vector<std::string>{"new"});
    EXPECT_TRUE(client->declined.empty());
}

// Replying: a received request answered with a new room that the requester is invited into.
class ReplyTest : public InvitationsTest {
protected:
    using Reply = VelmoKit::VelmoTask<std::shared_ptr<VelmoKit::VelmoConference>, VelmoInvitationRequestError>;

    void SetUp() override {
        InvitationsTest::SetUp();
        invitations->setDelegate(delegate);
        client->invitationRequests.onNext(incoming("req-1"));
        ASSERT_EQ(delegate->requests.size(), 1u);
    }
    Invitations::ReplyCompletion completion() {
        return [this](Reply reply) {
            std::lock_guard lock(mutex_);
            replies.push_back(std::move(reply));
        };
    }
    // The room the answer asked for, made of `media`.
    void roomMade() {
        ASSERT_EQ(client->roomRequests.size(), 1u);
        client->roomRequests[0].observer.onNext(media);
        client->roomRequests[0].observer.onCompleted();
    }

    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<conferencefakes::FakeConference> media = conferencefakes::FakeConference::make();
    std::shared_ptr<conferencetest::RecordingDelegate> conferenceDelegate = std::make_shared<conferencetest::RecordingDelegate>();
    std::mutex mutex_;
    std::vector<Reply> replies;
};

// The conference invites only once joined, and the requester joins the reply by itself: join
// first, then invite as the reply to the request.
TEST_F(ReplyTest, JoinsFirstThenInvitesTheRequesterAsTheReply) {
    invitations->replyWithConference(delegate->requests[0], conferenceDelegate, completion());
    EXPECT_EQ(client->accepted, std::vector<std::string>{"req-1"});
    roomMade();
    ASSERT_EQ(media->joined().size(), 1u);
    EXPECT_EQ(media->joined()[0].constraints, (std::vector<NimboKit::FeedConstraint>{NimboKit::FeedConstraint::video}));
    const auto sent = media->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].participant, "gw-ann");
    EXPECT_EQ(sent[0].replyOf, std::optional<std::string>("req-1"));
    EXPECT_TRUE(replies.empty());  // the reply is done once the requester accepts
    media->answer(0, "gw-ann");
    ASSERT_EQ(replies.size(), 1u);
    const auto conference = *replies[0].value();
    EXPECT_EQ(conference->delegate(), conferenceDelegate);
    EXPECT_EQ(media->leaves.load(), 0);

    // The request has left the store: a second reply finds nothing and sends nothing.
    invitations->replyWithConference(delegate->requests[0], conferenceDelegate, completion());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].error()->kind(), ErrorCase::invitationRequestNotFound);
    EXPECT_EQ(client->accepted.size(), 1u);
}

struct ReplyFailure {
    std::string name;
    bool joinFails;
};
[[maybe_unused]] void PrintTo(const ReplyFailure& c, std::ostream* os) { *os << c.name; }

class ReplyFailures : public ReplyTest, public testing::WithParamInterface<ReplyFailure> {};

TEST_P(ReplyFailures, LeaveTheRoomAndReportAnInternalErrorOnce) {
    if (GetParam().joinFails) media->joinFailure = std::make_exception_ptr(ApiClientError::timeout());
    invitations->replyWithConference(delegate->requests[0], conferenceDelegate, completion());
    roomMade();
    if (!GetParam().joinFails) media->fail(0, 486);
    EXPECT_EQ(media->sent().size(), GetParam().joinFails ? 0u : 1u);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error()->kind(), ErrorCase::internalError);
    EXPECT_EQ(media->leaves.load(), 1);
    EXPECT_EQ(media->leaveRequests.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Steps, ReplyFailures, testing::Values(ReplyFailure{"Join", true}, ReplyFailure{"Invitation", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ReplyTest, ARoomThatCannotBeMadeIsAdaptedWithTheInvitationId) {
    invitations->replyWithConference(delegate->requests[0], conferenceDelegate, completion());
    client->roomRequests.at(0).observer.onError(std::make_exception_ptr(ApiClientError::badStatus(404)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error()->kind(), ErrorCase::participantNotFound);
    EXPECT_EQ(replies[0].error()->participant(), "req-1");
}

TEST_F(ReplyTest, TheStreamFormAcceptsAtOnceAndJoinsBeforeInviting) {
    auto stream = invitations->reactive().replyWithConference(delegate->requests[0]);
    EXPECT_EQ(client->accepted, std::vector<std::string>{"req-1"});
    Recorder<std::shared_ptr<VelmoKit::RxVelmoConference>> reply(stream);
    roomMade();
    ASSERT_EQ(media->joined().size(), 1u);
    ASSERT_EQ(media->sent().size(), 1u);
    EXPECT_EQ(media->sent()[0].replyOf, std::optional<std::string>("req-1"));
    media->answer(0, "gw-ann");
    EXPECT_EQ(reply.values().size(), 1u);
    // The stream form leaves the store as it was.
    invitations->decline(delegate->requests[0]);
    EXPECT_EQ(client->declined, std::vector<std::string>{"req-1"});
}

}  // namespace invitations_test
