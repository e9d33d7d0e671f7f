// Conferences end to end between signed-in users, through the public API only, against the Node
// application server (over TLS from the test authority), the Node signalling server and the Node
// media server with its rooms (rooms created on the signalling server point at that media server).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "KorKit/Client/KorLog.hpp"
#include "KorKit/Client/States.hpp"
#include "NimboKit/Client/NBLog.hpp"
#include "PipeKit/SocketLog.hpp"
#include "VelmoKit/Client/VelmoClient.hpp"
#include "VelmoKit/Conference/Conferences.hpp"
#include "VelmoKit/Conference/Model/VelmoConference.hpp"
#include "VelmoKit/Conference/Model/VelmoConferenceEntry.hpp"
#include "VelmoKit/Contact/ContactCache.hpp"
#include "VelmoKit/Invitation/Invitations.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "platform/log/Log.hpp"
#include "platform/rx/Trace.hpp"
#include "VelmoTestSupport.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/LowerLayerDebug.hpp"
#include "tests/support/Wait.hpp"

namespace conferences_server_test {

using Json = nlohmann::json;
using testsupport::Inbox;
using testsupport::NodeServer;
using VelmoKit::ConferenceConstraint;
using VelmoKit::Conferences;
using VelmoKit::VelmoClient;
using VelmoKit::VelmoConference;
using VelmoKit::VelmoConferenceEntry;
using VelmoKit::VelmoConferenceError;
using VelmoKit::VelmoInvitationRequest;
using VelmoKit::VelmoInvitationRequestError;
using SignIn = VelmoKit::VelmoTask<platform::Unit, VelmoKit::VelmoClientError>;
using Answer = VelmoKit::VelmoTask<ZimKit::InvitationResponse, VelmoInvitationRequestError>;
using Reply = VelmoKit::VelmoTask<std::shared_ptr<VelmoConference>, VelmoInvitationRequestError>;
using Invited = VelmoKit::VelmoTask<ZimKit::InvitationResponse, VelmoConferenceError>;
using Done = VelmoKit::VelmoTask<platform::Unit, VelmoConferenceError>;
using Created = VelmoKit::VelmoTask<std::shared_ptr<VelmoConference>, VelmoConferenceError>;
using Entries = VelmoKit::VelmoTask<std::vector<std::shared_ptr<VelmoConferenceEntry>>, VelmoKit::VelmoClientError>;

constexpr platform::webrtc::Rect kFrame{0, 0, 320, 240};
constexpr auto kLong = std::chrono::seconds(30);

// Every delegate call of one conference as "call name" lines.
class ConferenceEvents : public VelmoKit::VelmoConferenceDelegate {
public:
    void conferenceUpdated(const std::shared_ptr<VelmoConference>&) override { calls.push("conferenceUpdated"); }
    void conferenceDestroyed() override { calls.push("conferenceDestroyed"); }
    void invitationCancelled(const std::shared_ptr<VelmoConference>&, const std::string&) override {
        calls.push("invitationCancelled");
    }
    void participantAdded(const std::shared_ptr<VelmoConference>&, const std::string&) override { calls.push("participantAdded"); }
    void participantRemoved(const std::shared_ptr<VelmoConference>&, const std::string&) override {
        calls.push("participantRemoved");
    }
    void localMediaAvailable(const std::shared_ptr<VelmoConference>&) override { calls.push("localMediaAvailable"); }
    void participantAddedVideo(const std::shared_ptr<VelmoConference>&, const std::string& participant) override {
        calls.push("participantAddedVideo " + participant);
    }
    void participantRemovedVideo(const std::shared_ptr<VelmoConference>&, const std::string& participant) override {
        calls.push("participantRemovedVideo " + participant);
    }

    bool waitFor(const std::string& call) {
        return calls.waitFor([&](const std::string& line) { return line == call; }, kLong).has_value();
    }

    Inbox<std::string> calls;
};

// One user's incoming conferences (each followed by its own delegate from the first event on,
// or declined at once), invitation requests and conference-log announcements.
class UserInbox : public VelmoKit::ConferencesDelegate,
                  public VelmoKit::InvitationsEventDelegate,
                  public VelmoKit::VelmoConferenceEntriesDelegate {
public:
    struct Incoming {
        std::shared_ptr<VelmoConference> conference;
        std::string caller;
        std::shared_ptr<ConferenceEvents> events;
    };

    void newConference(const std::shared_ptr<Conferences>&, const std::shared_ptr<VelmoConference>& conference,
                       const std::string& caller) override {
        if (decline) {
            conference->declineInvitation();
            conferences.push({conference, caller, nullptr});
            return;
        }
        auto events = std::make_shared<ConferenceEvents>();
        conference->setDelegate(events);
        conferences.push({conference, caller, events});
    }
    void newInvitationRequest(const std::shared_ptr<VelmoKit::Invitations>&, const VelmoInvitationRequest& request) override {
        requests.push(request);
    }
    void invitationRequestCancelled(const std::shared_ptr<VelmoKit::Invitations>&, const std::string& invitationID) override {
        cancelled.push(invitationID);
    }
    void newConferenceEntry(const std::shared_ptr<Conferences>&, const std::shared_ptr<VelmoConferenceEntry>& entry) override {
        entries.push(entry->room());
    }

    bool decline = false;
    Inbox<Incoming> conferences;
    Inbox<VelmoInvitationRequest> requests;
    Inbox<std::string> cancelled;
    Inbox<std::string> entries;
};

// Whether `conference` has a video of `participant` to show now.
bool showsVideoOf(const std::shared_ptr<VelmoConference>& conference, const std::string& participant) {
    auto views = std::make_shared<Inbox<bool>>();
    conference->viewFor(participant, kFrame, [views](const std::shared_ptr<platform::webrtc::VideoView>& view) {
        views->push(view != nullptr);
    });
    return views->waitForNext(kLong).value_or(false);
}

class ConferencesServerTest : public testing::Test {
protected:
    void SetUp() override {
        KorKit::States::sharedInstance().resetForTesting();
        VelmoKit::ContactCache::sharedInstance().resetForTesting();
        testsupport::trustTestCertificateAuthority();
        const auto& certificates = testsupport::testCertificates();
        // The servers name every secret they make or receive, so that a test can look for it in
        // what the kit wrote.
        application_ = NodeServer::start("application.js", {"--announce-secrets", testsupport::tlsCertArgument(certificates.serverCertificate),
                                                            testsupport::tlsKeyArgument(certificates.serverKey)});
        // Feeds named after their users: the kit tells whose video a feed is by its name.
        media_ = NodeServer::start("media.js", {"--rooms", "--feeds-by-username", "--announce-secrets",
                                                testsupport::tlsCertArgument(certificates.serverCertificate),
                                                testsupport::tlsKeyArgument(certificates.serverKey)});
        signalling_ = NodeServer::start("signalling.js", {"--ping-interval=0", "--announce-secrets"});
        signalling_->command({{"cmd", "setMediaServer"}, {"url", media_->url("https", "/socket.io")}});
        for (const auto& name : {std::string("bob"), std::string("carol"), std::string("dave")}) {
            application_->send(velmotest::addUserCommand(name, signalling_->url("ws", "/zim"),
                                                                 Json({{"domain", Json::array()}, {"user", {"+call-history"}}})));
        }
        // Commands run in order: this one's acknowledgement means the users are in.
        application_->command({{"cmd", "addToken"}, {"token", "unused"}, {"provider", "none"}, {"username", "bob"}, {"domain", "example.org"}});
        for (const auto& name : {std::string("bob"), std::string("carol"), std::string("dave")}) {
            clients_[name] = signedIn(name);
            inboxes_[name] = std::make_shared<UserInbox>();
        }
    }

    void TearDown() override {
        // The conferences go before their clients: their objects hold the media sessions.
        held_.clear();
        clients_.clear();
        VelmoClient::configure({});
        VelmoKit::ContactCache::sharedInstance().resetForTesting();
        KorKit::States::sharedInstance().resetForTesting();
    }

    std::shared_ptr<VelmoClient> signedIn(const std::string& name) {
        VelmoClient::Options options;
        options.korUrl = application_->url("https");
        options.fileSharingUrl = application_->url("https");
        options.logLevel = logLevel_;
        VelmoClient::configure(options);
        auto client = VelmoClient::client();
        Inbox<SignIn> done;
        client->auth()->connect(KorKit::Authentication::basic(name + "@example.org", name + "-password"),
                                [&done](const SignIn& task) { done.push(task); });
        const auto task = done.waitForNext(kLong);
        EXPECT_TRUE(task && task->kind() == SignIn::Case::success) << name;
        return client;
    }

    // The user's services, each with the user's inbox as its delegate.
    std::shared_ptr<Conferences> conferences(const std::string& name) {
        auto service = clients_.at(name)->conferences();
        EXPECT_NE(service, nullptr) << name;
        if (service) {
            service->setConferencesDelegate(inboxes_.at(name));
            service->setConferenceLogDelegate(inboxes_.at(name));
        }
        return service;
    }
    std::shared_ptr<VelmoKit::Invitations> invitations(const std::string& name) {
        auto service = clients_.at(name)->invitations();
        EXPECT_NE(service, nullptr) << name;
        if (service) service->setDelegate(inboxes_.at(name));
        return service;
    }

    // Bob asks carol for a conference and she answers with one: her conference with its events,
    // and the one that reaches bob, joined by his kit; both are held until the test ends.
    struct Answered {
        std::shared_ptr<VelmoConference> carol;
        std::shared_ptr<ConferenceEvents> carolEvents;
        UserInbox::Incoming bob;
    };
    std::optional<Answered> bobAsksCarolWhoAnswersWithAConference(const std::shared_ptr<VelmoKit::Invitations>& bobInvitations,
                                                                  const std::shared_ptr<VelmoKit::Invitations>& carolInvitations) {
        auto answers = std::make_shared<Inbox<Answer>>();
        bobInvitations->sendInvitationRequest("carol", {ConferenceConstraint::video, ConferenceConstraint::audio},
                                              [answers](const Answer& task) { answers->push(task); });
        const auto request = inboxes_.at("carol")->requests.waitForNext(kLong);
        if (!request) {
            ADD_FAILURE() << "no invitation request reached carol";
            return std::nullopt;
        }
        EXPECT_EQ(request->invitationRequest.fromUser, "gw-bob");
        auto carolEvents = std::make_shared<ConferenceEvents>();
        auto replies = std::make_shared<Inbox<Reply>>();
        carolInvitations->replyWithConference(*request, carolEvents, [replies](const Reply& task) { replies->push(task); });
        const auto reply = replies->waitForNext(kLong);
        if (!reply || !reply->value()) {
            ADD_FAILURE() << (reply && reply->error() ? reply->error()->description() : "no reply");
            return std::nullopt;
        }
        held_.push_back(*reply->value());
        const auto incoming = inboxes_.at("bob")->conferences.waitForNext(kLong);
        if (!incoming) {
            ADD_FAILURE() << "no conference reached bob";
            return std::nullopt;
        }
        held_.push_back(incoming->conference);
        return Answered{*reply->value(), carolEvents, *incoming};
    }

    // "room: participants" per entry of the user's log, as listed.
    std::vector<std::string> logOf(const std::shared_ptr<Conferences>& service) {
        Inbox<Entries> answers;
        service->conferencesEntries(platform::Date::sinceUnixEpoch(1500000000.0), 10,
                                    [&answers](const Entries& task) { answers.push(task); });
        const auto answer = answers.waitForNext(kLong);
        std::vector<std::string> rooms;
        if (!answer || !answer->value()) {
            ADD_FAILURE() << "no conference log";
            return rooms;
        }
        const auto entries = *answer->value();
        for (const auto& entry : entries) {
            std::string line = entry->room() + ":";
            for (const auto& participant : entry->participants()) line += " " + participant;
            rooms.push_back(line);
        }
        return rooms;
    }

    // Every secret the servers announced (tokens, ICE credentials), with the users' passwords.
    std::vector<std::pair<std::string, std::string>> secretsOfTheRun() const {
        std::vector<std::pair<std::string, std::string>> secrets;
        for (const auto* server : {application_.get(), signalling_.get(), media_.get()})
            for (const auto& line : server->lines())
                if (line.value("event", "") == "secret") secrets.emplace_back(line["kind"], line["value"]);
        for (const auto& name : {std::string("bob"), std::string("carol"), std::string("dave")})
            secrets.emplace_back("password", name + "-password");
        return secrets;
    }

    VelmoKit::Level logLevel_ = VelmoKit::Level::debug;
    std::unique_ptr<NodeServer> application_;
    std::unique_ptr<NodeServer> media_;
    std::unique_ptr<NodeServer> signalling_;
    std::map<std::string, std::shared_ptr<VelmoClient>> clients_;
    std::map<std::string, std::shared_ptr<UserInbox>> inboxes_;
    std::vector<std::shared_ptr<VelmoConference>> held_;
};


TEST_F(ConferencesServerTest, ARequestAnsweredWithAConferenceJoinsBothUsersWhoSeeEachOthersVideo) {
    auto bobConferences = conferences("bob");
    auto carolConferences = conferences("carol");
    auto daveConferences = conferences("dave");
    auto bobInvitations = invitations("bob");
    auto carolInvitations = invitations("carol");
    ASSERT_TRUE(bobConferences && carolConferences && daveConferences && bobInvitations && carolInvitations);
    inboxes_.at("dave")->decline = true;

    // Bob asks carol for a conference; she answers with one, joined, that invites him back.
    const auto answered = bobAsksCarolWhoAnswersWithAConference(bobInvitations, carolInvitations);
    ASSERT_TRUE(answered.has_value());
    const auto carolConference = answered->carol;
    const auto carolEvents = answered->carolEvents;

    // Bob's side joined the answer by itself: the conference reaches him joined.
    const auto incoming = std::optional<UserInbox::Incoming>(answered->bob);
    EXPECT_EQ(incoming->caller, "carol");
    EXPECT_TRUE(incoming->conference->isAnswerToInvitationRequest());
    const auto bobConference = incoming->conference;
    Inbox<Done> joins;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        bobConference->join([&joins](const Done& task) { joins.push(task); });
        const auto join = joins.waitForNext(kLong);
        return join && join->error() && join->error()->kind() == VelmoConferenceError::Case::hasAlreadyJoinedConference;
    })) << "bob was joined by the kit";

    EXPECT_TRUE(carolEvents->waitFor("participantAddedVideo bob"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return showsVideoOf(carolConference, "bob"); }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return showsVideoOf(bobConference, "carol"); }));

    // Bob invites dave, who declines.
    Inbox<Invited> invited;
    bobConference->invite("dave", {ConferenceConstraint::video}, std::nullopt, [&invited](const Invited& task) { invited.push(task); });
    const auto daveIncoming = inboxes_.at("dave")->conferences.waitForNext(kLong);
    ASSERT_TRUE(daveIncoming.has_value());
    EXPECT_EQ(daveIncoming->caller, "bob");
    const auto declined = invited.waitForNext(kLong);
    ASSERT_TRUE(declined && declined->error());
    EXPECT_EQ(declined->error()->kind(), VelmoConferenceError::Case::invitationDeclined);

    // Carol leaves: bob loses her video; the server logs the conference for both.
    Inbox<Done> left;
    carolConference->leave([&left](const Done& task) { left.push(task); });
    const auto leave = left.waitForNext(kLong);
    ASSERT_TRUE(leave && leave->kind() == Done::Case::success);
    ASSERT_TRUE(incoming->events->waitFor("participantRemovedVideo carol"));
    EXPECT_TRUE(incoming->events->waitFor("participantRemoved")) << "bob follows the room's participants";

    const Json earlier = {{"roomId", "earlier-room"}, {"state", "finished"}, {"createdAt", 1600000000000.0},
                          {"invites", Json::array()}, {"participants", Json::array()}, {"transfers", Json::array()}};
    const Json ended = {{"roomId", "ended-room"}, {"state", "finished"}, {"createdAt", 1700000000000.0},
                        {"invites", Json::array()}, {"participants",
                         {{{"address", "kor-user:u-carol"}, {"createdAt", 1700000000000.0}},
                          {{"address", "kor-user:u-bob"}, {"createdAt", 1700000001000.0}}}},
                        {"transfers", Json::array()}};
    application_->command({{"cmd", "addConference"}, {"entry", earlier}, {"users", {"u-bob", "u-carol"}}});
    application_->command({{"cmd", "addConference"}, {"entry", ended}, {"users", {"u-bob", "u-carol"}}});
    for (const auto& name : {std::string("bob"), std::string("carol")}) {
        auto& entries = inboxes_.at(name)->entries;
        EXPECT_EQ(entries.waitForNext(kLong), std::optional<std::string>("earlier-room")) << name;
        EXPECT_EQ(entries.waitForNext(kLong), std::optional<std::string>("ended-room")) << name;
    }
    // Newest first, as the server lists them; participants by user name in the record's order.
    const std::vector<std::string> expected{"ended-room: carol bob", "earlier-room:"};
    EXPECT_EQ(logOf(bobConferences), expected);
    EXPECT_EQ(logOf(carolConferences), expected);
}

// The media server drops every media connection of a running two-user conference: each user's kit
// leaves the signalling room by itself, once, and a hang-up afterwards sends nothing more.
TEST_F(ConferencesServerTest, AMediaServerDropTakesBothUsersOutOfTheSignallingRoom) {
    auto bobConferences = conferences("bob");
    auto carolConferences = conferences("carol");
    auto bobInvitations = invitations("bob");
    auto carolInvitations = invitations("carol");
    ASSERT_TRUE(bobConferences && carolConferences && bobInvitations && carolInvitations);

    const auto answered = bobAsksCarolWhoAnswersWithAConference(bobInvitations, carolInvitations);
    ASSERT_TRUE(answered.has_value());
    const auto carolConference = answered->carol;
    const auto carolEvents = answered->carolEvents;
    const auto incoming = std::optional<UserInbox::Incoming>(answered->bob);
    ASSERT_TRUE(carolEvents->waitFor("participantAddedVideo bob"));
    ASSERT_TRUE(incoming->events->waitFor("participantAddedVideo carol"));

    // Which of the two users the signalling server still lists in a room.
    const auto stillInARoom = [&] {
        signalling_->command({{"cmd", "listRooms"}});
        const auto listing = signalling_->waitForEvent("rooms");
        std::set<std::string> users;
        if (!listing) return std::set<std::string>{"no listing"};
        for (const auto& room : (*listing)["rooms"])
            for (const auto& participant : room["participants"])
                if (participant == "gw-bob" || participant == "gw-carol") users.insert(participant.get<std::string>());
        return users;
    };
    const auto leaveRooms = [&] {
        const auto lines = signalling_->lines();
        return std::count_if(lines.begin(), lines.end(), [](const Json& line) {
            return line.value("event", "") == "request" && line.value("action", "") == "leaveRoom";
        });
    };
    ASSERT_EQ(stillInARoom(), (std::set<std::string>{"gw-bob", "gw-carol"}));
    ASSERT_EQ(leaveRooms(), 0);

    // Whoever's kit notices first leaves first; the owner left alone in the room may then leave
    // by itself before its own media end is noticed (that leave tells no delegate): either way,
    // one "leaveRoom" each.
    media_->command({{"cmd", "drop"}, {"mode", "terminate"}});
    EXPECT_TRUE(testsupport::waitUntil([&] { return stillInARoom().empty(); }, kLong)) << "neither user is left in the room";
    EXPECT_EQ(leaveRooms(), 2) << "one leaveRoom each";

    // The hang-up comes after: it shares the kit's own leave while that one's answer is on its
    // way, and is refused once there is nothing left to leave; either way nothing is sent.
    for (const auto& conference : {carolConference, incoming->conference}) {
        Inbox<Done> left;
        conference->leave([&left](const Done& task) { left.push(task); });
        const auto leave = left.waitForNext(kLong);
        ASSERT_TRUE(leave);
        if (leave->error()) {
            EXPECT_EQ(leave->error()->kind(), VelmoConferenceError::Case::notJoinedConference)
                << leave->error()->description() << " " << leave->error()->internalDescription();
        }
    }
    signalling_->command({{"cmd", "listRooms"}});  // every request before it has been printed
    EXPECT_EQ(leaveRooms(), 2);
}

TEST_F(ConferencesServerTest, ARequestCancelledBeforeItsAnswerCanNoLongerBeAnsweredWithAConference) {
    auto bobConferences = conferences("bob");
    auto bobInvitations = invitations("bob");
    auto carolInvitations = invitations("carol");
    ASSERT_TRUE(bobConferences && bobInvitations && carolInvitations);

    Inbox<Answer> answers;
    bobInvitations->sendInvitationRequest("carol", {ConferenceConstraint::video}, [&answers](const Answer& task) { answers.push(task); });
    const auto request = inboxes_.at("carol")->requests.waitForNext(kLong);
    ASSERT_TRUE(request.has_value());
    bobInvitations->cancelInvitationRequest("carol");
    EXPECT_EQ(inboxes_.at("carol")->cancelled.waitForNext(kLong), std::optional<std::string>(request->invitationID()));
    const auto ended = answers.waitForNext(kLong);
    ASSERT_TRUE(ended && ended->error()) << "the cancelled request ends with a failure";

    // Carol's answer comes too late: the cancellation took the request from her store.
    Inbox<Reply> replies;
    carolInvitations->replyWithConference(*request, std::make_shared<ConferenceEvents>(),
                                          [&replies](const Reply& task) { replies.push(task); });
    const auto reply = replies.waitForNext(kLong);
    ASSERT_TRUE(reply && reply->error());
    EXPECT_EQ(reply->error()->kind(), VelmoInvitationRequestError::Case::invitationRequestNotFound);
}

// The same servers and users with every layer at its most verbose: the lower layers' debug lines
// on, each logger at verbose, every line of every logger and every stream trace captured from
// before the first sign-in until after the last teardown.
class EverythingWrittenTest : public ConferencesServerTest {
protected:
    EverythingWrittenTest() {
        logLevel_ = VelmoKit::Level::verbose;
        capture_->outputLevel = platform::log::Level::verbose;
        for (auto* logger : lowerLoggers()) {
            levels_.push_back(logger->level());
            logger->setLevel(platform::log::Level::verbose);
            logger->add(capture_);
        }
        VelmoKit::VelmoLog::sharedInstance().add(capture_);
        // The writer owns its store: a socket thread may still trace after the writer is put back.
        previousWriter_ = platform::rx::setTraceWriter([traces = traces_](const std::string& line) { traces->push(line); });
    }
    ~EverythingWrittenTest() override {
        platform::rx::setTraceWriter(previousWriter_);
        VelmoKit::VelmoLog::sharedInstance().remove(capture_->identifier());
        const auto loggers = lowerLoggers();
        for (std::size_t i = 0; i < loggers.size(); ++i) {
            loggers[i]->remove(capture_->identifier());
            loggers[i]->setLevel(levels_[i]);
        }
    }

    static std::vector<platform::log::Logger*> lowerLoggers() {
        return {&platform::log::platformLogger(), &PipeKit::SocketLog::sharedInstance(), &KorKit::KorLog::sharedInstance(),
                &NimboKit::NBLog::sharedInstance()};
    }

    std::vector<std::string> everything() const {
        auto lines = capture_->lines();
        const auto traces = traces_->all();
        lines.insert(lines.end(), traces.begin(), traces.end());
        return lines;
    }

    testsupport::LowerLayerDebugOn debugLines_;
    std::shared_ptr<platform::log::CapturingDestination> capture_ =
        std::make_shared<platform::log::CapturingDestination>("everything-written.capture");
    std::vector<platform::log::Level> levels_;
    std::shared_ptr<Inbox<std::string>> traces_ = std::make_shared<Inbox<std::string>>();
    platform::rx::TraceWriter previousWriter_;
};

TEST_F(EverythingWrittenTest, ATwoUserConferenceWritesNoCredentialOfTheRunInAnyLineOrTrace) {
    auto bobConferences = conferences("bob");
    auto carolConferences = conferences("carol");
    ASSERT_TRUE(bobConferences && carolConferences);

    // Bob makes a conference, joins it with both kinds and invites carol, who joins too.
    auto bobEvents = std::make_shared<ConferenceEvents>();
    Inbox<Created> created;
    bobConferences->createConference(false, bobEvents, [&created](const Created& task) { created.push(task); });
    const auto made = created.waitForNext(kLong);
    ASSERT_TRUE(made && made->value());
    const auto bobConference = *made->value();
    held_.push_back(bobConference);
    Inbox<Done> joins;
    const std::vector<ConferenceConstraint> both{ConferenceConstraint::video, ConferenceConstraint::audio};
    bobConference->join(both, NimboKit::ConferenceConfiguration::create(),
                        [&joins](const Done& task) { joins.push(task); });
    const auto bobJoined = joins.waitForNext(kLong);
    ASSERT_TRUE(bobJoined && bobJoined->kind() == Done::Case::success);
    Inbox<Invited> invited;
    bobConference->invite("carol", both, std::nullopt,
                          [&invited](const Invited& task) { invited.push(task); });
    const auto incoming = inboxes_.at("carol")->conferences.waitForNext(kLong);
    ASSERT_TRUE(incoming.has_value());
    held_.push_back(incoming->conference);
    incoming->conference->join(both, NimboKit::ConferenceConfiguration::create(),
                               [&joins](const Done& task) { joins.push(task); });
    const auto carolJoined = joins.waitForNext(kLong);
    ASSERT_TRUE(carolJoined && carolJoined->kind() == Done::Case::success);
    const auto accepted = invited.waitForNext(kLong);
    ASSERT_TRUE(accepted && accepted->value());
    EXPECT_TRUE(bobEvents->waitFor("participantAddedVideo carol"));
    EXPECT_TRUE(incoming->events->waitFor("participantAddedVideo bob"));

    // Bob leaves, then carol (the owner first: left alone, he would leave by himself).
    Inbox<Done> left;
    bobConference->leave([&left](const Done& task) { left.push(task); });
    ASSERT_TRUE(left.waitForNext(kLong));
    incoming->conference->leave([&left](const Done& task) { left.push(task); });
    ASSERT_TRUE(left.waitForNext(kLong));
    held_.clear();
    clients_.clear();

    // Every kind of credential went over the wire in this run, so the search below means something.
    const auto secrets = secretsOfTheRun();
    std::set<std::string> kinds;
    for (const auto& [kind, value] : secrets) kinds.insert(kind);
    for (const char* kind : {"access token", "session token", "signalling login token", "signalling session token", "room token",
                             "media login token", "ICE server credential", "ICE ufrag", "ICE password", "password"})
        EXPECT_EQ(kinds.count(kind), 1u) << "no " << kind << " in this run";

    // The session descriptions were written (masked), so the lines did carry what could leak.
    const auto lines = everything();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("a=ice-pwd:<redacted>") != std::string::npos;
    })) << "no session description in the lines";
    std::size_t leaks = 0;
    for (const auto& line : lines) {
        for (const auto& [kind, value] : secrets) {
            if (line.find(value) == std::string::npos) continue;
            if (++leaks <= 10) ADD_FAILURE() << kind << " written: " << line;
        }
    }
    EXPECT_EQ(leaks, 0u) << "of " << lines.size() << " lines and traces";
}

}  // namespace conferences_server_test
