/*
 * Builds VelmoResourceError values and turns transport and stream failures into them. Each factory
 * stores its case with at most one text. The accessors hand that text back only for the cases that
 * carry it, and the shared empty text otherwise. description() renders the case through the kit's
 * text table, with the payload under its key. adapt() for an exception_ptr tries the kit's own
 * error first, then the transport error, then any platform error, so adapting an error of ours a
 * second time keeps its case.
 */
#include "VelmoKit/VelmoResourceError.hpp"

#include "VelmoKit/ErrorText.hpp"

namespace VelmoKit {

using errortext::kNone;

VelmoResourceError VelmoResourceError::resourceNotFound(std::string resource) {
    return {Case::resourceNotFound, std::move(resource)};
}
VelmoResourceError VelmoResourceError::forbidden(std::string resource) { return {Case::forbidden, std::move(resource)}; }
VelmoResourceError VelmoResourceError::internalError(std::string description) {
    return {Case::internalError, std::move(description)};
}
VelmoResourceError VelmoResourceError::notAllowed(std::string action) { return {Case::notAllowed, std::move(action)}; }
VelmoResourceError VelmoResourceError::timeout() { return {Case::timeout}; }

VelmoResourceError VelmoResourceError::adapt(const PipeKit::ApiClientError& error, const std::string& resource) {
    // Only a bad status is mapped by its code, so a transport time-out becomes internalError and
    // never the timeout case.
    if (error.kind() != PipeKit::ApiClientError::Case::badStatus) return internalError(error.localizedDescription());
    switch (error.status()) {
        case 404: return resourceNotFound(resource);
        case 403: return forbidden(resource);
        // For example, status 500 gives internalError("Server error: 500"), and `resource` is
        // dropped.
        default: return internalError("Server error: " + std::to_string(error.status()));
    }
}

VelmoResourceError VelmoResourceError::adapt(const std::exception_ptr& error, const std::string& resource) {
    // Checked first, so an error that is already ours keeps its case and payload unchanged.
    if (const auto* own = platform::errorAs<VelmoResourceError>(error)) return *own;
    if (const auto* transport = platform::errorAs<PipeKit::ApiClientError>(error)) return adapt(*transport, resource);
    if (const auto* other = platform::errorAs<platform::Error>(error)) return internalError(other->localizedDescription());
    // Anything else, even an exception that is not a platform::Error, still becomes internalError
    // with its described text.
    return internalError(platform::describe(error));
}

const std::string& VelmoResourceError::resource() const {
    // A reference is returned, so the fallback has to be the long-lived kNone rather than a
    // temporary.
    return kind_ == Case::resourceNotFound || kind_ == Case::forbidden ? text_ : kNone;
}
const std::string& VelmoResourceError::internalDescription() const {
    return kind_ == Case::internalError ? text_ : kNone;
}
const std::string& VelmoResourceError::action() const { return kind_ == Case::notAllowed ? text_ : kNone; }

std::string VelmoResourceError::description() const {
    using errortext::caseText;
    switch (kind_) {
        case Case::resourceNotFound: return caseText("resourceNotFound", {{"resource", text_}});
        case Case::forbidden: return caseText("forbidden", {{"resource", text_}});
        case Case::internalError: return caseText("internalError", {{"description", text_}});
        case Case::notAllowed: return caseText("notAllowed", {{"action", text_}});
        case Case::timeout: return caseText("timeout");
    }
    // Reached only when kind_ holds a value outside the enum; such a value reads as internalError.
    return caseText("internalError", {{"description", text_}});
}

}  // namespace VelmoKit
