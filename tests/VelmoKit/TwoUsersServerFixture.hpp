#pragma once

// Two users, each on an entry object of their own, against the Node application server (over TLS
// from the test authority) and the Node signalling server: for what one user's actions make the
// server push to the other, through the public API only.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "KorKit/Client/States.hpp"
#include "VelmoKit/Client/VelmoClient.hpp"
#include "VelmoKit/Contact/ContactCache.hpp"
#include "VelmoTestSupport.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/Wait.hpp"

namespace twousers {

template <class T>
using Task = VelmoKit::VelmoTask<T, VelmoKit::VelmoResourceError>;

// Runs an operation with a completion and waits for its one answer.
template <class T>
Task<T> await(const std::function<void(std::function<void(Task<T>)>)>& operation) {
    auto inbox = std::make_shared<testsupport::Inbox<Task<T>>>();
    operation([inbox](const Task<T>& task) { inbox->push(task); });
    auto task = inbox->waitForNext(std::chrono::seconds(30));
    EXPECT_TRUE(task.has_value());
    return task.value_or(Task<T>::error(VelmoKit::VelmoResourceError::internalError("no answer")));
}

// bob (u-bob) and carol (u-carol), both with the presence capability; neither signed in yet.
class TwoUsersServerTest : public testing::Test {
protected:
    using Json = nlohmann::json;

    void SetUp() override {
        KorKit::States::sharedInstance().resetForTesting();
        VelmoKit::ContactCache::sharedInstance().resetForTesting();
        testsupport::trustTestCertificateAuthority();
        const auto& certificates = testsupport::testCertificates();
        application_ = testsupport::NodeServer::start(
            "application.js", {testsupport::tlsCertArgument(certificates.serverCertificate),
                               testsupport::tlsKeyArgument(certificates.serverKey)});
        signalling_ = testsupport::NodeServer::start("signalling.js", {"--ping-interval=0"});
        for (const auto& name : {std::string("bob"), std::string("carol")}) {
            // Sent without an acknowledgement id: the server would take it for the user id.
            application_->send(velmotest::addUserCommand(name, signalling_->url("ws", "/zim"),
                                                                 Json({{"domain", {"presence"}}, {"user", Json::array()}})));
        }
        // Commands run in order: this one's acknowledgement means the users are in.
        application_->command({{"cmd", "addToken"}, {"token", "unused"}, {"provider", "none"}, {"username", "bob"}, {"domain", "example.org"}});
        VelmoKit::VelmoClient::Options options;
        options.korUrl = application_->url("https");
        options.fileSharingUrl = application_->url("https");
        VelmoKit::VelmoClient::configure(options);
        bob_ = VelmoKit::VelmoClient::client();
        VelmoKit::VelmoClient::configure(options);
        carol_ = VelmoKit::VelmoClient::client();
    }

    void TearDown() override {
        bob_.reset();
        carol_.reset();
        VelmoKit::VelmoClient::configure({});
        for (const auto& line : log_.lines()) EXPECT_EQ(line.find("-password"), std::string::npos) << line;
        VelmoKit::ContactCache::sharedInstance().resetForTesting();
        KorKit::States::sharedInstance().resetForTesting();
    }

    void signIn(const std::shared_ptr<VelmoKit::VelmoClient>& client, const std::string& name) {
        using SignIn = VelmoKit::VelmoTask<platform::Unit, VelmoKit::VelmoClientError>;
        auto inbox = std::make_shared<testsupport::Inbox<SignIn>>();
        client->auth()->connect(KorKit::Authentication::basic(name + "@example.org", name + "-password"),
                                [inbox](const SignIn& task) { inbox->push(task); });
        const auto task = inbox->waitForNext(std::chrono::seconds(30));
        ASSERT_TRUE(task);
        ASSERT_EQ(task->kind(), SignIn::Case::success) << task->error()->description();
    }

    velmotest::LogCapture log_;
    std::unique_ptr<testsupport::NodeServer> application_;
    std::unique_ptr<testsupport::NodeServer> signalling_;
    std::shared_ptr<VelmoKit::VelmoClient> bob_;
    std::shared_ptr<VelmoKit::VelmoClient> carol_;
};

}  // namespace twousers
