// The factory cases of the feature services and KorClient's getters, event handlers and
// new-chat stream.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeSocketClient.hpp"
#include "FeatureTestSupport.hpp"
#include "KorKit/Call/Event/CallEventHandler.hpp"
#include "KorKit/Call/Service/KorCallService.hpp"
#include "KorKit/Chat/Chat.hpp"
#include "KorKit/Chat/Service/KorChatService.hpp"
#include "KorKit/Client/KorClient.hpp"
#include "KorKit/ConferenceLog/Event/ConferenceLogEventHandler.hpp"
#include "KorKit/ConferenceLog/Service/KorConferenceLogService.hpp"
#include "KorKit/Contact/Event/ContactEventHandler.hpp"
#include "KorKit/Contact/Service/KorContactService.hpp"
#include "KorKit/Filesharing/FileSharingService.hpp"
#include "KorKit/Group/Event/GroupEventHandler.hpp"
#include "KorKit/Group/Service/KorGroupService.hpp"
#include "KorKit/Presence/Event/PresenceEventHandler.hpp"
#include "KorKit/Presence/Service/KorPresenceService.hpp"
#include "KorKit/Resolver/Service/KorResolverService.hpp"
#include "KorKit/ServiceProvider.hpp"
#include "KorKit/User/CapabilityError.hpp"
#include "platform/device/BackgroundTasks.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"

namespace {

using featuretest::groupChatJson;
using featuretest::Json;
using featuretest::Recorder;
using KorKit::ServiceProvider;
using ChatPtr = std::shared_ptr<KorKit::Chat>;

// Runs the call and returns the capability named by a thrown CapabilityError, or "(no error)" when
// the call returns normally, so each refusal check compares one string. Any other exception passes
// through and fails the test.
std::string capabilityOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const KorKit::CapabilityError& e) {
        return e.capability();
    }
    return "(no error)";
}

// Adds nothing to FeatureFixture; the factory tests use its fake socket, holder, header and
// dispatcher directly.
class FeatureFactoryTest : public featuretest::FeatureFixture {};

// Each ServiceProvider case yields its concrete service type. Call, User and FileSharing build
// without a validator. Groups is only built with one here. Chat, Contact, Presence and
// ConferenceLog build with one and throw CapabilityError without one, as the last four checks
// show.
TEST_F(FeatureFactoryTest, EachCaseBuildsItsServiceOverTheSharedHolder) {
    // Built from empty braces; this test relies on that validator letting every case it is passed
    // with through.
    const KorKit::CapabilityValidator validator{{}};
    // create receives either a copy of the validator wrapped in an optional or nullopt, chosen by
    // the flag.
    const auto build = [&](ServiceProvider::Case recipe, bool withValidator) {
        return ServiceProvider(std::move(recipe)).create(withValidator ? std::optional(validator) : std::nullopt);
    };
    // The handler sits on the fixture's dispatcher so the chat service can be checked for keeping
    // this exact pointer.
    const auto chatEvents = KorKit::KorChatEventHandler::create(dispatcher);
    EXPECT_TRUE(std::dynamic_pointer_cast<KorKit::KorCallService>(build(ServiceProvider::Call{holder, header}, false)));
    EXPECT_TRUE(std::dynamic_pointer_cast<KorKit::KorResolverService>(build(ServiceProvider::User{holder, header}, false)));
    EXPECT_TRUE(std::dynamic_pointer_cast<KorKit::KorGroupService>(build(ServiceProvider::Groups{holder, header}, true)));
    // The FileSharing case is given nullptr as its first member and still yields a
    // FileSharingService.
    EXPECT_TRUE(std::dynamic_pointer_cast<KorKit::FileSharingService>(build(ServiceProvider::FileSharing{nullptr, holder, header}, false)));

    // The Chat case carries the event handler and user id beside holder and header; both must
    // reach the service unchanged.
    const auto chat = std::dynamic_pointer_cast<KorKit::KorChatService>(
        build(ServiceProvider::Chat{holder, header, chatEvents, "u-1"}, true));
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->userId(), "u-1");
    EXPECT_EQ(chat->chatEventHandler(), chatEvents);
    EXPECT_TRUE(std::dynamic_pointer_cast<KorKit::KorContactService>(build(ServiceProvider::Contact{holder, header}, true)));
    EXPECT_TRUE(std::dynamic_pointer_cast<KorKit::KorPresenceService>(build(ServiceProvider::Presence{holder, header}, true)));
    EXPECT_TRUE(std::dynamic_pointer_cast<KorKit::KorConferenceLogService>(build(ServiceProvider::ConferenceLog{holder, header}, true)));

    // The refusal names the capability, which for the conference log is "+call-history" rather
    // than the case's name.
    EXPECT_EQ(capabilityOf([&] { build(ServiceProvider::Chat{holder, header, chatEvents, "u-1"}, false); }), "chat");
    EXPECT_EQ(capabilityOf([&] { build(ServiceProvider::Contact{holder, header}, false); }), "contact");
    EXPECT_EQ(capabilityOf([&] { build(ServiceProvider::Presence{holder, header}, false); }), "presence");
    EXPECT_EQ(capabilityOf([&] { build(ServiceProvider::ConferenceLog{holder, header}, false); }), "+call-history");
}

// Both services are built while the holder holds the fixture's socket. Both requests are made only
// after accept swaps in resumed. resumed counts 2 and the first socket 0, so the services read the
// socket from the holder when they send, not when they are created.
TEST_F(FeatureFactoryTest, ServicesFollowTheSocketTheHolderHolds) {
    const auto first = std::dynamic_pointer_cast<KorKit::GroupService>(ServiceProvider(ServiceProvider::Groups{holder, header}).create(std::nullopt));
    const auto second = std::dynamic_pointer_cast<KorKit::CallService>(ServiceProvider(ServiceProvider::Call{holder, header}).create(std::nullopt));
    auto resumed = kortest::FakeSocketClient::create();
    holder.accept(resumed);
    Recorder<platform::Unit> left(first->removeUserFromAllGroups());
    Recorder<KorKit::Call> call(second->createCall("a", "b", {}));
    EXPECT_EQ(resumed->requestCount(), 2u);
    EXPECT_EQ(socket->requestCount(), 0u);
}

class KorClientFeaturesTest : public featuretest::FeatureFixture {
protected:
    // The base fixture is set up first, then the client gets the fake transport's maker, the
    // virtual clock (passed twice) and the background tasks. Accepting the fixture's socket into
    // the client's holder routes the client's requests to it.
    void SetUp() override {
        FeatureFixture::SetUp();
        client = KorKit::KorClient::create("https://kor.example.org", false, {transport.maker(), clock, tasks, clock});
        client->socketClient().accept(socket);
    }

    // Decodes a login reply for user "u-1" and makes it the session; the user-bound getters and
    // chat announcements depend on this.
    void signIn() { client->setUserSession(platform::json::decode<KorKit::User>(kortest::loginReply("u-1", "s-1"))); }

    kortest::FakeTransport transport;
    std::shared_ptr<platform::rx::VirtualTimeScheduler> clock = platform::rx::VirtualTimeScheduler::create();
    std::shared_ptr<platform::device::BackgroundTasks> tasks = platform::device::BackgroundTasks::create();
    std::shared_ptr<KorKit::KorClient> client;
};

// With no session, each feature getter throws CapabilityError naming its capability, including
// fileSharingService with a valid URL. The call and resolver services are returned anyway.
TEST_F(KorClientFeaturesTest, GettersRefuseWhileNoUserIsSignedIn) {
    EXPECT_EQ(capabilityOf([&] { client->chatService(); }), "chat");
    EXPECT_EQ(capabilityOf([&] { client->contactService(); }), "contact");
    EXPECT_EQ(capabilityOf([&] { client->presenceService(); }), "presence");
    EXPECT_EQ(capabilityOf([&] { client->conferenceLogService(); }), "+call-history");
    EXPECT_EQ(capabilityOf([&] { client->groupsService(); }), "groups");
    EXPECT_EQ(capabilityOf([&] { client->fileSharingService("https://files.example.org/socket.io"); }), "fileSharing");
    EXPECT_TRUE(client->callService());
    EXPECT_TRUE(client->resolverService());
}

// Two chatService calls give two distinct instances. Request 0 is made by listing chats. Its
// header is the session's bearer token from the login reply, not the fixture's "tok-1", so the
// client builds the header from the signed-in user.
TEST_F(KorClientFeaturesTest, EachCallBuildsANewServiceWithTheUsersHeader) {
    signIn();
    const auto a = client->chatService();
    const auto b = client->chatService();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_TRUE(client->contactService());
    EXPECT_TRUE(client->presenceService());
    EXPECT_TRUE(client->conferenceLogService());
    EXPECT_TRUE(client->groupsService());

    const auto chats = std::dynamic_pointer_cast<KorKit::KorChatService>(a);
    EXPECT_EQ(chats->userId(), "u-1");
    EXPECT_EQ(chats->chatEventHandler(), client->chatEventHandler());
    Recorder<std::vector<ChatPtr>> listed(a->userChats());
    EXPECT_EQ(socket->dictionary(0).at("headers"), Json({{"Authorization", "Bearer access-secret-4711"}}));
    expectNoSecretsAnywhere();
}

// Signed in, a string that is not a URL yields an invalidUrl ApiClientError carrying that string.
// ADD_FAILURE marks the case where nothing is thrown.
TEST_F(KorClientFeaturesTest, FileSharingNeedsAUsableUrl) {
    signIn();
    try {
        client->fileSharingService("not a url");
        ADD_FAILURE() << "no error";
    } catch (const PipeKit::ApiClientError& e) {
        EXPECT_EQ(e.kind(), PipeKit::ApiClientError::Case::invalidUrl);
        EXPECT_EQ(e.text(), "not a url");
    }
}

// Repeated getter calls return the same pointer, so each handler is kept after first use;
// setContactEventHandler replaces the kept one.
TEST_F(KorClientFeaturesTest, EventHandlersAreBuiltOnceAndCanBeReplaced) {
    const auto contacts = client->contactEventHandler();
    EXPECT_EQ(client->contactEventHandler(), contacts);
    EXPECT_EQ(client->presenceEventHandler(), client->presenceEventHandler());
    EXPECT_EQ(client->conferenceLogEventHandler(), client->conferenceLogEventHandler());
    EXPECT_EQ(client->groupEventHandler(), client->groupEventHandler());
    EXPECT_EQ(client->callEventHandler(), client->callEventHandler());
    EXPECT_EQ(client->chatEventHandler(), client->chatEventHandler());

    const auto other = KorKit::KorContactEventHandler::create(dispatcher);
    client->setContactEventHandler(other);
    EXPECT_EQ(client->contactEventHandler(), other);

    // They listen to the client's own dispatcher.
    Recorder<KorKit::Call> calls(client->callEventHandler()->callEventChannel());
    client->korEventHandler()->handle(featuretest::pushed("/calls", "post",
                                                          {{"callee", "b"}, {"id", "1"}, {"context", Json::object()}, {"state", "queued"}}));
    EXPECT_EQ(calls.values().size(), 1u);
}

// One announcement reaches both subscribers, each with its own Chat object for "c1". Each
// subscriber issues its own joinChat request, hence two requests. Values arrive while both joins
// are still unanswered.
TEST_F(KorClientFeaturesTest, AnnouncedChatsArriveJoinedWithoutWaitingForTheJoin) {
    signIn();
    Recorder<ChatPtr> first(client->newChatEvent());
    Recorder<ChatPtr> second(client->newChatEvent());
    client->korEventHandler()->handle(featuretest::pushed("/chat", "post", groupChatJson("c1", {}, {"u-1"})));

    ASSERT_EQ(first.values().size(), 1u);
    ASSERT_EQ(second.values().size(), 1u);
    EXPECT_NE(first.values()[0], second.values()[0]);
    EXPECT_EQ(first.values()[0]->chatDetail().chatID, "c1");
    // One join per subscriber, not yet answered.
    ASSERT_EQ(socket->requestCount(), 2u);
    EXPECT_EQ(socket->dictionary(0).at("pathname"), "/chat?action=joinChat");
    EXPECT_EQ(socket->dictionary(0).at("body"), Json({{"id", "c1"}}));

    // A 403 on the first join is only logged: an error record attributed to "newChatEvent()". The
    // stream stays open, and the delivered chat can still send, which makes a third request.
    socket->fail(0, PipeKit::ApiClientError::badStatus(403));
    const auto records = capture_->records();
    // The record is found by message text because other records may have been captured before it.
    const auto joinFailure = std::find_if(records.begin(), records.end(), [](const platform::log::Record& record) {
        return record.message.find("Response with error code: 403") != std::string::npos;
    });
    ASSERT_NE(joinFailure, records.end());
    EXPECT_EQ(joinFailure->level, platform::log::Level::error);
    EXPECT_EQ(joinFailure->function, "newChatEvent()");
    EXPECT_FALSE(first.ended());
    Recorder<platform::Unit> send(first.values()[0]->send("still usable"));
    EXPECT_EQ(socket->requestCount(), 3u);
}

// Before sign-in the announcement of "c1" is dropped without ending the stream. After sign-in only
// "c2" arrives; "c1" is not delivered later.
TEST_F(KorClientFeaturesTest, AnnouncementWithoutSignedInUserIsSkipped) {
    Recorder<ChatPtr> chats(client->newChatEvent());
    client->korEventHandler()->handle(featuretest::pushed("/chat", "post", groupChatJson("c1", {}, {"u-1"})));
    EXPECT_TRUE(chats.values().empty());
    EXPECT_FALSE(chats.ended());

    signIn();
    client->korEventHandler()->handle(featuretest::pushed("/chat", "post", groupChatJson("c2", {}, {"u-1"})));
    ASSERT_EQ(chats.values().size(), 1u);
    EXPECT_EQ(chats.values()[0]->chatDetail().chatID, "c2");
}

// The client's dispatcher is kept alive on its own. After the client is reset, the stream has
// completed and a later announcement delivers nothing.
TEST_F(KorClientFeaturesTest, NewChatStreamCompletesOnceTheClientIsGone) {
    signIn();
    const auto dispatcherOfClient = client->korEventHandler();
    Recorder<ChatPtr> chats(client->newChatEvent());
    client.reset();
    dispatcherOfClient->handle(featuretest::pushed("/chat", "post", groupChatJson("c1", {}, {"u-1"})));
    EXPECT_TRUE(chats.values().empty());
    EXPECT_TRUE(chats.completed());
}

}  // namespace
