// Groups end to end, through the public API only: group changes one user makes reach the other
// user's delegate.

#include <memory>
#include <string>
#include <vector>

#include "TwoUsersServerFixture.hpp"
#include "VelmoKit/Group/Groups.hpp"

namespace groups_server_test {

using platform::Unit;
using testsupport::Inbox;
using twousers::await;
using twousers::Task;
using VelmoKit::Groups;
using VelmoKit::VelmoClient;
using VelmoKit::VelmoResourceError;
using GroupPtr = std::shared_ptr<VelmoKit::VelmoGroup>;
using Names = std::vector<std::string>;

// Renders a group as "id name [participants]". A group whose names are not yet resolved prints
// [unresolved], so a delegate call made before resolution shows up in the expected text.
std::string describe(const GroupPtr& group) {
    std::string text = group->groupId() + " " + group->name() + " [";
    const auto names = group->participants().value_or(Names{"unresolved"});
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
    return text + "]";
}

// Each delegate call as one line: "new g1 Team [bob]", "updated ...", "deleted g1", "left g1".
class InboxDelegate : public VelmoKit::GroupsDelegate {
public:
    void newGroup(const std::shared_ptr<Groups>&, const GroupPtr& group) override { calls.push("new " + describe(group)); }
    void groupUpdated(const std::shared_ptr<Groups>&, const GroupPtr& group) override {
        calls.push("updated " + describe(group));
    }
    void groupDeleted(const std::shared_ptr<Groups>&, const std::string& id) override { calls.push("deleted " + id); }
    void groupDidRemoveParticipant(const std::shared_ptr<Groups>&, const std::string& id) override { calls.push("left " + id); }

    // Waits for exactly this call, and checks it is the next one after those already taken.
    void expectNext(const std::string& call) {
        // Blocks until the inbox yields a call; an empty result means the wait ended without one,
        // and the test fails naming the call it waited for.
        const auto next = calls.waitForNext();
        ASSERT_TRUE(next) << "waited for " << call;
        EXPECT_EQ(*next, call);
    }

    Inbox<std::string> calls;
};

class GroupsServerTest : public twousers::TwoUsersServerTest {
protected:
    // Records a failure rather than aborting when the service is refused, so callers still check
    // the returned pointer.
    static std::shared_ptr<Groups> groupsOf(const std::shared_ptr<VelmoClient>& client) {
        const auto service = client->groups();
        EXPECT_EQ(service.kind(), VelmoKit::VelmoService<Groups>::Case::success);
        return service.value();
    }
};

TEST_F(GroupsServerTest, GroupChangesCrossBetweenTwoUsers) {
    EXPECT_EQ(bob_->groups().kind(), VelmoKit::VelmoService<Groups>::Case::error);  // nobody signed in yet
    signIn(bob_, "bob");
    signIn(carol_, "carol");
    const auto bobs = groupsOf(bob_);
    const auto carols = groupsOf(carol_);
    ASSERT_TRUE(bobs && carols);
    const auto bobHears = std::make_shared<InboxDelegate>();
    const auto carolHears = std::make_shared<InboxDelegate>();
    bobs->setDelegate(bobHears);
    carols->setDelegate(carolHears);

    // The test application server creates the group directly: participants are server addresses
    // and the owner is a bare user id. Only bob is a member, so only bob is told.
    application_->command({{"cmd", "addGroup"}, {"groupId", "g1"}, {"name", "Team"}, {"participants", {"kor-user:u-bob"}}, {"owner", "u-bob"}});
    bobHears->expectNext("new g1 Team [bob]");

    // groups(false, ...) asks for every group and the one-argument form only for the user's own,
    // so carol sees g1 in the first list and nothing in the second.
    const auto all = await<std::vector<GroupPtr>>([&](auto done) { carols->groups(false, done); });
    ASSERT_TRUE(all.value());
    ASSERT_EQ(all.value()->size(), 1u);
    EXPECT_EQ(describe(all.value()->at(0)), "g1 Team [bob]");
    const auto own = await<std::vector<GroupPtr>>([&](auto done) { carols->groups(done); });
    ASSERT_TRUE(own.value());
    EXPECT_TRUE(own.value()->empty());

    // The join is answered once, and both members then hear the update with carol's name resolved.
    const auto joined = await<Unit>([&](auto done) { carols->addUserToGroup("g1", done); });
    EXPECT_EQ(joined.kind(), Task<Unit>::Case::success);
    bobHears->expectNext("updated g1 Team [bob, carol]");
    carolHears->expectNext("updated g1 Team [bob, carol]");

    const auto missing = await<GroupPtr>([&](auto done) { carols->group("no-such-group", done); });
    ASSERT_TRUE(missing.error());
    // Compared by description against resourceNotFound with an empty resource, because a failed
    // single-group fetch names no resource.
    EXPECT_EQ(missing.error()->description(), VelmoResourceError::resourceNotFound("").description());

    // Leaving every group reaches carol's delegate as "left g1"; bob's expectNext below shows his
    // next call is the deletion, not an update.
    const auto left = await<Unit>([&](auto done) { carols->removeUserFromAllGroups(done); });
    EXPECT_EQ(left.kind(), Task<Unit>::Case::success);
    carolHears->expectNext("left g1");

    application_->command({{"cmd", "deleteGroup"}, {"groupId", "g1"}});
    bobHears->expectNext("deleted g1");
    EXPECT_EQ(carolHears->calls.all().size(), 2u);  // no longer in the group: not told
}

// A creation whose participant needs a lookup on the server, then the deletion of that group at
// once: the deletion never overtakes the creation. A malformed group between them is skipped.
TEST_F(GroupsServerTest, EventsKeepTheServersOrderAndAMalformedOneIsSkipped) {
    signIn(bob_, "bob");
    const auto bobs = groupsOf(bob_);
    ASSERT_TRUE(bobs);
    const auto bobHears = std::make_shared<InboxDelegate>();
    bobs->setDelegate(bobHears);

    // u-stranger is not in the server's user list, so the creation waits on a lookup that finds
    // nothing, and the address stands in the participant list as written.
    application_->command({{"cmd", "addGroup"}, {"groupId", "g2"}, {"name", "Crew"},
                           {"participants", {"kor-user:u-bob", "kor-user:u-stranger"}}, {"owner", "u-bob"}});
    // A raw group-creation message holding only an id, pushed to bob's connection; it cannot be
    // read as a group and must produce no delegate call.
    application_->command({{"cmd", "pushToUser"}, {"userId", "u-bob"},
                           {"message", {{"pathname", "/userGroup"}, {"method", "post"}, {"body", {{"groupId", "broken"}}}}}});
    application_->command({{"cmd", "deleteGroup"}, {"groupId", "g2"}});
    bobHears->expectNext("new g2 Crew [bob, kor-user:u-stranger]");
    bobHears->expectNext("deleted g2");

    // A later creation shows the event flow still runs after the malformed message.
    application_->command({{"cmd", "addGroup"}, {"groupId", "g3"}, {"name", "Later"}, {"participants", {"kor-user:u-bob"}}, {"owner", "u-bob"}});
    bobHears->expectNext("new g3 Later [bob]");
}

}  // namespace groups_server_test
