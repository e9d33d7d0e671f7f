// The file upload client against the Node file server (tests/servers/file.js) over TLS.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Clients/FileSharingSocket.hpp"
#include "PipeKit/SocketLog.hpp"
#include "platform/log/Log.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/RefusingPort.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/Wait.hpp"
#include "tests/support/LowerLayerDebug.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using PipeKit::FileSharingSocket;
using PipeKit::FileUpload;
using PipeKit::FileUploadError;
using State = PipeKit::FileUpload::State;
using testsupport::Inbox;
using testsupport::NodeServer;

// What one emission showed: the upload object is shared and changes afterwards.
struct Emission {
    enum class Kind { next, completed, error } kind = Kind::next;
    // Tells the three observer callbacks apart; only a next emission fills the snapshot fields
    // below, while an error fills only error and a completion fills nothing.
    const FileUpload* object = nullptr;
    // A raw pointer, so an inbox records which object was emitted without keeping it alive; the
    // release check at the end of the size-zero file event test relies on this.
    State state = State::inactive;
    std::int64_t bytesSent = 0;
    float progress = 0;
    // Stays empty until a file event from the server gives the upload its key, which it carries in
    // the shared state.
    std::optional<std::string> key;
    std::exception_ptr error;

    // Yields the stored error as a FileUploadError; the time-out test reads its error as
    // ApiClientError instead, so a test checks this for null where the error could be of another
    // type.
    const FileUploadError* uploadError() const { return platform::errorAs<FileUploadError>(error); }
};

// Byte i holds i mod 256, so 256 is 0 again and 257 is 1; the server compares what it wrote
// against this pattern and reports the result as "pattern".
platform::Data pattern(std::size_t size) {
    platform::Data data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i & 0xff);
    return data;
}

// Each test gets its own Node server and socket; Inbox objects collect what the upload streams
// emit, so a test can wait on them from its own thread.
class FileSharingSocketTest : public ::testing::Test {
protected:
    // Runs once for the suite, so the socket's TLS connections to the Node server can verify its
    // test certificate.
    static void SetUpTestSuite() { testsupport::trustTestCertificateAuthority(); }

    // Subscriptions are disposed before the stop, so uploads that the stop ends have no test
    // subscriber left to push into.
    void TearDown() override {
        for (auto& d : subscriptions) d.dispose();
        if (socket) socket->stop();
    }

    // The test's own arguments come first, then certificate, key and the bearer value the server
    // accepts; calling this again replaces the previous server.
    void startServer(std::vector<std::string> args = {}) {
        const auto& certs = testsupport::testCertificates();
        args.push_back(testsupport::tlsCertArgument(certs.serverCertificate));
        args.push_back(testsupport::tlsKeyArgument(certs.serverKey));
        args.push_back("--bearer=T0KEN-VALUE");
        // The server is reached at its own URL, from which connect() builds the upload endpoint.
        server = NodeServer::start({"file.js", args, {}});
    }

    // Connects and waits until the socket has asked for the settings (it is ready right after).
    void connect() {
        platform::socketio::Options options;
        // With reconnects off a lost connection stays lost; the tests count connections on the
        // server, so any second connection must come from the socket itself when a later upload
        // needs one.
        options.reconnects = false;
        options.forceNew = true;
        // The header map carries the same bearer value the server was started with, so
        // authentication is accepted.
        socket = FileSharingSocket::create(server->url("https", "/files/upload"), options, {{"bearer", "T0KEN-VALUE"}});
        ASSERT_TRUE(socket);
        // The server logs which header keys it received and whether it accepted them; only
        // "bearer" may appear.
        auto auth = server->waitForEvent("authentication");
        ASSERT_TRUE(auth);
        EXPECT_EQ((*auth)["keys"], json::array({"bearer"}));
        EXPECT_EQ((*auth)["accepted"], true);
        // Waiting for the settings request means every upload a test starts after connect() meets
        // a ready socket.
        ASSERT_TRUE(server->waitForEvent("reqSync"));
    }

    // Starts the upload's stream and subscribes in one step; the stream alone announces nothing
    // until it is subscribed.
    std::shared_ptr<Inbox<Emission>> subscribe(const std::shared_ptr<FileUpload>& upload) {
        return subscribe(socket->upload(upload));
    }

    // The disposable is kept in subscriptions, so TearDown can end it and a test can end the most
    // recent one with subscriptions.back().
    std::shared_ptr<Inbox<Emission>> subscribe(platform::rx::Observable<std::shared_ptr<FileUpload>> stream) {
        auto inbox = std::make_shared<Inbox<Emission>>();
        subscriptions.push_back(stream.subscribe(
            [inbox](const std::shared_ptr<FileUpload>& u) {
                // The values are copied at emission time; reading the shared upload later would
                // show only its final state.
                Emission emission;
                emission.object = u.get();
                emission.state = u->uploadState();
                emission.bytesSent = u->bytesSent();
                emission.progress = u->progress();
                emission.key = u->key();
                inbox->push(emission);
            },
            [inbox](std::exception_ptr e) {
                Emission emission;
                emission.kind = Emission::Kind::error;
                emission.error = e;
                inbox->push(emission);
            },
            [inbox] {
                Emission emission;
                emission.kind = Emission::Kind::completed;
                inbox->push(emission);
            }));
        // The lambdas hold the inbox too, so it outlives whichever of test or subscription lets go
        // first.
        return inbox;
    }

    // A server line without an id compares as an empty string, so it never matches a real upload
    // id.
    std::optional<json> waitFor(const std::string& event, const std::string& id) {
        return server->waitFor([&](const json& l) { return l["event"] == event && l.value("id", "") == id; });
    }

    // Asks for one chunk and returns the chunk's size as the server saw it.
    std::optional<std::int64_t> requestChunk(const std::string& id) {
        // Under manual pace the server asks for nothing by itself; this command makes it ask the
        // client for exactly one chunk.
        server->command({{"cmd", "request"}, {"upload", id}});
        auto line = server->waitFor([&](const json& l) {
            return (l["event"] == "chunk" || l["event"] == "done") && l.value("id", "") == id;
        });
        // "done" means the client had no bytes left to hand out; a missing line (the wait ran out)
        // also gives nullopt.
        if (!line || (*line)["event"] == "done") return std::nullopt;
        return (*line)["bytes"].get<std::int64_t>();
    }

    // Replaced by each startServer call; the server's log lines and event counts are what the
    // tests check.
    std::unique_ptr<NodeServer> server;
    std::shared_ptr<FileSharingSocket> socket;
    // Disposed in TearDown or earlier by a test that wants the stream to end.
    std::vector<platform::rx::Disposable> subscriptions;
};

// Each of these, text that is no URL, an ftp scheme and an empty string, makes create return null
// rather than a socket.
TEST_F(FileSharingSocketTest, UnusableUrlsMakeNoSocket) {
    EXPECT_EQ(FileSharingSocket::create("not a url"), nullptr);
    EXPECT_EQ(FileSharingSocket::create("ftp://files.test/"), nullptr);
    EXPECT_EQ(FileSharingSocket::create(""), nullptr);
}

TEST_F(FileSharingSocketTest, WholeExchangeChunkByChunkThenSharedAndTheSocketStopsItself) {
    testsupport::LowerLayerDebugOn debugLines;
    startServer();
    // Manual pace lets the test request each chunk itself and check each progress emission in
    // turn.
    server->command({{"cmd", "pace"}, {"mode", "manual"}});
    // Verbose capture on the package's socket log, so every line the client writes about this
    // exchange can be searched afterwards.
    auto capture = std::make_shared<platform::log::CapturingDestination>("file.capture");
    capture->outputLevel = platform::log::Level::verbose;
    PipeKit::SocketLog::sharedInstance().add(capture);
    // The Socket.IO layer below must not show the authentication map either, at any level.
    auto& platformLog = platform::log::platformLogger();
    // Saved so the shared platform logger gets its old level back before the test ends.
    const auto platformLevel = platformLog.level();
    platformLog.setLevel(platform::log::Level::verbose);
    platformLog.add(capture);
    connect();

    // 25000 bytes at the default chunk size of 10240 make two full chunks and a last one of 4520.
    const auto data = pattern(25000);
    auto upload = FileUpload::create("hello.bin", data);
    const auto id = upload->fileId();
    // The stream is taken before subscribing; the announcement goes out only once the subscription
    // below exists.
    auto stream = socket->upload(upload);
    auto emissions = subscribe(stream);

    auto announced = waitFor("createFile", id);
    ASSERT_TRUE(announced);
    EXPECT_EQ((*announced)["name"], "hello.bin");
    EXPECT_EQ((*announced)["size"], 25000);
    EXPECT_EQ((*announced)["chunkSize"], 10240);
    EXPECT_EQ((*announced)["sent"], 0);
    // dataBytes is the length the server measured in the data member: the whole file travels
    // inside the announcement.
    EXPECT_EQ((*announced)["dataBytes"], 25000);
    // The exact set of members the announcement carries; anything added or removed fails here.
    EXPECT_EQ((*announced)["keys"], json::array({"chunkSize", "data", "id", "name", "sent", "size"}));
    EXPECT_EQ(upload->uploadState(), State::active);

    const struct {
        std::int64_t chunk;
        std::int64_t sent;
        float progress;
    } steps[] = {{10240, 10240, 40.96f}, {10240, 20480, 81.92f}, {4520, 25000, 100.0f}};
    for (const auto& step : steps) {
        EXPECT_EQ(requestChunk(id), step.chunk);
        auto emission = emissions->waitForNext();
        ASSERT_TRUE(emission);
        EXPECT_EQ(emission->object, upload.get()) << "always the caller's own object";
        EXPECT_EQ(emission->state, State::active);
        EXPECT_EQ(emission->bytesSent, step.sent);
        EXPECT_FLOAT_EQ(emission->progress, step.progress);
    }
    // A fourth request finds all 25000 bytes sent, so the server logs "done" instead of a chunk.
    EXPECT_EQ(requestChunk(id), std::nullopt) << "nothing left: done";

    // The server finishes the upload; the client then emits completed, then shared with the
    // server's key "key-" plus the id, then completes the stream.
    server->command({{"cmd", "complete"}, {"upload", id}});
    auto completed = emissions->waitForNext();
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->state, State::completed);
    auto shared = emissions->waitForNext();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->state, State::shared);
    EXPECT_EQ(shared->key, "key-" + id);
    auto end = emissions->waitForNext();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, Emission::Kind::completed);

    auto complete = waitFor("complete", id);
    ASSERT_TRUE(complete);
    EXPECT_EQ((*complete)["wrote"], 25000);
    EXPECT_EQ((*complete)["pattern"], true) << "the chunks arrived whole and in order";
    EXPECT_TRUE(server->waitForEvent("disconnect")) << "nothing pending after the file event: the socket stops";
    // The disconnect is logged with the list of uploads still pending, which must be empty here.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        for (const auto& line : capture->lines())
            if (line.find("File Socket disconnected, pending uploads: []") != std::string::npos) return true;
        return false;
    }));
    // Both captures are detached and the level restored before the lines are scanned, so no later
    // line can join the check.
    PipeKit::SocketLog::sharedInstance().remove("file.capture");
    platformLog.remove("file.capture");
    platformLog.setLevel(platformLevel);
    // No captured line, from either logger and at any level, may carry the bearer value.
    for (const auto& line : capture->lines()) EXPECT_EQ(line.find("T0KEN"), std::string::npos) << line;
    // Three progress emissions, completed, shared and the stream's completion make six.
    EXPECT_EQ(emissions->all().size(), 6u);
}

TEST_F(FileSharingSocketTest, BinarySettingsSetTheChunkSizeButTheAnnouncementKeepsTheDefault) {
    // The server sends its settings with a chunk size of 4096; pace stays automatic, so the chunks
    // are requested without commands.
    startServer({"--chunk-size=4096"});
    connect();
    auto upload = FileUpload::create("a.bin", pattern(10000));
    auto emissions = subscribe(upload);
    auto announced = waitFor("createFile", upload->fileId());
    ASSERT_TRUE(announced);
    // The announcement still carries the default 10240, while the chunks below use 4096.
    EXPECT_EQ((*announced)["chunkSize"], 10240);
    std::vector<std::int64_t> chunks;
    for (int i = 0; i < 3; ++i) {
        auto chunk = waitFor("chunk", upload->fileId());
        ASSERT_TRUE(chunk);
        chunks.push_back((*chunk)["bytes"]);
    }
    // 10000 bytes at 4096 make two full chunks and 10000 − 8192 = 1808.
    EXPECT_EQ(chunks, (std::vector<std::int64_t>{4096, 4096, 1808}));
    EXPECT_TRUE(emissions->waitFor([](const Emission& e) { return e.kind == Emission::Kind::completed; }));
}

TEST_F(FileSharingSocketTest, SettingsThatAreNoBinaryJsonLeaveTheDefaultChunkSize) {
    // Each mode sends settings that are not binary JSON; every pass starts a new server and
    // socket, and stop plus reset at its end make the next connect() build a fresh one.
    for (const char* mode : {"json", "malformed", "none"}) {
        SCOPED_TRACE(mode);
        startServer({"--chunk-size=4096", std::string("--settings=") + mode});
        connect();
        auto upload = FileUpload::create("a.bin", pattern(12000));
        auto emissions = subscribe(upload);
        auto chunk = waitFor("chunk", upload->fileId());
        ASSERT_TRUE(chunk);
        // The first chunk is the default 10240, not the 4096 the server asked for.
        EXPECT_EQ((*chunk)["bytes"], 10240);
        EXPECT_TRUE(emissions->waitFor([](const Emission& e) { return e.kind == Emission::Kind::completed; }));
        socket->stop();
        socket.reset();
    }
}

TEST_F(FileSharingSocketTest, NonPositiveChunkSizeFromTheServerFallsBackToTheDefault) {
    // Both a zero and a negative size from the server fall back to 10240, so 12000 bytes still go
    // as 10240 and 1760.
    for (const char* size : {"0", "-5"}) {
        SCOPED_TRACE(size);
        startServer({std::string("--chunk-size=") + size});
        connect();
        auto upload = FileUpload::create("a.bin", pattern(12000));
        auto emissions = subscribe(upload);
        auto announced = waitFor("createFile", upload->fileId());
        ASSERT_TRUE(announced);
        EXPECT_EQ((*announced)["chunkSize"], 10240);
        auto chunk = waitFor("chunk", upload->fileId());
        ASSERT_TRUE(chunk);
        EXPECT_EQ((*chunk)["bytes"], 10240);
        EXPECT_TRUE(emissions->waitFor([](const Emission& e) { return e.kind == Emission::Kind::completed; }));
        // The default automatic file event has moved the upload on to shared by the time the
        // stream completes.
        EXPECT_EQ(upload->uploadState(), State::shared);
        socket->stop();
        socket.reset();
    }
}

TEST_F(FileSharingSocketTest, EmptyFileIsDoneAtTheFirstRequest) {
    startServer();
    connect();
    // With no bytes the first request is answered with "done" and no chunk is ever sent.
    auto upload = FileUpload::create("empty.txt", {});
    auto emissions = subscribe(upload);
    ASSERT_TRUE(waitFor("done", upload->fileId()));
    auto completed = emissions->waitForNext();
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->state, State::completed);
    // A zero-byte upload counts as fully sent, so progress is 100 rather than a division by zero.
    EXPECT_FLOAT_EQ(completed->progress, 100.0f);
    EXPECT_EQ(server->count("chunk"), 0u);
    // The server reports the stored size, 0 here, and a size of 0 means nothing was stored.
    auto end = emissions->waitForNext();
    ASSERT_TRUE(end);
    ASSERT_EQ(end->kind, Emission::Kind::error);
    EXPECT_EQ(end->uploadError()->kind(), FileUploadError::Case::serverError);
}

TEST_F(FileSharingSocketTest, SeveralUploadsAtOnceTheLastFileEventStopsTheSocket) {
    startServer();
    // With autoFile off the server sends no file event after completing an upload; the test sends
    // each one itself.
    server->command({{"cmd", "autoFile"}, {"on", false}});
    connect();
    auto first = FileUpload::create("one.bin", pattern(30000));
    auto second = FileUpload::create("two.bin", pattern(20000));
    auto firstEmissions = subscribe(first);
    auto secondEmissions = subscribe(second);
    // Both uploads have been written by the server but neither has had its file event, so both are
    // still pending.
    ASSERT_TRUE(waitFor("complete", first->fileId()));
    ASSERT_TRUE(waitFor("complete", second->fileId()));

    server->command({{"cmd", "file"}, {"upload", first->fileId()}});
    EXPECT_TRUE(firstEmissions->waitFor([](const Emission& e) { return e.kind == Emission::Kind::completed; }));
    // Still connected: the second upload's file event gets through and ends it.
    server->command({{"cmd", "file"}, {"upload", second->fileId()}});
    auto shared = secondEmissions->waitFor([](const Emission& e) { return e.state == State::shared; });
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->key, "key-" + second->fileId());
    EXPECT_TRUE(secondEmissions->waitFor([](const Emission& e) { return e.kind == Emission::Kind::completed; }));
    EXPECT_TRUE(server->waitForEvent("disconnect"));
    // A single connection shows the socket did not stop between the two file events.
    EXPECT_EQ(server->count("connection"), 1u);
}

TEST_F(FileSharingSocketTest, CancelSendsOnlyTheAbortAndTheServersAnswerEndsTheStream) {
    startServer();
    server->command({{"cmd", "pace"}, {"mode", "manual"}});
    connect();
    auto upload = FileUpload::create("c.bin", pattern(30000));
    const auto id = upload->fileId();
    auto emissions = subscribe(upload);
    ASSERT_TRUE(waitFor("createFile", id));
    EXPECT_EQ(requestChunk(id), 10240);
    // The first chunk's progress emission is taken here, so the next one read is the abort.
    ASSERT_TRUE(emissions->waitForNext());

    // Cancelling sends a clientAbort and nothing more; the aborted state and the stream's end come
    // only when the server answers.
    socket->cancel(upload);
    auto abort = waitFor("clientAbort", id);
    ASSERT_TRUE(abort);
    // The abort carries one empty object as its only item, with no upload data.
    EXPECT_EQ((*abort)["items"], json::array({json::object()}));
    auto aborted = emissions->waitForNext();
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->state, State::aborted);
    auto end = emissions->waitForNext();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, Emission::Kind::completed);

    // An abort never closes the socket: the next upload goes over the same connection.
    server->command({{"cmd", "pace"}, {"mode", "auto"}});
    auto next = subscribe(FileUpload::create("d.bin", pattern(100)));
    EXPECT_TRUE(next->waitFor([](const Emission& e) { return e.kind == Emission::Kind::completed; }));
    EXPECT_EQ(server->count("connection"), 1u);
}

TEST_F(FileSharingSocketTest, ServerAbortAndErrorEndTheirUploadsAndLeaveTheSocketOpen) {
    startServer();
    server->command({{"cmd", "pace"}, {"mode", "manual"}});
    connect();
    auto aborted = FileUpload::create("a.bin", pattern(5000));
    auto failed = FileUpload::create("e.bin", pattern(5000));
    auto abortedEmissions = subscribe(aborted);
    auto failedEmissions = subscribe(failed);
    ASSERT_TRUE(waitFor("createFile", aborted->fileId()));
    ASSERT_TRUE(waitFor("createFile", failed->fileId()));

    // The server aborts one upload and reports an error for the other; each ends only its own
    // stream.
    server->command({{"cmd", "abort"}, {"upload", aborted->fileId()}});
    server->command({{"cmd", "error"}, {"upload", failed->fileId()}});
    auto a = abortedEmissions->waitForNext();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->state, State::aborted);
    auto aEnd = abortedEmissions->waitForNext();
    ASSERT_TRUE(aEnd);
    EXPECT_EQ(aEnd->kind, Emission::Kind::completed);

    auto e = failedEmissions->waitForNext();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->state, State::error);
    auto eEnd = failedEmissions->waitForNext();
    ASSERT_TRUE(eEnd);
    ASSERT_EQ(eEnd->kind, Emission::Kind::error);
    ASSERT_TRUE(eEnd->uploadError());
    EXPECT_EQ(eEnd->uploadError()->kind(), FileUploadError::Case::serverError);

    // Late events for ended uploads are ignored; the socket still serves new uploads.
    server->command({{"cmd", "request"}, {"upload", aborted->fileId()}});
    server->command({{"cmd", "pace"}, {"mode", "auto"}});
    auto next = subscribe(FileUpload::create("n.bin", pattern(10)));
    EXPECT_TRUE(next->waitFor([](const Emission& x) { return x.kind == Emission::Kind::completed; }));
    // Only the ten-byte n.bin sent a chunk: the two earlier uploads never got a request under
    // manual pace, and the late request was ignored.
    EXPECT_EQ(server->count("chunk"), 1u);
    // The aborted stream still holds just its aborted state and completion; the late request added
    // nothing.
    EXPECT_EQ(abortedEmissions->all().size(), 2u);
}

TEST_F(FileSharingSocketTest, DisconnectByServerFailsEveryLiveUploadButKeepsTheSocket) {
    startServer();
    server->command({{"cmd", "pace"}, {"mode", "manual"}});
    connect();
    auto first = FileUpload::create("1.bin", pattern(5000));
    auto second = FileUpload::create("2.bin", pattern(5000));
    auto firstEmissions = subscribe(first);
    auto secondEmissions = subscribe(second);
    ASSERT_TRUE(waitFor("createFile", first->fileId()));
    ASSERT_TRUE(waitFor("createFile", second->fileId()));

    // The server disconnects the client; each upload still live gets an error state, then a
    // serverDisconnected error.
    server->command({{"cmd", "disconnectByServer"}});
    for (auto* emissions : {firstEmissions.get(), secondEmissions.get()}) {
        auto state = emissions->waitForNext();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->state, State::error);
        auto end = emissions->waitForNext();
        ASSERT_TRUE(end);
        ASSERT_TRUE(end->uploadError());
        EXPECT_EQ(end->uploadError()->kind(), FileUploadError::Case::serverDisconnected);
    }
    server->command({{"cmd", "pace"}, {"mode", "auto"}});
    auto next = subscribe(FileUpload::create("n.bin", pattern(10)));
    EXPECT_TRUE(next->waitFor([](const Emission& x) { return x.kind == Emission::Kind::completed; }));
    // One connection on the server: the next upload completed without the server seeing a second
    // one.
    EXPECT_EQ(server->count("connection"), 1u);
}

TEST_F(FileSharingSocketTest, FileEventWithSizeZeroFailsWithoutEmissionAndKeepsTheState) {
    startServer();
    server->command({{"cmd", "autoFile"}, {"on", false}});
    connect();
    auto upload = FileUpload::create("z.bin", pattern(100));
    auto emissions = subscribe(upload);
    // Waits until the server has written the upload; the default automatic file event is off, so
    // the upload stays pending.
    ASSERT_TRUE(emissions->waitFor([](const Emission& e) { return e.state == State::completed; }));
    server->command({{"cmd", "file"}, {"upload", upload->fileId()}, {"size", 0}});
    // The first emission that is not a progress report must be the error; no shared state comes
    // before it.
    auto end = emissions->waitFor([](const Emission& e) { return e.kind != Emission::Kind::next || e.state != State::active; });
    ASSERT_TRUE(end);
    ASSERT_EQ(end->kind, Emission::Kind::error);
    EXPECT_EQ(end->uploadError()->kind(), FileUploadError::Case::serverError);
    // The size-zero event leaves the state where it was instead of setting shared or error.
    EXPECT_EQ(upload->uploadState(), State::completed);
    // With its only upload ended nothing is pending, so the socket stops.
    EXPECT_TRUE(server->waitForEvent("disconnect"));

    // Nothing holds the upload any more: its handlers, which held the whole file, are gone.
    std::weak_ptr<FileUpload> released = upload;
    for (auto& d : subscriptions) d.dispose();
    subscriptions.clear();
    upload.reset();
    EXPECT_TRUE(released.expired());
}

// The announcement carries the whole file: at socket.io's default frame limit of 1 MB a larger
// file cannot be announced. It fails as an upload; the connection stays for the others.
TEST_F(FileSharingSocketTest, AnUploadWhoseAnnouncementExceedsTheFrameLimitFails) {
    startServer();
    connect();
    // 1024 × 1024 = 1048576 bytes of data alone already exceed the 1 MB frame.
    auto large = FileUpload::create("large.bin", pattern(1024 * 1024));
    auto emissions = subscribe(large);
    auto state = emissions->waitForNext();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, State::error);
    auto end = emissions->waitForNext();
    ASSERT_TRUE(end);
    ASSERT_EQ(end->kind, Emission::Kind::error);
    ASSERT_TRUE(end->uploadError());
    EXPECT_EQ(end->uploadError()->kind(), FileUploadError::Case::serverError);
    // The server never received the announcement: the failure happens on the client side of the
    // frame limit.
    EXPECT_EQ(server->count("createFile"), 0u);

    // 900000 bytes stay under the limit together with the announcement's other members.
    auto small = subscribe(FileUpload::create("small.bin", pattern(900 * 1000)));
    EXPECT_TRUE(small->waitFor([](const Emission& e) { return e.kind == Emission::Kind::completed; }));
    EXPECT_EQ(server->count("connection"), 1u);
}

TEST_F(FileSharingSocketTest, UnusableFileEventsAreIgnoredButStillStopAnIdleSocket) {
    startServer();
    server->command({{"cmd", "autoFile"}, {"on", false}});
    connect();
    auto upload = FileUpload::create("k.bin", pattern(100));
    auto emissions = subscribe(upload);
    ASSERT_TRUE(emissions->waitFor([](const Emission& e) { return e.state == State::completed; }));
    const auto id = upload->fileId();
    // Lacks owner, which FileEvent requires, so it cannot be decoded.
    const json noOwner = {{"uploadId", id}, {"file", {{"key", "k"}, {"originalFileName", "k.bin"}, {"size", 100}}}};
    // Decodes, but names an upload id that is not pending.
    const json unknown = {{"uploadId", "not-pending"},
                          {"file", {{"key", "k"}, {"originalFileName", "k.bin"}, {"owner", "o"}, {"size", 100}}}};
    // Four unusable events in turn: no items, an item that is not an object, a payload without
    // owner and one for an unknown upload.
    server->command({{"cmd", "file"}, {"items", json::array()}});
    server->command({{"cmd", "file"}, {"items", json::array({"text"})}});
    server->command({{"cmd", "file"}, {"payload", noOwner}});
    server->command({{"cmd", "file"}, {"payload", unknown}});
    // Still pending, so still connected: the good event gets through.
    server->command({{"cmd", "file"}, {"upload", id}, {"key", "the-key"}});
    auto shared = emissions->waitFor([](const Emission& e) { return e.state == State::shared; });
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->key, "the-key");
    EXPECT_TRUE(server->waitForEvent("disconnect"));

    // With nothing pending, even an ignored file event stops the socket.
    startServer();
    connect();
    server->command({{"cmd", "file"}, {"payload", unknown}});
    EXPECT_TRUE(server->waitForEvent("disconnect"));
}

TEST_F(FileSharingSocketTest, UploadIsAnnouncedOnlyWhenSubscribedAndAnUnsubscribedOneKeepsTheSocketOpen) {
    startServer();
    connect();
    auto idle = FileUpload::create("idle.bin", pattern(50));
    // The stream is taken but not subscribed, so this upload is neither announced nor sent.
    auto idleStream = socket->upload(idle);
    auto otherUpload = FileUpload::create("other.bin", pattern(50));
    auto other = subscribe(otherUpload);
    EXPECT_TRUE(other->waitFor([](const Emission& e) { return e.kind == Emission::Kind::completed; }));
    ASSERT_TRUE(waitFor("createFile", otherUpload->fileId()));
    // Only the subscribed upload reached the server; the idle one still counts as pending and
    // keeps the socket connected.
    EXPECT_EQ(server->count("createFile"), 1u);

    // The idle upload kept the socket from stopping: subscribing now announces it on the same connection.
    auto emissions = subscribe(idleStream);
    EXPECT_TRUE(emissions->waitFor([](const Emission& e) { return e.kind == Emission::Kind::completed; }));
    EXPECT_EQ(server->count("connection"), 1u);
}

TEST_F(FileSharingSocketTest, DisposingAnActiveStreamAsksTheServerToAbort) {
    startServer();
    server->command({{"cmd", "pace"}, {"mode", "manual"}});
    // The server logs clientAbort but never answers it, so the client keeps the upload's state.
    server->command({{"cmd", "answerAborts"}, {"on", false}});
    connect();
    auto upload = FileUpload::create("x.bin", pattern(30000));
    auto emissions = subscribe(upload);
    ASSERT_TRUE(waitFor("createFile", upload->fileId()));
    // The last subscription made is this upload's; disposing it while active sends the abort.
    subscriptions.back().dispose();
    ASSERT_TRUE(waitFor("clientAbort", upload->fileId()));
    EXPECT_EQ(upload->uploadState(), State::active) << "records and state stay until the server answers";
}

TEST_F(FileSharingSocketTest, AfterStopAnUploadConnectsAndAuthenticatesAgain) {
    startServer();
    connect();
    // Waiting for the server's disconnect makes the next upload find the socket stopped.
    socket->stop();
    ASSERT_TRUE(server->waitForEvent("disconnect"));
    auto upload = FileUpload::create("again.bin", pattern(2000));
    auto emissions = subscribe(upload);
    // The upload makes the socket connect, authenticate and ask for settings again before
    // announcing.
    ASSERT_TRUE(server->waitForEvent("authentication"));
    ASSERT_TRUE(server->waitForEvent("reqSync"));
    EXPECT_TRUE(emissions->waitFor([](const Emission& e) { return e.kind == Emission::Kind::completed; }));
    ASSERT_TRUE(waitFor("createFile", upload->fileId()));
    // Two connections but one announcement: nothing was sent into the stopped connection.
    EXPECT_EQ(server->count("connection"), 2u);
    EXPECT_EQ(server->count("createFile"), 1u);
}

// stop() disconnects at once; the socket hears of it when the "disconnect" reaches it on the
// client's callback queue. A stream's subscriber busy on that queue holds the moment open: an upload
// made in it goes out on the next connection, and only the stopped connection's upload fails.
TEST_F(FileSharingSocketTest, AnUploadRightAfterStopGoesOutOnTheNextConnection) {
    startServer();
    server->command({{"cmd", "pace"}, {"mode", "manual"}});
    connect();
    // The first upload's next handler blocks in pass() until the gate opens, holding the client's
    // callback queue.
    const auto gate = std::make_shared<testsupport::Gate>();
    // Whatever happens, the network thread is not left held.
    struct OpenAtExit {
        std::shared_ptr<testsupport::Gate> gate;
        ~OpenAtExit() { gate->open(); }
    } openAtExit{gate};
    auto first = FileUpload::create("first.bin", pattern(30000));
    auto firstEnd = std::make_shared<Inbox<std::exception_ptr>>();
    // Only the first upload's error is kept; its next emissions just pass the gate.
    subscriptions.push_back(socket->upload(first).subscribe([gate](const std::shared_ptr<FileUpload>&) { gate->pass(); },
                                                            [firstEnd](std::exception_ptr e) { firstEnd->push(e); }));
    ASSERT_TRUE(waitFor("createFile", first->fileId()));
    // Its first chunk's element holds the queue (the chunk itself goes out once it is released).
    server->command({{"cmd", "request"}, {"upload", first->fileId()}});
    // The subscriber is now blocked inside pass(), so the disconnect from stop() cannot be
    // delivered yet.
    ASSERT_TRUE(gate->passing.waitForNext());

    socket->stop();
    server->command({{"cmd", "pace"}, {"mode", "auto"}});
    auto second = FileUpload::create("second.bin", pattern(100));
    auto secondEmissions = subscribe(second);
    // Releases the queue; the held disconnect is delivered after the second upload was made.
    gate->open();

    EXPECT_TRUE(secondEmissions->waitFor([](const Emission& e) { return e.kind == Emission::Kind::completed; }));
    EXPECT_EQ(second->uploadState(), State::shared);
    const auto failed = firstEnd->waitForNext();
    ASSERT_TRUE(failed);
    const auto* error = platform::errorAs<FileUploadError>(*failed);
    // On failure the message shows which error arrived instead.
    ASSERT_TRUE(error) << platform::describe(*failed);
    EXPECT_EQ(error->kind(), FileUploadError::Case::serverDisconnected);
    // The second connection is the one the second upload went out on.
    EXPECT_EQ(server->count("connection"), 2u);
}

TEST_F(FileSharingSocketTest, AConnectionLostMidUploadFailsItAndTheNextUploadWaitsForTheNewConnection) {
    startServer();
    server->command({{"cmd", "pace"}, {"mode", "manual"}});
    connect();
    auto upload = FileUpload::create("lost.bin", pattern(30000));
    auto emissions = subscribe(upload);
    ASSERT_TRUE(waitFor("createFile", upload->fileId()));
    EXPECT_EQ(requestChunk(upload->fileId()), 10240);
    ASSERT_TRUE(emissions->waitForNext());

    // The server ends the connection in the middle of the upload, after its first chunk.
    server->command({{"cmd", "drop"}, {"mode", "terminate"}});
    auto state = emissions->waitForNext();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, State::error);
    auto end = emissions->waitForNext();
    ASSERT_TRUE(end);
    ASSERT_TRUE(end->uploadError());
    EXPECT_EQ(end->uploadError()->kind(), FileUploadError::Case::serverDisconnected);

    // A new upload is announced once, after the new connection is ready, not into the closed one.
    server->command({{"cmd", "pace"}, {"mode", "auto"}});
    auto next = FileUpload::create("next.bin", pattern(100));
    auto nextEmissions = subscribe(next);
    EXPECT_TRUE(nextEmissions->waitFor([](const Emission& e) { return e.kind == Emission::Kind::completed; }));
    ASSERT_TRUE(waitFor("createFile", next->fileId()));
    // Counts settings requests up to the new upload's announcement; two means it went out only
    // after the second connection was ready.
    const auto lines = server->lines();
    std::size_t reqSyncs = 0;
    for (const auto& line : lines) {
        if (line["event"] == "reqSync") ++reqSyncs;
        if (line["event"] == "createFile" && line["id"] == next->fileId()) {
            EXPECT_EQ(reqSyncs, 2u);
        }
    }
    // Two announcements in all, lost.bin and next.bin: the new upload was announced once.
    EXPECT_EQ(server->count("createFile"), 2u);
}

// The wait for a ready socket is bounded by the request time-out: an unreachable file server
// fails the upload with the transport's time-out, after a last element in the error state.
TEST_F(FileSharingSocketTest, AnUploadWaitsForAnUnreachableServerOnlyUntilTheRequestTimeout) {
    // A port that refuses connections, so the socket never becomes ready.
    testsupport::RefusingPort unreachable;
    auto scheduler = platform::rx::VirtualTimeScheduler::create();
    platform::socketio::Options options;
    options.reconnects = false;
    options.forceNew = true;
    // The scheduler drives the 15-second request time-out in virtual time, so the test controls
    // when it fires.
    socket = FileSharingSocket::create(unreachable.url("https", "/files/upload"), options, {{"bearer", "T"}}, scheduler,
                                       15s);
    ASSERT_TRUE(socket);
    auto upload = FileUpload::create("nowhere.bin", pattern(100));
    auto emissions = subscribe(upload);
    // Another upload whose subscriber leaves while it waits: its time-out goes with it.
    auto left = FileUpload::create("left.bin", pattern(100));
    auto leftEmissions = subscribe(left);
    // At 5 s this subscriber leaves; its own time-out, due at 15 s, must go with it.
    scheduler->advanceBy(5s);
    subscriptions.back().dispose();

    // 5 s + 10 s − 1 ms is one millisecond short of the time-out, so nothing has been emitted yet.
    scheduler->advanceBy(10s - 1ms);
    EXPECT_TRUE(emissions->all().empty());
    // At exactly 15 s the time-out fires for the remaining upload only.
    scheduler->advanceBy(1ms);
    EXPECT_TRUE(leftEmissions->all().empty());
    const auto all = emissions->all();
    ASSERT_EQ(all.size(), 2u);
    // A last element in the error state, on the caller's own object, comes before the error.
    EXPECT_EQ(all[0].state, State::error);
    EXPECT_EQ(all[0].object, upload.get());
    ASSERT_EQ(all[1].kind, Emission::Kind::error);
    const auto* error = platform::errorAs<PipeKit::ApiClientError>(all[1].error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), PipeKit::ApiClientError::Case::timeout);
    // No timer is left: the departed upload's time-out was cancelled rather than merely ignored.
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

// Once the socket was ready the upload is the server's to pace: its time-out goes.
TEST_F(FileSharingSocketTest, AnUploadThatStartedInTimeKeepsNoTimeout) {
    startServer();
    auto scheduler = platform::rx::VirtualTimeScheduler::create();
    platform::socketio::Options options;
    options.reconnects = false;
    options.forceNew = true;
    server->command({{"cmd", "pace"}, {"mode", "manual"}});
    socket = FileSharingSocket::create(server->url("https", "/files/upload"), options, {{"bearer", "T0KEN-VALUE"}},
                                       scheduler, 15s);
    ASSERT_TRUE(socket);
    auto upload = FileUpload::create("slow.bin", pattern(30000));
    auto emissions = subscribe(upload);
    // The announcement shows the socket was ready in time, which removes the upload's time-out.
    ASSERT_TRUE(waitFor("createFile", upload->fileId()));
    // A minute of virtual time fires nothing: no timer is pending and the stream has neither
    // failed nor ended.
    scheduler->advanceBy(1min);
    EXPECT_EQ(scheduler->pendingCount(), 0u);
    EXPECT_EQ(emissions->count([](const Emission& e) { return e.kind != Emission::Kind::next; }), 0u);
    server->command({{"cmd", "pace"}, {"mode", "auto"}});
    // The returned size is not needed; the request just starts the exchange, which automatic pace
    // then finishes.
    requestChunk(upload->fileId());
    EXPECT_TRUE(emissions->waitFor([](const Emission& e) { return e.kind == Emission::Kind::completed; }));
}

}  // namespace
