/*
 * Checks the file-sharing service against FakeUploader and the fixture's scripted socket. An
 * upload goes to the uploader, and the test drives its progress through step. Once the upload is
 * shared with a key, the service posts that key to /filesharing, and only after the reply does it
 * deliver the shared element with its public URL filled in. Listing and deletion go straight to
 * the socket; the tests check the wire request and how replies of other shapes fail.
 */
#include <algorithm>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FeatureTestSupport.hpp"
#include "KorKit/Filesharing/FileSharingService.hpp"
#include "platform/rx/Subjects.hpp"

namespace {

using featuretest::Json;
using featuretest::Recorder;
using PipeKit::FileUpload;
using UploadState = FileUpload::State;
using UploadPtr = std::shared_ptr<FileUpload>;
using Case = PipeKit::ApiClientError::Case;
using platform::Unit;

// Stands in for the file-upload socket: the test drives each upload's progress.
class FakeUploader final : public KorKit::FileUploader {
public:
    // Records the file and returns the one progress subject, so every upload in a test listens to
    // the same stream. A test that starts a second upload must first reset progress and clear
    // uploads.
    platform::rx::Observable<UploadPtr> upload(UploadPtr file) override {
        uploads.push_back(file);
        return progress.asObservable();
    }
    // Only records the file, so a test can check which upload object the service handed over.
    void cancel(const UploadPtr& file) override { cancelled.push_back(file); }

    // Moves the upload on and emits it, as the socket does.
    void step(UploadState state, std::optional<std::string> key = std::nullopt) {
        // Always drives the first recorded upload; at() throws if the service never called upload,
        // so the test fails loudly instead of emitting nothing.
        const auto& file = uploads.at(0);
        file->setUploadState(state);
        // The key is set only when one is given, so step(shared) alone leaves a keyless shared
        // upload, which the service must refuse.
        if (key) file->setKey(key);
        // The same shared_ptr is emitted each time, so a subscriber that keeps elements sees only
        // the latest state on all of them.
        progress.onNext(file);
    }

    // Only subscribers present at onNext receive the element, so steps are taken after the service
    // has subscribed during upload.
    platform::rx::PublishSubject<UploadPtr> progress;
    std::vector<UploadPtr> uploads;
    std::vector<UploadPtr> cancelled;
};

// The registration reply the service decodes after posting the key; the url parameter lets a test
// check that the URL reaches the upload.
Json sharedInfo(const std::string& url = "https://files.example.org/p/1") {
    return {{"id", "f1"}, {"owner", "u-1"}, {"key", "k-1"}, {"publicUrl", url}};
}

class FileSharingServiceTest : public featuretest::FeatureFixture {
protected:
    // Members are initialised in declaration order, so uploader exists before the service is
    // created with it.
    std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
    std::shared_ptr<KorKit::FileSharingService> service = KorKit::FileSharingService::create(uploader, holder, header);

    // The state of each element as it was delivered (every element is the same object).
    static platform::rx::Observable<UploadPtr> noting(platform::rx::Observable<UploadPtr> stream, std::vector<UploadState>& states) {
        // The callback holds states by reference, so the vector must outlive the subscription.
        // Reading uploadState at emission is the only way to see the sequence, because every
        // element is the same object.
        return stream.doOnNext([&states](const UploadPtr& file) { states.push_back(file->uploadState()); });
    }
};

TEST_F(FileSharingServiceTest, UploadIsRegisteredAndDeliveredWithItsPublicUrl) {
    std::vector<UploadState> seen;
    std::vector<std::optional<std::string>> urls;
    Recorder<UploadPtr> upload(service->upload({1, 2, 3}, "photo.png").doOnNext([&](const UploadPtr& file) {
        seen.push_back(file->uploadState());
        urls.push_back(file->publicUrl());
    }));
    // By this point the service has already handed the file to the uploader, with its name and
    // bytes unchanged.
    ASSERT_EQ(uploader->uploads.size(), 1u);
    EXPECT_EQ(uploader->uploads[0]->filename(), "photo.png");
    EXPECT_EQ(uploader->uploads[0]->data(), (platform::Data{1, 2, 3}));

    // active and completed pass straight through. shared with a key is held back, and completing
    // progress does not end the stream while registration is pending.
    uploader->step(UploadState::active);
    uploader->step(UploadState::completed);
    uploader->step(UploadState::shared, "k-1");
    uploader->progress.onCompleted();
    EXPECT_EQ(seen, (std::vector<UploadState>{UploadState::active, UploadState::completed}));
    EXPECT_FALSE(upload.ended());

    // The key from the shared step is the whole POST body.
    expectRequest(0, "post", "/filesharing", {{"key", "k-1"}});
    // The reply's publicUrl is set on the upload before the shared element is emitted, after which
    // the stream completes.
    socket->reply(0, sharedInfo("https://files.example.org/p/1"));
    EXPECT_EQ(seen, (std::vector<UploadState>{UploadState::active, UploadState::completed, UploadState::shared}));
    EXPECT_EQ(urls.back(), std::optional<std::string>("https://files.example.org/p/1"));
    EXPECT_TRUE(upload.completed());
    // Every element is the one upload object the caller watches.
    for (const auto& element : upload.values()) EXPECT_EQ(element, uploader->uploads[0]);
    // The fixture's trace lines must include at least one about file sharing.
    const auto traces = traceLines();
    EXPECT_TRUE(std::any_of(traces.begin(), traces.end(),
                            [](const std::string& line) { return line.find("File sharing") != std::string::npos; }));
}

// A shared upload without a key ends in a FileUploadError serverError. No request is sent, and the
// shared element is never delivered.
TEST_F(FileSharingServiceTest, StoredFileWithoutKeyFailsInsteadOfReportingSuccess) {
    std::vector<UploadState> states;
    Recorder<UploadPtr> upload(noting(service->upload({1}, "a.txt"), states));
    uploader->step(UploadState::completed);
    uploader->step(UploadState::shared);
    uploader->progress.onCompleted();
    // A request count of zero shows the service rejects the keyless upload before it touches the
    // socket.
    EXPECT_EQ(socket->requestCount(), 0u);
    EXPECT_EQ(states, std::vector<UploadState>{UploadState::completed});
    const auto failure = upload.error();
    // errorAs returns null for an error of another type, so the ASSERT_NE guards the dereference
    // below.
    const auto* error = platform::errorAs<PipeKit::FileUploadError>(failure);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), PipeKit::FileUploadError::Case::serverError);
}

// A reply that fails to decode ends the upload with decodableError and leaves publicUrl unset.
TEST_F(FileSharingServiceTest, RegistrationReplyWithoutOwnerFailsTheUpload) {
    Recorder<UploadPtr> upload(service->upload({1}, "a.txt"));
    uploader->step(UploadState::shared, "k-1");
    auto info = sharedInfo();
    info.erase("owner");
    socket->reply(0, info);
    EXPECT_EQ(featuretest::apiErrorKind(upload.error()), Case::decodableError);
    EXPECT_FALSE(uploader->uploads[0]->publicUrl());
}

// An aborted upload is delivered and then completes normally. An upload in the error state is
// delivered before the uploader's error is passed on. Neither registers anything.
TEST_F(FileSharingServiceTest, AbortedAndFailedUploadsRegisterNothing) {
    std::vector<UploadState> abortedStates;
    Recorder<UploadPtr> aborted(noting(service->upload({1}, "a.txt"), abortedStates));
    uploader->step(UploadState::aborted);
    uploader->progress.onCompleted();
    EXPECT_EQ(abortedStates, std::vector<UploadState>{UploadState::aborted});
    EXPECT_TRUE(aborted.completed());

    // A fresh subject and an empty list make step drive the second upload. Without the clear, step
    // would still pick the aborted one at index 0.
    uploader->progress = {};
    uploader->uploads.clear();
    std::vector<UploadState> failedStates;
    Recorder<UploadPtr> failed(noting(service->upload({1}, "b.txt"), failedStates));
    uploader->step(UploadState::error);
    // The error state is emitted first, so it reaches the subscriber before onError ends the
    // stream.
    uploader->progress.onError(std::make_exception_ptr(PipeKit::FileUploadError::serverError()));
    EXPECT_EQ(failedStates, std::vector<UploadState>{UploadState::error});
    EXPECT_NE(failed.error(), nullptr);
    EXPECT_EQ(socket->requestCount(), 0u);
}

// With no socket in the holder, elements before registration still arrive, and the registration
// step fails with clientNotReady.
TEST_F(FileSharingServiceTest, RegistrationWithoutSocketFailsAfterTheEarlierElements) {
    holder.accept(nullptr);
    std::vector<UploadState> states;
    Recorder<UploadPtr> upload(noting(service->upload({1}, "a.txt"), states));
    uploader->step(UploadState::completed);
    uploader->step(UploadState::shared, "k-1");
    EXPECT_EQ(states, std::vector<UploadState>{UploadState::completed});
    EXPECT_EQ(featuretest::apiErrorKind(upload.error()), Case::clientNotReady);
}

// cancel passes the very same upload pointer on to the uploader, here one already in the shared
// state.
TEST_F(FileSharingServiceTest, CancelHandsTheUploadToTheSocket) {
    auto file = FileUpload::create("a.txt", {1});
    file->setUploadState(UploadState::shared);
    service->cancel(file);
    ASSERT_EQ(uploader->cancelled.size(), 1u);
    EXPECT_EQ(uploader->cancelled[0], file);
}

TEST_F(FileSharingServiceTest, ListingDeliversEveryValueOfEveryRecord) {
    // Servers name the file under keys of their own: every value counts, its key dropped.
    Recorder<std::vector<std::string>> listed(service->allSharedFiles());
    expectRequest(0, "get", "/filesharing", Json::object());
    // replyData sends the bytes exactly as written. The empty object adds no value, and the whole
    // reply yields one element.
    socket->replyData(0, platform::dataFromString(R"([{"url": "https://f/1"}, {}, {"url": "https://f/2"}])"));
    EXPECT_EQ(listed.values(), (std::vector<std::vector<std::string>>{{"https://f/1", "https://f/2"}}));

    // A record of several values gives them all, in the order the server sent them.
    Recorder<std::vector<std::string>> full(service->allSharedFiles());
    // Each listing issues its own request, numbered in the order sent, so the second listing
    // answers index 1.
    socket->replyData(1, platform::dataFromString(R"([{"publicUrl": "https://f/3", "key": "k-3"}])"));
    EXPECT_EQ(full.values(), (std::vector<std::vector<std::string>>{{"https://f/3", "k-3"}}));

    Recorder<std::vector<std::string>> empty(service->allSharedFiles());
    socket->reply(2, Json::array());
    // An empty array gives one empty list, not a stream with no element.
    EXPECT_EQ(empty.values(), (std::vector<std::vector<std::string>>{{}}));
}

TEST_F(FileSharingServiceTest, ListingRejectsOtherShapes) {
    Recorder<std::vector<std::string>> number(service->allSharedFiles());
    // One record with a non-string value fails the whole listing with decodableError.
    socket->reply(0, Json::array({{{"publicUrl", "https://f/1"}, {"size", 3}}}));
    EXPECT_EQ(featuretest::apiErrorKind(number.error()), Case::decodableError);

    Recorder<std::vector<std::string>> text(service->allSharedFiles());
    // Empty bytes are not JSON, so the failure is the JSON layer's DecodingError rather than an
    // ApiClientError kind.
    socket->replyData(1, {});
    const auto failure = text.error();
    EXPECT_NE(platform::errorAs<platform::json::DecodingError>(failure), nullptr);
}

// The URL goes in a DELETE body. Even an empty reply yields exactly one Unit and then completion.
TEST_F(FileSharingServiceTest, DeletionSendsTheUrlAndIgnoresTheReply) {
    Recorder<Unit> deleted(service->deleteSharedFile("https://f/1"));
    expectRequest(0, "delete", "/filesharing", {{"url", "https://f/1"}});
    socket->replyData(0, {});
    EXPECT_TRUE(deleted.completed());
    EXPECT_EQ(deleted.values().size(), 1u);
}

}  // namespace
