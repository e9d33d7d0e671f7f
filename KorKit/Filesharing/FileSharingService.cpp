/*
 * Uploads file bytes through a FileUploader, then registers the stored file's key with POST
 * "/filesharing" on the application server, whose reply supplies the public URL. It also deletes
 * and lists shared files there. upload splices the registration request into the upload stream at
 * the shared state. share then writes the URL into the same FileUpload object the caller holds.
 */
#include "KorKit/Filesharing/FileSharingService.hpp"

#include "KorKit/Util/FeatureRequest.hpp"
#include "KorKit/Client/KorLog.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"
#include "PipeKit/Clients/FileSharingSocket.hpp"

namespace KorKit {

using platform::Unit;
using platform::rx::Observable;
using PipeKit::ApiClientError;
using PipeKit::FileUpload;
using PipeKit::FileUploadError;
using UploadPtr = FileSharingService::UploadPtr;

std::string_view rawValue(FileSharingService::Path path) {
    switch (path) {
        case FileSharingService::Path::filesharing: return "/filesharing";
    }
    return "";
}

// Reads only the four named members; any other member of the object is ignored.
FileSharedInfo FileSharedInfo::decode(const platform::json::Value& value) {
    value.requireObject();
    FileSharedInfo info;
    info.id = value.get<std::string>("id");
    info.owner = value.get<std::string>("owner");
    info.key = value.get<std::string>("key");
    info.publicUrl = value.get<std::string>("publicUrl");
    return info;
}

std::shared_ptr<FileSharingService> FileSharingService::create(std::shared_ptr<PipeKit::FileSharingSocket> fileSocket,
                                                               SocketHolder korSocket, TokenHeader tokenHeader) {
    // Wraps the raw file socket in a FileUploader, then defers to the other overload.
    return create(FileUploader::over(std::move(fileSocket)), std::move(korSocket), std::move(tokenHeader));
}

std::shared_ptr<FileSharingService> FileSharingService::create(std::shared_ptr<FileUploader> fileSocket,
                                                               SocketHolder korSocket, TokenHeader tokenHeader) {
    // Built with new because the constructor is private, and held by shared_ptr because upload
    // calls shared_from_this, which needs that ownership.
    return std::shared_ptr<FileSharingService>(
        new FileSharingService(std::move(fileSocket), std::move(korSocket), std::move(tokenHeader)));
}

FileSharingService::FileSharingService(std::shared_ptr<FileUploader> fileSocket, SocketHolder korSocket,
                                       TokenHeader tokenHeader)
    : fileSocket_(std::move(fileSocket)), korSocket_(std::move(korSocket)), tokenHeader_(std::move(tokenHeader)) {}

Observable<UploadPtr> FileSharingService::upload(const platform::Data& file, const std::string& named) {
    auto upload = FileUpload::create(named, file);
    // Through self, the stream keeps the service alive even if the caller drops its reference
    // while the upload runs.
    auto self = shared_from_this();
    return fileSocket_->upload(std::move(upload))
        .flatMap([self](const UploadPtr& element) {
            // Only the shared state is replaced, by the registration stream. For example,
            // uploading, uploading, shared reaches the subscriber as uploading, uploading, then
            // the upload with its public URL.
            if (element->uploadState() == FileUpload::State::shared) return self->share(element);
            return Observable<UploadPtr>::just(element);
        })
        .debug("File sharing");
}

void FileSharingService::cancel(const UploadPtr& fileUpload) {
    // A null upload is ignored.
    if (fileUpload) fileSocket_->cancel(fileUpload);
}

Observable<UploadPtr> FileSharingService::share(const UploadPtr& file) {
    const auto key = file->key();
    // Without a key the request could not name the file, so nothing is sent.
    if (!key || key->empty()) {
        KorLog::sharedInstance().error([&] { return "The file server stored " + file->fileId() + " without a key"; });
        return Observable<UploadPtr>::error(FileUploadError::serverError());
    }
    return feature::send(korSocket_, std::string(rawValue(Path::filesharing)), APIMethod::post, tokenHeader_,
                         {{FilesharingApiField::key, *key}})
        .map([file](const PipeKit::Resource& resource) {
            // Of the decoded record only publicUrl is kept; it is set on the shared object before
            // that object is delivered.
            const auto info = feature::decode<FileSharedInfo>(resource.data);
            file->setPublicUrl(info.publicUrl);
            return file;
        });
}

Observable<Unit> FileSharingService::deleteSharedFile(const std::string& url) {
    // The reply body is not read; any delivered reply becomes Unit.
    return feature::send(korSocket_, std::string(rawValue(Path::filesharing)), APIMethod::delete_, tokenHeader_,
                         {{FilesharingApiField::url, url}})
        .map([](const PipeKit::Resource&) { return Unit{}; });
}

Observable<std::vector<std::string>> FileSharingService::allSharedFiles() {
    return feature::send(korSocket_, std::string(rawValue(Path::filesharing)), APIMethod::get, tokenHeader_,
                         nlohmann::json::object())
        .map([](const PipeKit::Resource& resource) {
            // Data that is no JSON at all fails with the reader's own error, JSON of another
            // shape than records of texts with the decoder's.
            feature::decodeJson<std::vector<std::map<std::string, std::string>>>(platform::json::parse(resource.data));
            // Every value of every record, its key dropped: servers name a shared file under keys
            // of their own ("publicUrl", "url", ...). Read again keeping the members in the order
            // the server sent them.
            const auto records = nlohmann::ordered_json::parse(resource.data.begin(), resource.data.end());
            std::vector<std::string> values;
            // For example, [{"publicUrl": "a", "id": "b"}, {"url": "c"}] gives ["a", "b", "c"].
            for (const auto& record : records)
                for (const auto& value : record) values.push_back(value.get<std::string>());
            return values;
        });
}

}  // namespace KorKit
