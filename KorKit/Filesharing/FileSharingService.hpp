#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KorKit/Client/SocketHolder.hpp"
#include "KorKit/Filesharing/FileUploader.hpp"
#include "KorKit/Service.hpp"
#include "platform/core/Types.hpp"
#include "platform/json/Json.hpp"
#include "platform/rx/Observable.hpp"

namespace PipeKit {
class FileSharingSocket;
}

namespace KorKit {

// The body keys of the file-sharing requests.
namespace FilesharingApiField {
inline constexpr const char* key = "key";
inline constexpr const char* url = "url";
}  // namespace FilesharingApiField

// The application server's record of a registered file.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct FileSharedInfo {
    std::string id;
    std::string owner;
    std::string key;
    std::string publicUrl;

    // Keys "id", "owner", "key", "publicUrl", each a required text.
    static FileSharedInfo decode(const platform::json::Value& value);
};

// Shares files in chats: uploads to the file server, then registers the stored file's key on the
// application server, whose answer gives the file's public URL.
//
// Threads: every operation may be called from any thread; the service keeps only what it was built
// with. An upload delivers its progress on the file socket's callback thread and its shared state,
// once registered, on the scheduler of the application-server socket; the requests of
// deleteSharedFile and allSharedFiles deliver on that scheduler (a failure found before sending, on
// the subscribing thread).
class FileSharingService final : public Service, public std::enable_shared_from_this<FileSharingService> {
public:
    using UploadPtr = std::shared_ptr<PipeKit::FileUpload>;

    enum class Path { filesharing };

    static std::shared_ptr<FileSharingService> create(std::shared_ptr<PipeKit::FileSharingSocket> fileSocket,
                                                      SocketHolder korSocket, TokenHeader tokenHeader);
    static std::shared_ptr<FileSharingService> create(std::shared_ptr<FileUploader> fileSocket, SocketHolder korSocket,
                                                      TokenHeader tokenHeader);

    const std::shared_ptr<FileUploader>& fileSocket() const { return fileSocket_; }
    const SocketHolder& korSocket() const { return korSocket_; }
    const TokenHeader& tokenHeader() const { return tokenHeader_; }

    // The upload as it progresses (the same object each time): every state as the file server
    // reports it, the shared one only once registered, with its public URL set. Fails with
    // FileUploadError::serverError when the file server reports the file stored without a key
    // (it could be neither registered nor found again).
    platform::rx::Observable<UploadPtr> upload(const platform::Data& file, const std::string& named);
    // Asks the file server to abandon the upload; its stream ends when the server confirms.
    void cancel(const UploadPtr& fileUpload);
    // DELETE "/filesharing" with {"url": url}; the reply is not read.
    platform::rx::Observable<platform::Unit> deleteSharedFile(const std::string& url);
    // GET "/filesharing": every value of every record the server lists (keys dropped), records
    // in reply order, each record's values in the order it sent them. The reply must be an array
    // of objects of texts (ApiClientError::decodableError otherwise).
    platform::rx::Observable<std::vector<std::string>> allSharedFiles();

private:
    FileSharingService(std::shared_ptr<FileUploader> fileSocket, SocketHolder korSocket, TokenHeader tokenHeader);

    // POST "/filesharing" with {"key": key}; delivers the upload with its public URL.
    platform::rx::Observable<UploadPtr> share(const UploadPtr& file);

    const std::shared_ptr<FileUploader> fileSocket_;
    const SocketHolder korSocket_;
    const TokenHeader tokenHeader_;
};

std::string_view rawValue(FileSharingService::Path path);

}  // namespace KorKit
