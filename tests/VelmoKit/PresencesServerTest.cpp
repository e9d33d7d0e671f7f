// Presence end to end, through the public API only: what one user publishes reaches the delegate
// of the other user who subscribed to it, both ways.

#include <memory>
#include <string>

#include "KorKit/Contact/Model/Contact.hpp"
#include "TwoUsersServerFixture.hpp"
#include "VelmoKit/Contact/VelmoContact.hpp"
#include "VelmoKit/Presence/Presences.hpp"

namespace presences_server_test {

using KorKit::Presence;
using testsupport::Inbox;
using twousers::await;
using VelmoKit::Presences;

// Each pushed presence as one line: "kor-user:u-carol online away/happy: lunch".
class InboxDelegate : public VelmoKit::PresenceDelegate {
public:
    void presenceUpdated(const std::shared_ptr<Presences>&, const Presence& presence) override {
        calls.push(presence.address + (presence.online ? " online " : " offline ") + presence.activity + "/" + presence.mood +
                   ": " + presence.note);
    }
    Inbox<std::string> calls;
};

// The other user as a server-side contact of the subscriber: its address is "kor-user:" and the id.
std::shared_ptr<VelmoKit::VelmoContact> contactFor(const std::string& userId, const std::string& name) {
    KorKit::Contact record;
    record.contactIDFromKor = userId;
    record.source = "kor";
    record.name = name;
    return VelmoKit::VelmoContact::create(record);
}

class PresencesServerTest : public twousers::TwoUsersServerTest {
protected:
    static std::shared_ptr<Presences> presencesOf(const std::shared_ptr<VelmoKit::VelmoClient>& client) {
        const auto service = client->presences();
        EXPECT_EQ(service.kind(), VelmoKit::VelmoService<Presences>::Case::success);
        return service.value();
    }
};

TEST_F(PresencesServerTest, APublishedPresenceReachesTheSubscribedOtherUser) {
    signIn(bob_, "bob");
    signIn(carol_, "carol");
    const auto bobs = presencesOf(bob_);
    const auto carols = presencesOf(carol_);
    ASSERT_TRUE(bobs && carols);
    const auto bobHears = std::make_shared<InboxDelegate>();
    const auto carolHears = std::make_shared<InboxDelegate>();
    bobs->setDelegate(bobHears);
    carols->setDelegate(carolHears);

    const auto carolAsSeen = await<Presence>([&](auto done) { bobs->subscribe(contactFor("u-carol", "Carol"), done); });
    ASSERT_TRUE(carolAsSeen.value()) << carolAsSeen.error()->description();
    EXPECT_EQ(carolAsSeen.value()->address, "kor-user:u-carol");
    EXPECT_FALSE(carolAsSeen.value()->online);
    const auto bobAsSeen = await<Presence>([&](auto done) { carols->subscribe(contactFor("u-bob", "Bob"), done); });
    ASSERT_TRUE(bobAsSeen.value()) << bobAsSeen.error()->description();

    const auto published = await<Presence>([&](auto done) {
        carols->updateMyPresence(Presence::make(true, "away", "happy", "lunch", "", "Carol"), done);
    });
    ASSERT_TRUE(published.value()) << published.error()->description();
    EXPECT_EQ(bobHears->calls.waitForNext(), std::optional<std::string>("kor-user:u-carol online away/happy: lunch"));

    const auto answered = await<Presence>([&](auto done) {
        bobs->updateMyPresence(Presence::make(true, "busy", "calm", "in a call", "", "Bob"), done);
    });
    ASSERT_TRUE(answered.value()) << answered.error()->description();
    EXPECT_EQ(carolHears->calls.waitForNext(), std::optional<std::string>("kor-user:u-bob online busy/calm: in a call"));
    // Nobody subscribed to their own presence: neither hears their own change.
    EXPECT_EQ(bobHears->calls.all().size(), 1u);
    EXPECT_EQ(carolHears->calls.all().size(), 1u);
}

}  // namespace presences_server_test
