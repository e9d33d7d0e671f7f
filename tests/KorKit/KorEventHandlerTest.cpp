/*
 * Checks how the Kor event handler turns a pushed message's pathname into a domain and an optional
 * parameter, how it reads reply statuses and ids, and how it publishes, drops and ends its event
 * stream. The path tests call the static domainAndParamFor and parseDomain directly and read
 * pathBytesExamined as a running work counter. The stream tests subscribe in the fixture's SetUp,
 * so every event that handle publishes lands in events_ and the stream's completion sets
 * completed_. Log lines come from the shared KorFixture capture, which also lets the drop test
 * check that no secret string is written anywhere.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorTestSupport.hpp"

namespace {

using KorKit::KorEventHandler;
using Domain = KorEventHandler::DomainEvent;
using Json = nlohmann::json;

// A trailing slash alone adds no parameter. A pathname without its leading slash, or with a
// capital letter in the domain, gives unkwown. Even then the last piece is still returned as the
// parameter, as "/other/9" and "chat/123" show.
TEST(KorEventHandlerPaths, SortsPathnamesIntoDomainsAndParameters) {
    struct Case {
        std::string pathname;
        Domain domain;
        std::optional<std::string> param;
    };
    // The longer domain wins over a shorter one that shares its start. "/userGroup/participant/g7"
    // is participantInGroup with g7, while "/userGroup/g7" is group with g7.
    // "/contacts/insert_many" is a domain of its own with no parameter, not contacts with one.
    const std::vector<Case> cases = {
        {"/chat", Domain::chat, std::nullopt},
        {"/chat/5b1f", Domain::chat, "5b1f"},
        {"/chat/", Domain::chat, std::nullopt},
        {"/chat/5b1f/", Domain::chat, "5b1f"},
        {"/contacts/insert_many", Domain::contactsInsertMany, std::nullopt},
        {"/contacts/c42", Domain::contacts, "c42"},
        {"/userGroup/participant", Domain::participantInGroup, std::nullopt},
        {"/userGroup/participant/g7", Domain::participantInGroup, "g7"},
        {"/userGroup/g7", Domain::group, "g7"},
        {"/calls/k1", Domain::calls, "k1"},
        {"/conferences", Domain::conferences, std::nullopt},
        {"/presence/p", Domain::presence, "p"},
        {"/resolver/user", Domain::resolver, std::nullopt},
        // Ids that occur inside the domain's own name are still parameters.
        {"/chat/at", Domain::chat, "at"},
        {"/chat/c", Domain::chat, "c"},
        {"/resolver/user/res", Domain::resolver, "res"},
        {"/contacts/contacts", Domain::contacts, "contacts"},
        {"chat/123", Domain::unkwown, "123"},
        {"/other/9", Domain::unkwown, "9"},
        {"", Domain::unkwown, std::nullopt},
        {"/", Domain::unkwown, std::nullopt},
        {"/Chat/1", Domain::unkwown, "1"},
    };
    // The pathname is streamed into both expectations so that a failing row names itself.
    for (const auto& c : cases) {
        const auto [domain, param] = KorEventHandler::domainAndParamFor(c.pathname);
        EXPECT_EQ(domain, c.domain) << c.pathname;
        EXPECT_EQ(param, c.param) << c.pathname;
    }
    // parseDomain maps a missing pathname to unkwown. domainEventFromRawValue takes the raw name
    // spelled as the enum is and returns nullopt for text that matches no domain, here an
    // upper-case path.
    EXPECT_EQ(KorEventHandler::parseDomain(std::nullopt), Domain::unkwown);
    EXPECT_EQ(KorKit::domainEventFromRawValue("unkwown"), Domain::unkwown);
    EXPECT_EQ(KorKit::domainEventFromRawValue("/CHAT"), std::nullopt);
}

// A pushed event's pathname comes from the server: one of thousands of "/" must cost what a short
// one does per byte, as no domain has more than three pieces. Pathnames of growing length in the
// shapes that made every leading run be joined again and compared.
TEST(KorEventHandlerPaths, MatchingIsOnePassOverThePathname) {
    // Each shape builds a pathname from a piece count and names the domain and parameter it must
    // yield at every size.
    struct Shape {
        const char* name;
        std::string (*pathname)(std::size_t pieces);
        Domain domain;
        std::optional<std::string> param;
    };
    const Shape shapes[] = {
        {"slashes only", [](std::size_t n) { return std::string(n, '/'); }, Domain::unkwown, std::nullopt},
        {"after a domain",
         [](std::size_t n) { return "/userGroup/participant" + std::string(n, '/') + "g7"; }, Domain::participantInGroup, "g7"},
        {"short pieces",
         [](std::size_t n) {
             std::string text;
             // i % 10 keeps every piece three characters long. The last piece is c9 at both sizes
             // used, because 2999 and 23999 both leave 9 when divided by 10.
             for (std::size_t i = 0; i < n; ++i) text += "/c" + std::to_string(i % 10);
             return text;
         },
         Domain::unkwown, "c9"},
        {"trailing slashes after the parameter",
         [](std::size_t n) { return "/chat/5b1f" + std::string(n, '/'); }, Domain::chat, "5b1f"},
    };
    constexpr std::size_t pieces = 3000;
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::uint64_t examined[2];
        std::size_t sizes[2];
        for (int i = 0; i < 2; ++i) {
            // The shift is 0 and then 3, so the two pathnames have 3000 and 24000 pieces.
            const auto pathname = shape.pathname(pieces << (3 * i));
            sizes[i] = pathname.size();
            // The counter only grows, so the work of this round is the difference read around it.
            // The difference covers both domainAndParamFor and the parseDomain check on the next
            // line.
            const auto before = KorEventHandler::pathBytesExamined();
            const auto [domain, param] = KorEventHandler::domainAndParamFor(pathname);
            EXPECT_EQ(KorEventHandler::parseDomain(pathname), domain);
            examined[i] = KorEventHandler::pathBytesExamined() - before;
            EXPECT_EQ(domain, shape.domain);
            EXPECT_EQ(param, shape.param);
        }
        // Eight times the pathname, at most eight times the work (joining every run makes it 64).
        EXPECT_LE(examined[1], 10 * examined[0]) << examined[0] << " then " << examined[1];
        // This bound ties the work to the pathname's own length: at most four bytes examined per
        // byte, across both counted calls. The bound above allows 10 rather than 8 to leave some
        // slack over the eightfold growth of the input.
        EXPECT_LE(examined[1], 4 * sizes[1]) << "bytes looked at for " << sizes[1];
    }
}

// error returns the status only when it is an integer outside 200 through 299, so 199, 300 and -1
// come back. A string, a fraction or a missing status gives nullopt.
TEST(KorEventHandlerReplies, ReadsOnlyIntegerStatusesOutsideTheSuccessRange) {
    const auto handler = KorEventHandler::create();
    struct Case {
        Json status;
        std::optional<int> code;
    };
    const std::vector<Case> cases = {{200, std::nullopt}, {299, std::nullopt}, {204, std::nullopt}, {199, 199},
                                     {300, 300},          {404, 404},          {-1, -1},             {"404", std::nullopt},
                                     {404.5, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(handler->error({{"id", 3}, {"status", c.status}}), c.code) << c.status.dump();
    EXPECT_EQ(handler->error({{"id", 3}}), std::nullopt);
    EXPECT_EQ(handler->messageIdentifier(), "id");
    // Only integer ids of 0 or more count as replies. The pushed events in the tests below carry
    // -1, and a string id or a missing id is never a reply.
    EXPECT_FALSE(handler->isResponseToRequest({{"id", -1}}));
    EXPECT_TRUE(handler->isResponseToRequest({{"id", 0}}));
    EXPECT_TRUE(handler->isResponseToRequest({{"id", 17}}));
    EXPECT_FALSE(handler->isResponseToRequest({{"id", "17"}}));
    EXPECT_FALSE(handler->isResponseToRequest(Json::object()));
}

// Subscribes once per test before any message is handled, so events_ sees every published event
// and completed_ records the end of the stream. No error callback is given. The subscription lives
// in bag_.
class KorEventHandlerTest : public kortest::KorFixture {
protected:
    void SetUp() override {
        KorFixture::SetUp();
        handler_->publishEventChannel()
            .subscribe([this](const KorEventHandler::KorEvent& e) { events_.push_back(e); }, {}, [this] { completed_ = true; })
            .disposed(bag_);
    }

    // Created anew with each fixture instance, so each test starts from a handler made by create.
    std::shared_ptr<KorEventHandler> handler_ = KorEventHandler::create();
    std::vector<KorEventHandler::KorEvent> events_;
    bool completed_ = false;
    platform::rx::DisposeBag bag_;
};

// Each message yields one event: the pathname is split into domain and param, the method is
// copied, and the body is stored as serialized JSON bytes. The test therefore parses data back
// before comparing it, and an array body is kept just as an object body is.
TEST_F(KorEventHandlerTest, PublishesEachPushedMessageAsOneRecord) {
    handler_->handle({{"id", -1}, {"pathname", "/chat/5b1f"}, {"method", "post"}, {"body", {{"text", "hi"}}}});
    handler_->handle({{"id", -1}, {"pathname", "/contacts"}, {"method", "del"}, {"body", {1, 2}}});
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].domainEvent, Domain::chat);
    EXPECT_EQ(events_[0].param, "5b1f");
    EXPECT_EQ(events_[0].method, "post");
    EXPECT_EQ(Json::parse(platform::stringFromData(events_[0].data)), Json({{"text", "hi"}}));
    EXPECT_EQ(Json::parse(platform::stringFromData(events_[1].data)), Json({1, 2}));
    EXPECT_EQ(events_[1].method, "del");
    // The log line starts with the event's description, whose exact form the last test spells out.
    EXPECT_TRUE(logged("New event: ***** KorEvent *****"));
}

// The bad messages lack a pathname, have a number as pathname, lack a method, lack a body, or have
// a number or a string as body. Each must be dropped with a decode error while the stream stays
// open.
TEST_F(KorEventHandlerTest, DropsWhatCannotBecomeAnEventWithoutEndingTheStream) {
    const std::vector<Json> bad = {
        {{"id", -1}, {"method", "post"}, {"body", Json::object()}},
        {{"id", -1}, {"pathname", 5}, {"method", "post"}, {"body", Json::object()}},
        {{"id", -1}, {"pathname", "/chat"}, {"body", Json::object()}},
        {{"id", -1}, {"pathname", "/chat"}, {"method", "post"}},
        {{"id", -1}, {"pathname", "/chat"}, {"method", "post"}, {"body", 7}},
        {{"id", -1}, {"pathname", "/chat"}, {"method", "post"}, {"body", "text"}, {"token", "session-secret-0815"}},
    };
    for (const auto& message : bad) handler_->handle(message);
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(completed_);
    std::size_t errors = 0;
    // The count of matching lines must equal the number of bad messages, not merely be nonzero.
    for (const auto& line : logLines()) errors += line.find("Could not decode json ") != std::string::npos;
    EXPECT_EQ(errors, bad.size());
    // The last bad message carries a fixture secret in its token member, and the error line must
    // not reproduce it.
    expectNoSecretsAnywhere();

    // A good message after the bad ones still arrives, which shows that the stream was not ended.
    handler_->handle({{"id", -1}, {"pathname", "/presence"}, {"method", "put"}, {"body", Json::object()}});
    EXPECT_EQ(events_.size(), 1u);
}

// Once stopListeningForEvents has run, later messages publish nothing. A subscriber that joins
// afterwards is completed at once, so the end of the channel persists.
TEST_F(KorEventHandlerTest, StoppingEndsTheStreamForGood) {
    handler_->stopListeningForEvents();
    EXPECT_TRUE(completed_);
    handler_->handle({{"id", -1}, {"pathname", "/chat"}, {"method", "post"}, {"body", Json::object()}});
    EXPECT_TRUE(events_.empty());
    bool lateCompleted = false;
    handler_->publishEventChannel().subscribe({}, {}, [&] { lateCompleted = true; });
    EXPECT_TRUE(lateCompleted);
}

// description prints data only by its size, here 42 bytes, and the domain by its enum name. param
// prints as Optional(...) when set and as nil once reset.
TEST(KorEventDescription, PrintsTheDataAsAByteCount) {
    KorEventHandler::KorEvent event{platform::Data(42, 'x'), Domain::contactsInsertMany, "post", std::string("c1")};
    EXPECT_EQ(event.description(),
              "***** KorEvent *****\ndata: 42 bytes\ndomainEvent: contactsInsertMany\nmethod: post\nparam: Optional(\"c1\")\n");
    event.param.reset();
    EXPECT_NE(event.description().find("param: nil\n"), std::string::npos);
}

}  // namespace
