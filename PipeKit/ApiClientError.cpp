/*
 * Builds each case of the kit's transport error through a named factory that sets only the payload
 * that case carries, leaving the rest at their defaults (null exception, empty text, status 0),
 * and turns a value into a message and an equality test.
 */
#include "PipeKit/ApiClientError.hpp"

namespace PipeKit {

ApiClientError ApiClientError::decodableError(std::exception_ptr error) {
    ApiClientError e(Case::decodableError);
    e.error_ = std::move(error);
    return e;
}

ApiClientError ApiClientError::couldNotDecodeJSON(std::string data) {
    ApiClientError e(Case::couldNotDecodeJSON);
    e.text_ = std::move(data);
    return e;
}

ApiClientError ApiClientError::badStatus(int status) {
    ApiClientError e(Case::badStatus);
    e.status_ = status;
    return e;
}

ApiClientError ApiClientError::other(std::exception_ptr error) {
    ApiClientError e(Case::other);
    e.error_ = std::move(error);
    return e;
}

ApiClientError ApiClientError::invalidUrl(std::string url) {
    ApiClientError e(Case::invalidUrl);
    e.text_ = std::move(url);
    return e;
}

ApiClientError ApiClientError::couldNotEncodeJSON() { return ApiClientError(Case::couldNotEncodeJSON); }
ApiClientError ApiClientError::clientNotReady() { return ApiClientError(Case::clientNotReady); }
ApiClientError ApiClientError::timeout() { return ApiClientError(Case::timeout); }

// Only decodableError, badStatus and timeout have their own text; the other five share the generic
// message, so their carried text or error is not shown.
std::string ApiClientError::description() const {
    switch (kind_) {
        case Case::decodableError: {
            std::string carried;
            // Prefers the localized description when the carried error is a platform::Error, else
            // a generic description of the exception.
            if (const auto* e = platform::errorAs<platform::Error>(error_))
                carried = e->localizedDescription();
            else
                carried = platform::describe(error_);
            return "Error decodable " + carried;
        }
        // badStatus(404) gives "Response with error code: 404".
        case Case::badStatus: return "Response with error code: " + std::to_string(status_);
        case Case::timeout: return "Request ended due to timeout";
        default: return "Error procesing socket request <-> response";
    }
}

bool operator==(const ApiClientError& a, const ApiClientError& b) {
    // Since unused payloads stay at their defaults, comparing all four fields compares the case
    // and its payload; exception_ptr values are equal only when they point to the same exception
    // object, so two other() built from separately thrown, identical errors differ.
    return a.kind_ == b.kind_ && a.status_ == b.status_ && a.text_ == b.text_ && a.error_ == b.error_;
}

}  // namespace PipeKit
