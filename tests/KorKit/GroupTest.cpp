/*
 * Tests Group decoding and its text description, the group service's requests and its handling of
 * replies, and the group event handler that sorts pushed events into separate streams. Service
 * tests use the fixture's holder, header and socket. Handler tests feed events through push to the
 * fixture's dispatcher. groupJson and ownerJson build a complete record, and each failing case
 * removes or mistypes one field of it.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FeatureTestSupport.hpp"
#include "KorKit/Group/Event/GroupEventHandler.hpp"
#include "KorKit/Group/Service/KorGroupService.hpp"

namespace {

using featuretest::Json;
using featuretest::Recorder;
using KorKit::Group;
using Case = PipeKit::ApiClientError::Case;
using platform::Unit;

// The owner's id is decoded into userId. mobilePhone must be present; a record without it fails to
// decode.
Json ownerJson() {
    return {{"alias", "Ann"}, {"domain", "example.org"}, {"email", "ann@example.org"}, {"username", "ann"}, {"id", "u-1"},
            {"mobilePhone", {"+100"}}};
}

// The default record has two participants; groupJson("g2", {}) gives an empty list, which still
// decodes.
Json groupJson(const std::string& id = "g1", const std::vector<std::string>& participants = {"kor-user:1", "kor-user:2"}) {
    return {{"groupId", id}, {"name", "Team"}, {"participants", participants}, {"owner", ownerJson()}, {"createdAt", 5}};
}

TEST(GroupRecordTest, DecodesAndDescribesItself) {
    const auto group = platform::json::decode<Group>(groupJson());
    EXPECT_EQ(group.groupId, "g1");
    EXPECT_EQ(group.participants, (std::vector<std::string>{"kor-user:1", "kor-user:2"}));
    EXPECT_EQ(group.owner.userId, "u-1");
    EXPECT_TRUE(platform::json::decode<Group>(groupJson("g2", {})).participants.empty());
    const auto text = group.description();
    // rfind with position 0 tests for a prefix: the description starts with the header line and
    // then groupId.
    EXPECT_EQ(text.rfind("***** Group *****\ngroupId: g1\n", 0), 0u) << text;
    // The owner is described with its own header nested inside the group's text.
    EXPECT_NE(text.find("owner: ***** UserDetail *****\n"), std::string::npos) << text;
}

TEST(GroupRecordTest, RejectsIncompleteOwnersAndMistypedParticipants) {
    auto noPhones = groupJson();
    noPhones["owner"].erase("mobilePhone");
    auto numberParticipant = groupJson();
    // A single number among the participant strings rejects the whole record.
    numberParticipant["participants"] = Json::array({"kor-user:1", 2});
    // Both variants must throw DecodingError; the dumped JSON names the failing one.
    for (const auto& json : {noPhones, numberParticipant})
        EXPECT_THROW(platform::json::decode<Group>(json), platform::json::DecodingError) << json.dump();
}

class GroupServiceTest : public featuretest::FeatureFixture {
protected:
    std::shared_ptr<KorKit::KorGroupService> service = KorKit::KorGroupService::create(holder, header);
};

// Every request, GET included, carries an empty JSON array as its body. Group ids are
// percent-encoded in the path, so "g/1" becomes g%2F1 and "g 1" becomes g%201.
TEST_F(GroupServiceTest, RequestsOnTheWireCarryAnEmptyArray) {
    Recorder<std::vector<Group>> participating(service->groups(true));
    Recorder<std::vector<Group>> all(service->groups(false));
    Recorder<Group> one(service->group("g/1"));
    Recorder<Unit> joined(service->addUserToGroup("g 1"));
    Recorder<Unit> left(service->removeUserFromAllGroups());
    expectRequest(0, "get", "/usersGroup?participating=true", Json::array());
    expectRequest(1, "get", "/usersGroup?participating=false", Json::array());
    expectRequest(2, "get", "/usersGroup/g%2F1", Json::array());
    expectRequest(3, "post", "/usersGroup/g%201/participants", Json::array());
    // Leaving all groups uses the plural /usersGroups path, unlike the other requests.
    expectRequest(4, "delete", "/usersGroups/participations", Json::array());
}

// An empty group id fails with clientNotReady before any request is sent.
TEST_F(GroupServiceTest, EmptyGroupIdSendsNothing) {
    Recorder<Group> one(service->group(""));
    Recorder<Unit> joined(service->addUserToGroup(""));
    EXPECT_EQ(featuretest::apiErrorKind(one.error()), Case::clientNotReady);
    EXPECT_EQ(featuretest::apiErrorKind(joined.error()), Case::clientNotReady);
    EXPECT_EQ(socket->requestCount(), 0u);
}

TEST_F(GroupServiceTest, GroupListIsCutOutOfTheReply) {
    Recorder<std::vector<Group>> listed(service->groups(true));
    // The groups are read from groupList; total is ignored.
    socket->reply(0, {{"groupList", Json::array({groupJson("g1"), groupJson("g2")})}, {"total", 2}});
    ASSERT_EQ(listed.values().size(), 1u);
    ASSERT_EQ(listed.values()[0].size(), 2u);
    EXPECT_EQ(listed.values()[0][1].groupId, "g2");

    Recorder<std::vector<Group>> empty(service->groups(true));
    socket->reply(1, {{"groupList", Json::array()}});
    EXPECT_TRUE(empty.values().at(0).empty());

    Recorder<std::vector<Group>> missing(service->groups(true));
    // A missing groupList key, or a bare array as below, fails with couldNotDecodeJSON, whereas a
    // listed group that lacks fields fails with decodableError.
    socket->reply(2, {{"groups", Json::array()}});
    EXPECT_EQ(featuretest::apiErrorKind(missing.error()), Case::couldNotDecodeJSON);

    Recorder<std::vector<Group>> bare(service->groups(true));
    socket->reply(3, Json::array({groupJson()}));
    EXPECT_EQ(featuretest::apiErrorKind(bare.error()), Case::couldNotDecodeJSON);

    Recorder<std::vector<Group>> bad(service->groups(true));
    socket->reply(4, {{"groupList", Json::array({Json{{"groupId", "g"}}})}});
    EXPECT_EQ(featuretest::apiErrorKind(bad.error()), Case::decodableError);

    Recorder<Unit> joined(service->addUserToGroup("g1"));
    // Joining ignores the reply body; even empty bytes complete the stream.
    socket->replyData(5, {});
    EXPECT_TRUE(joined.completed());
}

class GroupEventHandlerTest : public featuretest::FeatureFixture {
protected:
    // The handler listens on the fixture's dispatcher, which is where push delivers events.
    std::shared_ptr<KorKit::KorGroupEventHandler> handler = KorKit::KorGroupEventHandler::create(dispatcher);
};

TEST_F(GroupEventHandlerTest, SortsGroupEventsIntoTheirStreams) {
    Recorder<Group> created(handler->newGroupEvent());
    Recorder<std::string> removed(handler->groupDidRemoveParticipantEvent());
    Recorder<std::string> deleted(handler->groupDeletedEvent());
    Recorder<Group> updated(handler->groupUpdatedEvent());

    // POST /userGroup goes to newGroupEvent and PUT to groupUpdatedEvent. DELETE /userGroup/<id>
    // goes to groupDeletedEvent with the id taken from the path. DELETE /userGroup/participant
    // goes to the participant stream with groupId taken from the body.
    push("/userGroup", "post", groupJson("g1"));
    push("/userGroup", "put", groupJson("g2"));
    push("/userGroup/g7", "delete", Json::object());
    push("/userGroup/participant", "delete", {{"groupId", "g8"}, {"user", "kor-user:1"}});
    // A POST on the participant path, the plural /usersGroup path and a PATCH reach none of the
    // streams.
    push("/userGroup/participant", "post", {{"groupId", "g9"}});
    push("/usersGroup", "post", groupJson("requests-path"));
    push("/userGroup", "patch", groupJson("g3"));

    ASSERT_EQ(created.values().size(), 1u);
    EXPECT_EQ(created.values()[0].groupId, "g1");
    ASSERT_EQ(updated.values().size(), 1u);
    EXPECT_EQ(updated.values()[0].groupId, "g2");
    EXPECT_EQ(deleted.values(), std::vector<std::string>{"g7"});
    EXPECT_EQ(removed.values(), std::vector<std::string>{"g8"});
}

TEST_F(GroupEventHandlerTest, MalformedEventsAreSkippedWithoutEndingAnyStream) {
    Recorder<Group> created(handler->newGroupEvent());
    Recorder<std::string> removed(handler->groupDidRemoveParticipantEvent());
    Recorder<std::string> deleted(handler->groupDeletedEvent());

    push("/userGroup", "post", Json{{"groupId", "broken"}});
    // Dropped even though it carries a groupId, so only g3 reaches the participant stream.
    push("/userGroup/participant", "delete", {{"groupId", "g1"}, {"count", 3}});
    push("/userGroup/participant", "delete", Json::array({"g1"}));
    push("/userGroup/participant", "delete", {{"user", "kor-user:1"}});
    push("/userGroup", "delete", Json::object());  // names no group

    // Valid events after the malformed ones still arrive, so a bad event does not end or stall any
    // stream.
    push("/userGroup", "post", groupJson("g2"));
    push("/userGroup/participant", "delete", {{"groupId", "g3"}});
    push("/userGroup/g4", "delete", Json::object());

    EXPECT_EQ(created.values().size(), 1u);
    EXPECT_EQ(removed.values(), std::vector<std::string>{"g3"});
    EXPECT_EQ(deleted.values(), std::vector<std::string>{"g4"});
    for (const bool ended : {created.ended(), removed.ended(), deleted.ended()}) EXPECT_FALSE(ended);
    // Each kind of dropped event leaves its own log line.
    EXPECT_TRUE(logged("Dropped a group deletion that names no group"));
    EXPECT_TRUE(logged("Dropped a group participant event without groupId"));
}

}  // namespace
