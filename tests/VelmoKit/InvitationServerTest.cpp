// Invitation requests end to end between two signed-in users, through the public API only,
// against the Node application server (over TLS from the test authority) and the Node signalling
// server.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "KorKit/Client/States.hpp"
#include "VelmoKit/Client/VelmoClient.hpp"
#include "VelmoKit/Invitation/Invitations.hpp"
#include "VelmoTestSupport.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/Wait.hpp"

namespace invitation_server_test {

using Json = nlohmann::json;
using testsupport::Inbox;
using testsupport::NodeServer;
using VelmoKit::VelmoClient;
using VelmoKit::VelmoInvitationRequest;
using VelmoKit::VelmoInvitationRequestError;
using SignIn = VelmoKit::VelmoTask<platform::Unit, VelmoKit::VelmoClientError>;
using Answer = VelmoKit::VelmoTask<ZimKit::InvitationResponse, VelmoInvitationRequestError>;

class InvitationInbox : public VelmoKit::InvitationsEventDelegate {
public:
    void newInvitationRequest(const std::shared_ptr<VelmoKit::Invitations>&, const VelmoInvitationRequest& request) override {
        requests.push(request);
    }
    void invitationRequestCancelled(const std::shared_ptr<VelmoKit::Invitations>&, const std::string& invitationID) override {
        cancelled.push(invitationID);
    }

    Inbox<VelmoInvitationRequest> requests;
    Inbox<std::string> cancelled;
};

class InvitationServerTest : public testing::Test {
protected:
    void SetUp() override {
        KorKit::States::sharedInstance().resetForTesting();
        testsupport::trustTestCertificateAuthority();
        const auto& certificates = testsupport::testCertificates();
        application_ = NodeServer::start("application.js", {testsupport::tlsCertArgument(certificates.serverCertificate),
                                                            testsupport::tlsKeyArgument(certificates.serverKey)});
        signalling_ = NodeServer::start("signalling.js", {"--ping-interval=0"});
        for (const auto& name : {std::string("bob"), std::string("carol")}) {
            application_->send(velmotest::addUserCommand(name, signalling_->url("ws", "/zim")));
        }
        application_->command({{"cmd", "addToken"}, {"token", "unused"}, {"provider", "none"}, {"username", "bob"}, {"domain", "example.org"}});
        // Two users side by side: each entry object outlives its replacement in the process-wide slot.
        bob_ = signedIn("bob");
        carol_ = signedIn("carol");
    }

    void TearDown() override {
        bob_.reset();
        carol_.reset();
        VelmoClient::configure({});
        KorKit::States::sharedInstance().resetForTesting();
    }

    std::shared_ptr<VelmoClient> signedIn(const std::string& name) {
        VelmoClient::Options options;
        options.korUrl = application_->url("https");
        options.fileSharingUrl = application_->url("https");
        VelmoClient::configure(options);
        auto client = VelmoClient::client();
        Inbox<SignIn> done;
        client->auth()->connect(KorKit::Authentication::basic(name + "@example.org", name + "-password"),
                                [&done](const SignIn& task) { done.push(task); });
        const auto task = done.waitForNext(std::chrono::seconds(30));
        EXPECT_TRUE(task && task->kind() == SignIn::Case::success) << name;
        return client;
    }

    std::unique_ptr<NodeServer> application_;
    std::unique_ptr<NodeServer> signalling_;
    std::shared_ptr<VelmoClient> bob_;
    std::shared_ptr<VelmoClient> carol_;
};

TEST_F(InvitationServerTest, ADeclinedRequestAndARequestCancelledBeforeItsAnswerReachBothUsers) {
    auto bobInvitations = bob_->invitations();
    auto carolInvitations = carol_->invitations();
    ASSERT_NE(bobInvitations, nullptr);
    ASSERT_NE(carolInvitations, nullptr);
    auto inbox = std::make_shared<InvitationInbox>();
    carolInvitations->setDelegate(inbox);

    Inbox<Answer> answers;
    auto answered = [&answers](const Answer& task) { answers.push(task); };
    bobInvitations->sendInvitationRequest("gw-carol", {VelmoKit::ConferenceConstraint::video}, answered);
    const auto request = inbox->requests.waitForNext(std::chrono::seconds(30));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->invitationRequest.fromUser, "gw-bob");
    EXPECT_EQ(request->invitationRequest.mediatypes.at("video"), true);
    carolInvitations->decline(*request);
    const auto declined = answers.waitForNext(std::chrono::seconds(30));
    ASSERT_TRUE(declined && declined->error());
    EXPECT_EQ(declined->error()->kind(), VelmoInvitationRequestError::Case::invitationRequestDeclined);
    EXPECT_EQ(declined->error()->invitation(), "gw-carol");

    // The declined request freed carol: a new one goes out, and is cancelled before she answers.
    bobInvitations->sendInvitationRequest("gw-carol", {}, answered);
    const auto second = inbox->requests.waitForNext(std::chrono::seconds(30));
    ASSERT_TRUE(second.has_value());
    bobInvitations->cancelInvitationRequest("gw-carol");
    const auto cancelled = inbox->cancelled.waitForNext(std::chrono::seconds(30));
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(*cancelled, second->invitationID());
    const auto ended = answers.waitForNext(std::chrono::seconds(30));
    ASSERT_TRUE(ended && ended->error());
}

}  // namespace invitation_server_test
