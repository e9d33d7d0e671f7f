/*
 * Tests a contact service and a contact event handler on a shared feature fixture that supplies
 * the socket, the dispatcher, event pushing and log capture. The service tests call an operation
 * and keep its stream subscribed through a Recorder. They then either check the request recorded
 * at the matching index, or answer it with reply, replyData or fail and check what the stream
 * delivered. The handler tests push server events, each made of a pathname, a method and a body,
 * and check which of the new, updated and deleted streams receive them.
 */
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FeatureTestSupport.hpp"
#include "KorKit/Contact/Event/ContactEventHandler.hpp"
#include "KorKit/Contact/Service/KorContactService.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/rx/Scheduler.hpp"

namespace {

using featuretest::Json;
using featuretest::Recorder;
using KorKit::Contact;
using Case = PipeKit::ApiClientError::Case;
using platform::Unit;

// Builds a contact record with every key present. Leaving out a key can fail decoding:
// UndecodableRepliesFail drops "deviceId" and the whole reply fails.
Json contactJson(const std::string& id, const std::string& name = "Ann") {
    return {{"id", id},          {"source", "kor"},    {"user", "u-1"},
            {"name", name},      {"favorite", false},  {"deviceId", ""},
            {"contactDeviceId", ""}, {"emails", Json::array()}, {"phones", {{{"name", "m"}, {"address", "+1"}}}}};
}

// Decodes the same JSON a server reply would carry, so a test contact and a replied contact are
// built alike.
Contact contact(const std::string& id, const std::string& name = "Ann") { return platform::json::decode<Contact>(contactJson(id, name)); }

class ContactServiceTest : public featuretest::FeatureFixture {
protected:
    // A fresh service for each test, built on the fixture's holder and header.
    std::shared_ptr<KorKit::KorContactService> service = KorKit::KorContactService::create(holder, header);
};

TEST_F(ContactServiceTest, RequestsOnTheWire) {
    const auto ann = contact("c 1");
    struct Row {
        std::string name;
        std::function<void()> call;
        std::string method;
        std::string pathname;
        Json body;
    };
    // Keeps every Recorder, and so every subscription, alive until the test ends. The Recorders'
    // element types differ from row to row, so they are held type-erased.
    std::vector<std::shared_ptr<void>> keep;
    // Takes the Recorder's element type from the stream's own Element type.
    const auto run = [&](auto stream) { keep.push_back(std::make_shared<Recorder<typename decltype(stream)::Element>>(stream)); };
    // Each row pins the method, the pathname with its percent-encoded query, and the body. For
    // example, "c 1" becomes "c%201", and a source list is sent as JSON array text that is then
    // encoded, so {"kor","domain","static"} becomes %5B%22kor%22,%20%22domain%22,... with the
    // commas left as they are.
    const std::vector<Row> rows = {
        {"bulk upload", [&] { run(service->add(std::vector<Contact>{ann}, "device")); }, "post", "/contacts/insert_many",
         {{"source", "device"}, {"contacts", {ann.toDictionary()}}}},
        {"empty bulk upload", [&] { run(service->add(std::vector<Contact>{}, "device")); }, "post", "/contacts/insert_many",
         {{"source", "device"}, {"contacts", Json::array()}}},
        {"delete a device's contacts", [&] { run(service->deleteContacts("dev 1")); }, "delete", "/contacts?deviceId=dev%201", Json::object()},
        {"all contacts", [&] { run(service->contacts()); }, "get", "/contacts", Json::object()},
        {"device contacts", [&] { run(service->contacts(std::vector<std::string>{"device"}, std::string("d1"), std::nullopt)); },
         "get", "/contacts?deviceId=d1&source=%5B%22device%22%5D", Json::object()},
        {"server contacts, paged", [&] { run(service->contacts(std::vector<std::string>{"kor", "domain", "static"}, std::nullopt, KorKit::Pagination(20, 40))); },
         "get", "/contacts?limit=20&offset=40&source=%5B%22kor%22,%20%22domain%22,%20%22static%22%5D", Json::object()},
        {"no sources is not left out", [&] { run(service->contacts(std::vector<std::string>{}, std::nullopt, std::nullopt)); },
         "get", "/contacts?source=%5B%5D", Json::object()},
        {"delete one", [&] { run(service->deleteContact(ann)); }, "delete", "/contacts/c%201", Json::object()},
        {"add one", [&] { run(service->add(ann)); }, "post", "/contacts", ann.toDictionary()},
        {"by id", [&] { run(service->contactIdentifiedBy("c1")); }, "get", "/contacts/c1", Json::object()},
        {"by name", [&] { run(service->contactWith("Ann B", std::nullopt)); }, "get", "/contacts?name=Ann%20B", Json::object()},
        {"by name and source", [&] { run(service->contactWith("Ann", std::string("kor"))); }, "get", "/contacts?name=Ann&source=kor", Json::object()},
        {"update", [&] { run(service->update(ann)); }, "put", "/contacts/c%201", ann.toDictionary()},
    };
    // The row index doubles as the request index. This holds only while each call sends exactly
    // one request, in row order, so adding a row anywhere but the end shifts every later
    // expectation.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        rows[i].call();
        expectRequest(i, rows[i].method, rows[i].pathname, rows[i].body);
    }
}

// Operations that address a contact by its server id, or wipe by device id, must fail with
// clientNotReady instead of sending a request with an empty path part.
TEST_F(ContactServiceTest, OperationsWithoutTheIdTheyNeedSendNothing) {
    // A contact made locally carries no server id, so delete and update have nothing to put in
    // "/contacts/<id>".
    const auto unsaved = Contact::make("device", "u-1", "Ann", "d1", "ab", {});
    Recorder<Unit> deleted(service->deleteContact(unsaved));
    Recorder<Contact> updated(service->update(unsaved));
    Recorder<Contact> byId(service->contactIdentifiedBy(""));
    // An empty device id would address the user's own server contacts, whose device id is empty.
    Recorder<Unit> deviceWipe(service->deleteContacts(""));
    EXPECT_EQ(featuretest::apiErrorKind(deleted.error()), Case::clientNotReady);
    EXPECT_EQ(featuretest::apiErrorKind(updated.error()), Case::clientNotReady);
    EXPECT_EQ(featuretest::apiErrorKind(byId.error()), Case::clientNotReady);
    EXPECT_EQ(featuretest::apiErrorKind(deviceWipe.error()), Case::clientNotReady);
    // Zero recorded requests proves that each failure came before anything was sent.
    EXPECT_EQ(socket->requestCount(), 0u);
}

// Reply indices 0 to 4 follow the order in which the operations below subscribe.
TEST_F(ContactServiceTest, RepliesDecodeIntoContacts) {
    Recorder<std::vector<Contact>> listed(service->contacts());
    socket->reply(0, Json::array({contactJson("c1", "Ann"), contactJson("c2", "Bob")}));
    ASSERT_EQ(listed.values().size(), 1u);
    ASSERT_EQ(listed.values()[0].size(), 2u);
    EXPECT_EQ(listed.values()[0][1].contactIDFromKor, "c2");

    // The server answers a name query with a list; contactWith delivers only the first match, here
    // "c1" out of "c1" and "c9".
    Recorder<std::optional<Contact>> first(service->contactWith("Ann", std::nullopt));
    socket->reply(1, Json::array({contactJson("c1", "Ann"), contactJson("c9", "Ann")}));
    ASSERT_EQ(first.values().size(), 1u);
    EXPECT_EQ(first.values()[0]->contactIDFromKor, "c1");

    // An empty list is not an error: the stream delivers a single nullopt.
    Recorder<std::optional<Contact>> none(service->contactWith("Zed", std::nullopt));
    socket->reply(2, Json::array());
    EXPECT_EQ(none.values(), std::vector<std::optional<Contact>>{std::nullopt});

    // The added contact has no id; the delivered contact takes its id, "c3", from the reply.
    Recorder<Contact> added(service->add(contact("")));
    socket->reply(3, contactJson("c3"));
    EXPECT_EQ(added.values().at(0).contactIDFromKor, "c3");

    // A bulk upload delivers only completion, so even an empty data reply finishes it.
    Recorder<Unit> uploaded(service->add(std::vector<Contact>{}, "device"));
    socket->replyData(4, {});
    EXPECT_TRUE(uploaded.completed());
}

// A single contact that cannot be decoded fails the whole list; it is not skipped.
TEST_F(ContactServiceTest, UndecodableRepliesFail) {
    Recorder<std::vector<Contact>> listed(service->contacts());
    auto bad = contactJson("c2");
    bad.erase("deviceId");
    socket->reply(0, Json::array({contactJson("c1"), bad}));
    EXPECT_EQ(featuretest::apiErrorKind(listed.error()), Case::decodableError);

    Recorder<Contact> single(service->contactIdentifiedBy("c1"));
    // A lookup by id expects one object, so an array reply is a decoding error.
    socket->reply(1, Json::array());
    EXPECT_EQ(featuretest::apiErrorKind(single.error()), Case::decodableError);

    Recorder<Contact> failed(service->update(contact("c1")));
    // A transport failure reaches the subscriber with its HTTP status kept.
    socket->fail(2, PipeKit::ApiClientError::badStatus(404));
    const auto error = failed.apiError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 404);
}

class ContactEventHandlerTest : public featuretest::FeatureFixture {
protected:
    // With the immediate scheduler, each push is delivered before push returns, so the checks need
    // no waiting.
    std::shared_ptr<KorKit::KorContactEventHandler> handler =
        KorKit::KorContactEventHandler::create(dispatcher, platform::rx::ImmediateScheduler::instance());
};

// Routing as pinned below. "post" on "/contacts" is a new contact, "put" on "/contacts/<id>" is an
// update, and "del" is a deletion whose id comes from the path. "delete" and "get" are ignored.
// "/contacts/insert_many" yields one new contact per array element whatever its method, and
// nothing for an empty array. Other domains are ignored.
TEST_F(ContactEventHandlerTest, SortsContactEventsByDomainAndMethod) {
    Recorder<Contact> created(handler->newContactEvent());
    Recorder<Contact> updated(handler->contactUpdatedEvent());
    Recorder<std::string> deleted(handler->contactDeletedEvent());

    push("/contacts", "post", contactJson("c1"));
    push("/contacts/c2", "put", contactJson("c2"));
    push("/contacts/c3", "del", Json::object());
    push("/contacts/c4", "delete", Json::object());
    push("/contacts/c5", "get", contactJson("c5"));
    push("/contacts/insert_many", "whatever", Json::array({contactJson("m1"), contactJson("m2"), contactJson("m3")}));
    push("/contacts/insert_many", "post", Json::array());
    push("/presence", "post", contactJson("p1"));
    push("/chat", "put", contactJson("p2"));

    std::vector<std::string> createdIds;
    for (const auto& c : created.values()) createdIds.push_back(c.contactIDFromKor);
    EXPECT_EQ(createdIds, (std::vector<std::string>{"c1", "m1", "m2", "m3"}));
    ASSERT_EQ(updated.values().size(), 1u);
    EXPECT_EQ(updated.values()[0].contactIDFromKor, "c2");
    EXPECT_EQ(deleted.values(), std::vector<std::string>{"c3"});
    // Ignored events must not end the streams.
    EXPECT_FALSE(created.ended());
}

TEST_F(ContactEventHandlerTest, MalformedEventsAreSkippedAndTheStreamsGoOn) {
    Recorder<Contact> created(handler->newContactEvent());
    Recorder<std::string> deleted(handler->contactDeletedEvent());

    // None of these three reaches a stream, yet the later valid events still arrive: a failure
    // must not end the stream.
    push("/contacts", "post", Json::array({contactJson("c1")}));  // an array where one contact belongs
    push("/contacts/insert_many", "post", Json::object());
    push("/contacts", "del", Json::object());                     // names no contact
    push("/contacts", "post", contactJson("c2"));
    push("/contacts/c3", "del", Json::object());

    ASSERT_EQ(created.values().size(), 1u);
    EXPECT_EQ(created.values()[0].contactIDFromKor, "c2");
    EXPECT_EQ(deleted.values(), std::vector<std::string>{"c3"});
    EXPECT_FALSE(created.ended());
    EXPECT_FALSE(deleted.ended());
    EXPECT_TRUE(logged("Dropped a new contact event"));
    EXPECT_TRUE(logged("Dropped a contact deletion that names no contact"));
}

// Each new contact event writes a trace line containing "New contact".
TEST_F(ContactEventHandlerTest, NewContactsAreTraced) {
    Recorder<Contact> created(handler->newContactEvent());
    push("/contacts", "post", contactJson("c1"));
    const auto traces = traceLines();
    EXPECT_TRUE(std::any_of(traces.begin(), traces.end(), [](const std::string& line) { return line.find("New contact") != std::string::npos; }));
}

TEST_F(ContactEventHandlerTest, SubscribesOnTheMainThreadByDefault) {
    // Without a scheduler argument, the handler subscribes on the main queue, so the subscription
    // is not in place right away.
    auto mainHandler = KorKit::KorContactEventHandler::create(dispatcher);
    Recorder<Contact> created(mainHandler->newContactEvent());
    // Once the main queue has run what was queued before, the subscription is in place.
    platform::dispatch::mainQueue()->sync([] {});
    push("/contacts", "post", contactJson("c1"));
    EXPECT_EQ(created.values().size(), 1u);

    // Stopping the dispatcher ends the handler's streams with completion, not with an error.
    dispatcher->stopListeningForEvents();
    EXPECT_TRUE(created.completed());
}

}  // namespace
