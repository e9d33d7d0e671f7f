#pragma once

#include <memory>

#include "PipeKit/Model/FileUpload.hpp"
#include "platform/rx/Observable.hpp"

namespace PipeKit {
class FileSharingSocket;
}

namespace KorKit {

// What the file-sharing service needs of a file-upload socket: the socket itself in the kit, a
// stand-in in tests.
//
// Threads: both operations may be called from any thread; the socket's uploader delivers progress
// on the file socket's callback thread (a stand-in on whatever thread it chooses).
class FileUploader {
public:
    using UploadPtr = std::shared_ptr<PipeKit::FileUpload>;

    virtual ~FileUploader() = default;
    // The upload's progress: the same object at every change, ending after state shared or aborted.
    virtual platform::rx::Observable<UploadPtr> upload(UploadPtr file) = 0;
    // Asks the file server to abandon the upload.
    virtual void cancel(const UploadPtr& file) = 0;

    // The uploader over a file-upload socket, which it owns from then on.
    static std::shared_ptr<FileUploader> over(std::shared_ptr<PipeKit::FileSharingSocket> socket);
};

}  // namespace KorKit
