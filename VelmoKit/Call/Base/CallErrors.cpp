/*
 * Renders both call error types as text through errortext::caseText, naming the case and its one
 * labelled value. A requestFailed that holds no transport error shows an empty error.
 */
#include "VelmoKit/Call/Base/CallConnectError.hpp"
#include "VelmoKit/Call/Base/CallError.hpp"

#include "VelmoKit/ErrorText.hpp"

namespace VelmoKit {

std::string CallError::description() const { return errortext::caseText("invalidState", {{"state", toString(state_)}}); }

std::string CallConnectError::description() const {
    switch (kind_) {
        case Case::notGranted: return errortext::caseText("notGranted", {{"permission", text_}});
        case Case::requestFailed: {
            const auto error = apiClientError_ ? apiClientError_->description() : std::string();
            return errortext::caseText("requestFailed", {{"error", error}});
        }
        case Case::internalError: return errortext::caseText("internalError", {{"description", text_}});
    }
    // Reached only for a kind outside the three cases; it is written as internalError.
    return errortext::caseText("internalError", {{"description", text_}});
}

}  // namespace VelmoKit
