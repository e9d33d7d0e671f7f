/*
 * Adapts a file-sharing socket to the FileUploader interface. SocketUploader passes each upload
 * and cancel straight to the socket it holds, and FileUploader::over builds one, or returns null
 * when given no socket.
 */
#include "KorKit/Filesharing/FileUploader.hpp"

#include "PipeKit/Clients/FileSharingSocket.hpp"

namespace KorKit {

namespace {

class SocketUploader final : public FileUploader {
public:
    explicit SocketUploader(std::shared_ptr<PipeKit::FileSharingSocket> socket) : socket_(std::move(socket)) {}

    platform::rx::Observable<UploadPtr> upload(UploadPtr file) override { return socket_->upload(std::move(file)); }
    void cancel(const UploadPtr& file) override { socket_->cancel(file); }

private:
    const std::shared_ptr<PipeKit::FileSharingSocket> socket_;
};

}  // namespace

std::shared_ptr<FileUploader> FileUploader::over(std::shared_ptr<PipeKit::FileSharingSocket> socket) {
    // A null socket yields a null uploader, because the methods above call through socket_ without
    // checking it.
    if (!socket) return nullptr;
    return std::make_shared<SocketUploader>(std::move(socket));
}

}  // namespace KorKit
