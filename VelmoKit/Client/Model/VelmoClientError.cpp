/*
 * Builds each case of VelmoClientError through a named factory that fills the private
 * constructor's two payload slots, and reads them back per case. The payload accessors go through
 * payload(), which hands out a field only when the error is of the case that fills it.
 * description() renders the case name with its labelled payloads through errortext::caseText.
 */
#include "VelmoKit/Client/Model/VelmoClientError.hpp"

#include "VelmoKit/ErrorText.hpp"

namespace VelmoKit {

using errortext::kNone;

VelmoClientError VelmoClientError::notFound(std::string resource) { return {Case::notFound, std::move(resource)}; }
VelmoClientError VelmoClientError::actionNotAllowed(std::string user, std::string action) {
    return {Case::actionNotAllowed, std::move(user), std::move(action)};
}
VelmoClientError VelmoClientError::invalidURL(std::string url) { return {Case::invalidURL, std::move(url)}; }
VelmoClientError VelmoClientError::internalError(std::string description) {
    return {Case::internalError, std::move(description)};
}
VelmoClientError VelmoClientError::forbidden() { return {Case::forbidden}; }
VelmoClientError VelmoClientError::wrongCredential() { return {Case::wrongCredential}; }

// Returns the error's own field when kind_ matches, otherwise errortext's kNone, so user() on a
// notFound error never exposes the resource kept in first_.
const std::string& VelmoClientError::payload(Case wanted, const std::string& field) const {
    return kind_ == wanted ? field : kNone;
}

const std::string& VelmoClientError::resource() const { return payload(Case::notFound, first_); }
const std::string& VelmoClientError::user() const { return payload(Case::actionNotAllowed, first_); }
// action is the only payload kept in second_.
const std::string& VelmoClientError::action() const { return payload(Case::actionNotAllowed, second_); }
const std::string& VelmoClientError::url() const { return payload(Case::invalidURL, first_); }
const std::string& VelmoClientError::internalDescription() const { return payload(Case::internalError, first_); }

std::string VelmoClientError::description() const {
    using errortext::caseText;
    switch (kind_) {
        case Case::notFound: return caseText("notFound", {{"resource", first_}});
        case Case::actionNotAllowed: return caseText("actionNotAllowed", {{"user", first_}, {"action", second_}});
        case Case::invalidURL: return caseText("invalidURL", {{"url", first_}});
        case Case::internalError: return caseText("internalError", {{"description", first_}});
        case Case::forbidden: return caseText("forbidden");
        case Case::wrongCredential: return caseText("wrongCredential");
    }
    // Reached only when kind_ matches no enumerator; such a value is described as an internal
    // error.
    return caseText("internalError", {{"description", first_}});
}

}  // namespace VelmoKit
