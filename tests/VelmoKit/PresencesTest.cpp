/*
 * Tests for Presences and for the contact and presence services that the Velmo client hands out. A
 * presence lookup answers from the shared ContactCache when it can and asks the
 * FakePresenceService otherwise, while a subscription always asks. Failures are turned into
 * VelmoResourceError values that carry the operation's resource. The fixtures reset the
 * process-wide ContactCache before and after every test, because that singleton is the state all
 * these tests share. FakePresenceService records each request as a string, so the tests compare
 * those lists to see which calls reached the server and in what order.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KitFakes.hpp"
#include "KorKit/Presence/Event/PresenceEventHandler.hpp"
#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Client/VelmoClient.hpp"
#include "VelmoKit/Contact/ContactCache.hpp"
#include "VelmoKit/Presence/Presences.hpp"
#include "tests/VelmoKit/ContactFakes.hpp"
#include "tests/VelmoKit/VelmoTestSupport.hpp"

namespace presences_test {

using contactfakes::FakePresenceService;
using KorKit::Contact;
using KorKit::Presence;
using platform::rx::Observable;
using VelmoKit::ContactCache;
using VelmoKit::Presences;
using VelmoKit::VelmoContact;
using VelmoKit::VelmoResourceError;

// Records what a completion delivers: how often it ran and the last task. The callback captures
// this, so the Answer must outlive every call to it; each test declares it before the call that
// uses it.
template <class T>
struct Answer {
    int calls = 0;
    std::optional<VelmoKit::VelmoTask<T, VelmoResourceError>> task;
    std::function<void(VelmoKit::VelmoTask<T, VelmoResourceError>)> callback() {
        return [this](VelmoKit::VelmoTask<T, VelmoResourceError> t) {
            ++calls;
            task = std::move(t);
        };
    }
};

// Builds a "kor" contact with the given id. The tests expect Presences to address it as
// "kor-user:" plus the id, e.g. "u-bob" becomes "kor-user:u-bob".
VelmoKit::VelmoContactPtr contactWithID(std::string id, std::string name = "Ann") {
    return VelmoContact::create(Contact::make("kor", "alice", std::move(name), "", "", {}, {}, false, std::move(id)));
}

class PresencesTest : public testing::Test {
protected:
    // The cache is reset before Presences is created, which starts every test with nothing cached.
    // Events are handled on the ImmediateScheduler, so a pushed event is processed inside
    // events->handle. The own user id is "alice-id".
    void SetUp() override {
        ContactCache::sharedInstance().resetForTesting();
        presences = Presences::create(service, KorKit::PresenceEventHandler::create(events, platform::rx::ImmediateScheduler::instance()),
                                      {}, "alice-id");
    }
    // Resets again so that entries cached here cannot reach later tests through the singleton.
    void TearDown() override { ContactCache::sharedInstance().resetForTesting(); }

    std::shared_ptr<FakePresenceService> service = std::make_shared<FakePresenceService>();
    std::shared_ptr<KorKit::KorEventHandler> events = KorKit::KorEventHandler::create();
    std::shared_ptr<Presences> presences;
};

TEST_F(PresencesTest, CachedPresenceAnswersAtOnceWithoutARequest) {
    Answer<Presence> first;
    presences->presence(contactWithID("u-bob"), first.callback());
    ASSERT_EQ(first.calls, 1);  // the fake answers synchronously
    EXPECT_EQ(service->requests(), (std::vector<std::string>{"presence kor-user:u-bob"}));
    Answer<Presence> second;
    // An id with a domain still finds the entry cached for "kor-user:u-bob": the answer carries
    // that address and the request count stays at 1.
    presences->presence(contactWithID("u-bob@example.org"), second.callback());
    ASSERT_EQ(second.calls, 1);
    EXPECT_EQ(second.task->value()->address, "kor-user:u-bob");
    EXPECT_EQ(service->requests().size(), 1u);
    // Subscribing always asks the server.
    Answer<Presence> subscribed;
    presences->subscribe(contactWithID("u-bob"), subscribed.callback());
    EXPECT_EQ(service->requests().size(), 2u);
}

// A presence cached before a suspension is no answer after the resume: it is asked for again.
TEST_F(PresencesTest, AfterAResumeACachedPresenceIsAskedForAgain) {
    Answer<Presence> before;
    presences->presence(contactWithID("u-bob"), before.callback());
    Answer<Presence> own;
    presences->ownPresence(own.callback());
    ASSERT_EQ(service->requests().size(), 2u);
    // Drops every cached presence, the own one included, so both lookups below go back to the
    // service, in the same order as before.
    ContactCache::sharedInstance().removeStaleAfterResume();
    Answer<Presence> after;
    presences->presence(contactWithID("u-bob"), after.callback());
    Answer<Presence> ownAfter;
    presences->ownPresence(ownAfter.callback());
    EXPECT_EQ(service->requests(), (std::vector<std::string>{"presence kor-user:u-bob", "presence kor-user:alice-id",
                                                             "presence kor-user:u-bob", "presence kor-user:alice-id"}));
    EXPECT_EQ(after.calls, 1);
    EXPECT_EQ(ownAfter.calls, 1);
}

TEST_F(PresencesTest, ContactWithoutAddressFailsWithoutARequest) {
    // An empty id gives the contact no address. The lookup then fails at once with
    // resourceNotFound, named by the display name "Dev".
    const auto device = VelmoContact::create(Contact::make("device", "alice", "Dev", "d", "b1", {}, {}, false, ""));
    Answer<Presence> one;
    presences->presence(device, one.callback());
    ASSERT_EQ(one.calls, 1);
    EXPECT_EQ(one.task->error()->kind(), VelmoResourceError::Case::resourceNotFound);
    EXPECT_EQ(one.task->error()->resource(), "Dev");
    Answer<std::vector<Presence>> list;
    // One contact without an address fails the whole list, and no request is made even for "u-1".
    // The resource is the describe() text of the whole list.
    presences->subscribe(std::vector<VelmoKit::VelmoContactPtr>{contactWithID("u-1"), device}, list.callback());
    ASSERT_EQ(list.calls, 1);
    EXPECT_EQ(list.task->error()->resource(), VelmoKit::describe({contactWithID("u-1"), device}));
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(PresencesTest, FailuresAreAdaptedWithTheOperationsResource) {
    // Every presence request now fails with a 404 status. The tests expect it to become
    // resourceNotFound, with the contact's name as the resource for a contact and an empty
    // resource for the own presence. A failed lookup leaves nothing in the cache.
    service->presenceAnswer = [](const std::string&) {
        return Observable<Presence>::error(PipeKit::ApiClientError::badStatus(404));
    };
    Answer<Presence> contact;
    presences->presence(contactWithID("u-bob", "Bob"), contact.callback());
    EXPECT_EQ(contact.task->error()->resource(), "Bob");
    Answer<Presence> own;
    presences->ownPresence(own.callback());
    EXPECT_EQ(service->requests().back(), "presence kor-user:alice-id");
    EXPECT_EQ(own.task->error()->kind(), VelmoResourceError::Case::resourceNotFound);
    EXPECT_EQ(own.task->error()->resource(), "");
    EXPECT_FALSE(ContactCache::sharedInstance().presence("kor-user:u-bob"));
}

TEST_F(PresencesTest, WithoutAUserIdTheOwnPresenceIsRefusedWithoutARequest) {
    // With an empty user id, a request would be for "kor-user:" alone, so the own presence is
    // refused before any request is made.
    const auto nobody = Presences::create(
        service, KorKit::PresenceEventHandler::create(events, platform::rx::ImmediateScheduler::instance()), {}, "");
    Answer<Presence> own;
    nobody->ownPresence(own.callback());
    ASSERT_EQ(own.calls, 1);
    EXPECT_EQ(own.task->error()->kind(), VelmoResourceError::Case::resourceNotFound);
    EXPECT_TRUE(service->requests().empty()) << "never asked for the bare prefix";
}

// Records, at the moment it is called, whether the pushed presence is already cached. This shows
// that the cache is written before the delegate is told.
class RecordingPresenceDelegate : public VelmoKit::PresenceDelegate {
public:
    void presenceUpdated(const std::shared_ptr<Presences>&, const Presence& presence) override {
        cachedWhenCalled = ContactCache::sharedInstance().presence(presence.address).has_value();
        addresses.push_back(presence.address);
    }
    bool cachedWhenCalled = false;
    std::vector<std::string> addresses;
};

TEST_F(PresencesTest, PushedPresencesAreCachedAndReachTheDelegate) {
    // Simulates a server put on "/presence/<address>" carrying a full presence body. With the
    // immediate scheduler, its effects are visible as soon as handle returns.
    const auto push = [&](const std::string& address) {
        events->handle(nlohmann::json{{"id", -1},
                                      {"pathname", "/presence/" + address},
                                      {"method", "put"},
                                      {"body", {{"address", address}, {"online", true}, {"activity", ""}, {"mood", ""},
                                                {"note", ""}, {"displayName", "x"}}}});
    };
    // This push comes before any delegate is set. It is still cached, but it is not replayed to
    // the delegate set later, whose list holds only "kor-user:u-2".
    push("kor-user:u-1");
    EXPECT_TRUE(ContactCache::sharedInstance().presence("kor-user:u-1"));
    const auto delegate = std::make_shared<RecordingPresenceDelegate>();
    presences->setDelegate(delegate);
    push("kor-user:u-2");
    EXPECT_EQ(delegate->addresses, (std::vector<std::string>{"kor-user:u-2"}));
    EXPECT_TRUE(delegate->cachedWhenCalled);
}

// Without the flag, userPresences asks with avatars ("list avatar"); with false it asks plainly
// ("list"). The listed presences are cached.
TEST_F(PresencesTest, UserPresencesPassesTheAvatarFlag) {
    Answer<std::vector<Presence>> byDefault;
    presences->userPresences(byDefault.callback());
    Answer<std::vector<Presence>> without;
    presences->userPresences(false, without.callback());
    EXPECT_EQ(service->requests(), (std::vector<std::string>{"list avatar", "list"}));
    EXPECT_TRUE(ContactCache::sharedInstance().presence("kor-user:x"));
}

// --- The entry object's members

class ServiceMembersTest : public testing::Test {
protected:
    // Configures the shared client over this test's fake Kor client, then takes the client, which
    // is only valid after configure.
    void SetUp() override {
        ContactCache::sharedInstance().resetForTesting();
        VelmoKit::VelmoClient::configure({}, {kor, std::make_shared<kitfakes::FakeStack>(), platform::device::BackgroundTasks::create()});
        client = VelmoKit::VelmoClient::client();
    }
    // Reconfigures with a fresh fake, so the shared client keeps no reference to this test's kor
    // or its session.
    void TearDown() override {
        VelmoKit::VelmoClient::configure({}, {kitfakes::FakeKorClient::make(), std::make_shared<kitfakes::FakeStack>(),
                                              platform::device::BackgroundTasks::create()});
        ContactCache::sharedInstance().resetForTesting();
    }

    // Signs in a user with the "contact" and "presence" capabilities. Without a credential, the
    // test shows both services refusing with a CapabilityError that names the missing domain.
    void signIn(const std::string& id, bool withCredential = true) {
        auto user = kitfakes::signedInUser();
        user.session.userDetail.userId = id;
        user.capabilities = {KorKit::Capability::domain("contact"), KorKit::Capability::domain("presence")};
        if (withCredential) {
            user.credential->korUser = id;
        } else {
            user.credential.reset();
        }
        kor->setUserSession(user);
    }

    std::shared_ptr<kitfakes::FakeKorClient> kor = kitfakes::FakeKorClient::make();
    std::shared_ptr<VelmoKit::VelmoClient> client;
};

TEST_F(ServiceMembersTest, RefusalsAreNotKeptAndServicesFollowTheSignedInUser) {
    // Before any sign-in, both services report an error instead of a value.
    EXPECT_EQ(client->contacts().kind(), VelmoKit::VelmoService<VelmoKit::Contacts>::Case::error);
    EXPECT_EQ(client->presences().kind(), VelmoKit::VelmoService<Presences>::Case::error);

    signIn("u-alice", /*withCredential=*/false);
    const auto contactsError = client->contacts().error();
    ASSERT_NE(platform::errorAs<KorKit::CapabilityError>(contactsError), nullptr);
    EXPECT_EQ(platform::errorAs<KorKit::CapabilityError>(contactsError)->capability(), "contact");
    EXPECT_EQ(platform::errorAs<KorKit::CapabilityError>(client->presences().error())->capability(), "presence");

    // An earlier refusal is not kept: once a credential exists the service is built, and asking
    // again returns the same instance.
    signIn("u-alice");
    const auto alice = client->contacts().value();
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->userID(), "u-alice");
    EXPECT_EQ(client->contacts().value(), alice);
    ASSERT_NE(client->presences().value(), nullptr);
    // The Kor user is the user id with the "kor-user:" prefix.
    EXPECT_EQ(client->presences().value()->korUser(), "kor-user:u-alice");

    // What the first user's session cached is gone for the second.
    auto& cache = ContactCache::sharedInstance();
    // Both entries are saved under "u-alice". The sign-in as "u-bob" below must leave neither
    // visible, and must give a new Contacts object.
    cache.save(Contact::make("kor", "u-alice", "Alice's", "", "", {}, {}, false, "s1"), "u-alice");
    cache.save(FakePresenceService::presenceOf("kor-user:u-x"), "u-alice");
    signIn("u-bob");
    const auto bob = client->contacts().value();
    ASSERT_NE(bob, nullptr);
    EXPECT_NE(bob, alice);
    EXPECT_TRUE(cache.contacts().empty());
    EXPECT_FALSE(cache.presence("kor-user:u-x"));
    EXPECT_EQ(client->presences().value()->korUser(), "kor-user:u-bob");
}

// What the server pushed while the session slept was lost: resuming leaves no cached contact or
// presence to be served as current, only the thumbnails of the address book.
TEST_F(ServiceMembersTest, ResumeMakesTheCachedContactsAndPresencesStale) {
    auto& cache = ContactCache::sharedInstance();
    // A device contact with thumbnail "b1" and a server-side "kor" contact.
    cache.save(std::vector<Contact>{Contact::make("device", "u", "D", "d", "b1", {}, {}, false, "s1"),
                                    Contact::make("kor", "u", "K", "", "", {}, {}, false, "s2")});
    // Saving an empty fetch marks the device contacts as fetched, so planFetch().device is false
    // until something makes it stale.
    const auto planned = cache.planFetch();
    cache.saveFetched({}, planned, false);
    cache.save(FakePresenceService::presenceOf("kor-user:u-x"));
    cache.save(platform::Data{1, 2, 3}, "b1");
    ASSERT_FALSE(cache.planFetch().device);
    signIn("u-alice");
    // The resume reaches the Kor client once. It empties the cached contacts and presences and
    // marks both fetches as needed again, but keeps the thumbnail "b1".
    client->resume();
    EXPECT_EQ(kor->resumes, 1);
    EXPECT_TRUE(cache.contacts().empty());
    EXPECT_FALSE(cache.presence("kor-user:u-x"));
    EXPECT_TRUE(cache.planFetch().device);
    EXPECT_TRUE(cache.planFetch().remote);
    EXPECT_TRUE(cache.thumbnail("b1"));
}

TEST_F(ServiceMembersTest, SuspendDropsTheServerSideContactsFirst) {
    auto& cache = ContactCache::sharedInstance();
    // Set to false first, so that the true seen after the suspend can only come from the suspend.
    cache.setNeedsRemoteContacts(false);
    cache.save(std::vector<Contact>{Contact::make("device", "u", "D", "d", "b1", {}, {}, false, "s1"),
                                    Contact::make("kor", "u", "K", "", "", {}, {}, false, "s2")});
    // The suspend keeps the device contact "D", drops the server-side "K" and asks for the remote
    // contacts again.
    client->suspend();
    EXPECT_EQ(kor->suspends, 1);
    ASSERT_EQ(cache.contacts().size(), 1u);
    EXPECT_EQ(cache.contacts()[0].name, "D");
    EXPECT_TRUE(cache.needsRemoteContacts());
}

}  // namespace presences_test

namespace presences_test {

// Without a completion a failure is still logged, but not with the contact's name.
TEST_F(PresencesTest, FailureWithoutCompletionIsLoggedWithoutTheName) {
    // Collects the log lines written while it lives.
    velmotest::LogCapture log;
    service->presenceAnswer = [](const std::string&) {
        return Observable<Presence>::error(PipeKit::ApiClientError::badStatus(404));
    };
    // No completion is passed, so the failure is only logged. No logged line may contain any part
    // of the contact's name.
    presences->presence(contactWithID("u-bob", "Bobby Tables"), nullptr);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_EQ(line.find("Bobby"), std::string::npos) << line;
}

}  // namespace presences_test
