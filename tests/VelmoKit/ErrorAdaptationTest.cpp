/*
 * Checks how API-client transport failures become the kit's public error types. A parameterized
 * table gives, for each server status, the error each of three adapters (resource, conference,
 * invitation request) must produce, compared by kind and by printed description. Further tests
 * cover transport failures that carry no status, failures passed as exception pointers (transport,
 * already-adapted, platform and foreign errors), and the codes, domains, payload accessors and
 * printed forms of the public errors.
 */
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Client/Model/VelmoClientError.hpp"
#include "VelmoKit/Conference/Model/VelmoConferenceError.hpp"
#include "VelmoKit/Invitation/Model/VelmoInvitationRequestError.hpp"
#include "VelmoKit/VelmoResourceError.hpp"
#include "VelmoTestSupport.hpp"
#include "platform/json/Json.hpp"

namespace error_adaptation_test {

using PipeKit::ApiClientError;
using VelmoKit::VelmoClientError;
using VelmoKit::VelmoConferenceError;
using VelmoKit::VelmoInvitationRequestError;
using VelmoKit::VelmoResourceError;

// One resource id passed to every adapter; the 404, 408 and 603 rows expect it back inside the
// error's payload.
const std::string kResource = "kor-user:42";

// One server status as each of the three adapters reads it: the tables differ on purpose.
struct StatusRow {
    int status;
    // Expected errors are built through the public factories, so rows compare by kind() and
    // description() rather than by object identity.
    VelmoResourceError resource;
    VelmoConferenceError conference;
    VelmoInvitationRequestError invitationRequest;
};

std::vector<StatusRow> statusRows() {
    using R = VelmoResourceError;
    using C = VelmoConferenceError;
    using I = VelmoInvitationRequestError;
    // Only 403 is forbidden for both resource and conference; the invitation-request adapter turns
    // it into an internal error. A status an adapter has no case for becomes internalError with
    // the status in its text; for example, 486 through the resource adapter gives "Server error:
    // 486".
    return {
        {403, R::forbidden(kResource), C::forbidden(), I::internalError("Server error: 403")},
        {404, R::resourceNotFound(kResource), C::participantNotFound(kResource), I::participantNotFound(kResource)},
        {408, R::internalError("Server error: 408"), C::noAnswerToInvite(kResource),
         I::noAnswerToInvitationRequest(kResource)},
        {486, R::internalError("Server error: 486"), C::busy(), I::busy()},
        {603, R::internalError("Server error: 603"), C::invitationDeclined(kResource),
         I::invitationRequestDeclined(kResource)},
        {500, R::internalError("Server error: 500"), C::internalError("Server error 500"),
         I::internalError("Server error: 500")},
        {401, R::internalError("Server error: 401"), C::internalError("Server error 401"),
         I::internalError("Server error: 401")},
        {487, R::internalError("Server error: 487"), C::internalError("Server error 487"),
         I::internalError("Server error: 487")},
    };
}

// Parameterized over statusRows(); each row becomes one test.
class StatusAdaptation : public testing::TestWithParam<StatusRow> {};

TEST_P(StatusAdaptation, EachAdapterFollowsItsOwnTable) {
    const auto& row = GetParam();
    // One bad-status error is fed to all three adapters, so any difference between the rows comes
    // from the adapters alone.
    const auto status = ApiClientError::badStatus(row.status);

    const auto resource = VelmoResourceError::adapt(status, kResource);
    EXPECT_EQ(resource.kind(), row.resource.kind());
    EXPECT_EQ(resource.description(), row.resource.description());

    const auto conference = VelmoConferenceError::adapt(status, kResource);
    EXPECT_EQ(conference.kind(), row.conference.kind());
    EXPECT_EQ(conference.description(), row.conference.description());

    const auto request = VelmoInvitationRequestError::adapt(status, kResource);
    EXPECT_EQ(request.kind(), row.invitationRequest.kind());
    EXPECT_EQ(request.description(), row.invitationRequest.description());
}

INSTANTIATE_TEST_SUITE_P(Statuses, StatusAdaptation, testing::ValuesIn(statusRows()),
                         [](const testing::TestParamInfo<StatusRow>& info) {
                             // Test names must be unique identifiers, so the status number alone
                             // names each instance, for example Status486.
                             return "Status" + std::to_string(info.param.status);
                         });

TEST(ErrorAdaptation, ServerErrorTextsCarryTheStatusAsWritten) {
    // The conference table alone writes no colon.
    EXPECT_EQ(VelmoResourceError::adapt(ApiClientError::badStatus(500), "").internalDescription(), "Server error: 500");
    EXPECT_EQ(VelmoConferenceError::adapt(ApiClientError::badStatus(500), "").internalDescription(), "Server error 500");
    EXPECT_EQ(VelmoInvitationRequestError::adapt(ApiClientError::badStatus(403), "").internalDescription(),
              "Server error: 403");
}

// The resource string is copied into the payload as given: an empty string and bracketed text both
// come back untouched.
TEST(ErrorAdaptation, ResourceIsCarriedUnchangedEvenWhenEmpty) {
    EXPECT_EQ(VelmoResourceError::adapt(ApiClientError::badStatus(404), "").resource(), "");
    EXPECT_EQ(VelmoResourceError::adapt(ApiClientError::badStatus(403), "[a, b]").resource(), "[a, b]");
    // Each type keeps the id under its own accessor: invitation() for a declined conference
    // invitation, participant() for a missing invitation-request participant.
    EXPECT_EQ(VelmoConferenceError::adapt(ApiClientError::badStatus(603), "").invitation(), "");
    EXPECT_EQ(VelmoInvitationRequestError::adapt(ApiClientError::badStatus(404), "ann").participant(), "ann");
}

// Every transport failure other than a status becomes an internal error with the transport
// error's localized description; a time-out is never the resource error's own time-out case.
class TransportFailureAdaptation : public testing::TestWithParam<std::pair<std::string, ApiClientError>> {};

TEST_P(TransportFailureAdaptation, BecomesInternalErrorWithLocalizedDescription) {
    // `first` only names the test; the error under test is `second`.
    const auto& error = GetParam().second;
    const auto expected = error.localizedDescription();
    // Guards the test itself: an empty expected text would let an adapter that drops the
    // description pass.
    ASSERT_FALSE(expected.empty());

    const auto resource = VelmoResourceError::adapt(error, kResource);
    EXPECT_EQ(resource.kind(), VelmoResourceError::Case::internalError);
    EXPECT_EQ(resource.internalDescription(), expected);

    const auto conference = VelmoConferenceError::adapt(error, kResource);
    EXPECT_EQ(conference.kind(), VelmoConferenceError::Case::internalError);
    EXPECT_EQ(conference.internalDescription(), expected);

    const auto request = VelmoInvitationRequestError::adapt(error, kResource);
    EXPECT_EQ(request.kind(), VelmoInvitationRequestError::Case::internalError);
    EXPECT_EQ(request.internalDescription(), expected);
}

// One instance per transport case that carries no status, including a JSON decoding error wrapped
// in an exception pointer.
INSTANTIATE_TEST_SUITE_P(
    Failures, TransportFailureAdaptation,
    testing::Values(std::pair{std::string("Timeout"), ApiClientError::timeout()},
                    std::pair{std::string("ClientNotReady"), ApiClientError::clientNotReady()},
                    std::pair{std::string("InvalidUrl"), ApiClientError::invalidUrl("not a url")},
                    std::pair{std::string("CouldNotDecodeJSON"), ApiClientError::couldNotDecodeJSON("{")},
                    std::pair{std::string("DecodableError"),
                              ApiClientError::decodableError(std::make_exception_ptr(platform::json::DecodingError(
                                  platform::json::DecodingError::Kind::keyNotFound, {"id"}, "missing")))}),
    [](const auto& info) { return info.param.first; });

TEST(ErrorAdaptation, TimeoutTextIsTheTransportsOwn) {
    // Pins the transport's exact time-out wording, which is what the resource error then reports
    // as its internal description.
    EXPECT_EQ(VelmoResourceError::adapt(ApiClientError::timeout(), "").internalDescription(), "Request ended due to timeout");
}

TEST(ErrorAdaptation, AnyFailureOfAStream) {
    // A transport error follows the table, an error of the target type passes unchanged, any
    // other error becomes an internal error with its localized description.
    const auto transport = std::make_exception_ptr(ApiClientError::badStatus(404));
    // A 404 thrown as an exception pointer maps exactly as through the direct overload:
    // resourceNotFound for resources, and the id as participant for the other two.
    EXPECT_EQ(VelmoResourceError::adapt(transport, "x").kind(), VelmoResourceError::Case::resourceNotFound);
    EXPECT_EQ(VelmoConferenceError::adapt(transport, "x").participant(), "x");
    EXPECT_EQ(VelmoInvitationRequestError::adapt(transport, "x").participant(), "x");

    // An error already of the target type is passed through with its payload, here the action
    // "delete".
    const auto own = std::make_exception_ptr(VelmoResourceError::notAllowed("delete"));
    EXPECT_EQ(VelmoResourceError::adapt(own, "x").action(), "delete");
    EXPECT_EQ(VelmoConferenceError::adapt(std::make_exception_ptr(VelmoConferenceError::roomNotCreated()), "x").kind(),
              VelmoConferenceError::Case::roomNotCreated);

    // A platform decoding error is neither a transport error nor a kit error, so its localized
    // text becomes the internal description.
    const platform::json::DecodingError decoding(platform::json::DecodingError::Kind::typeMismatch, {"a"}, "bad");
    const auto platformError = std::make_exception_ptr(decoding);
    EXPECT_EQ(VelmoResourceError::adapt(platformError, "x").internalDescription(), decoding.localizedDescription());
    EXPECT_EQ(VelmoInvitationRequestError::adapt(platformError, "x").internalDescription(),
              decoding.localizedDescription());

    // For a standard exception, the internal description is its message text.
    const auto foreign = std::make_exception_ptr(std::runtime_error("disk full"));
    EXPECT_EQ(VelmoConferenceError::adapt(foreign, "x").internalDescription(), "disk full");
}

// Codes are the zero-based position of the case in its type; for example, conference forbidden is
// 12. The domain is the kit-qualified type name.
TEST(PublicErrors, DomainsAndCodesFollowCaseOrder) {
    EXPECT_EQ(VelmoClientError::notFound("r").code(), 0);
    EXPECT_EQ(VelmoClientError::wrongCredential().code(), 5);
    EXPECT_EQ(VelmoClientError::forbidden().domain(), "VelmoKit.VelmoClientError");
    EXPECT_EQ(VelmoResourceError::resourceNotFound("r").code(), 0);
    EXPECT_EQ(VelmoResourceError::timeout().code(), 4);
    EXPECT_EQ(VelmoResourceError::timeout().domain(), "VelmoKit.VelmoResourceError");
    EXPECT_EQ(VelmoConferenceError::participantAlreadyInvited("p").code(), 0);
    EXPECT_EQ(VelmoConferenceError::internalError("d").code(), 6);
    EXPECT_EQ(VelmoConferenceError::forbidden().code(), 12);
    EXPECT_EQ(VelmoInvitationRequestError::alreadyRequested("u").code(), 0);
    EXPECT_EQ(VelmoInvitationRequestError::invitationRequestNotFound().code(), 6);
}

// The printed form is the case name, followed for a case with payload by labelled, quoted fields
// in parentheses; what() returns the same text.
TEST(PublicErrors, PayloadsAndPrintedForms) {
    const auto notAllowed = VelmoClientError::actionNotAllowed("", "conference-log");
    EXPECT_EQ(notAllowed.user(), "");
    EXPECT_EQ(notAllowed.action(), "conference-log");
    EXPECT_EQ(notAllowed.description(), "actionNotAllowed(user: \"\", action: \"conference-log\")");
    EXPECT_EQ(VelmoClientError::invalidURL("h t").url(), "h t");
    EXPECT_EQ(VelmoClientError::internalError("Request ended due to timeout").description(),
              "internalError(description: \"Request ended due to timeout\")");
    EXPECT_EQ(VelmoClientError::wrongCredential().description(), "wrongCredential");
    // The printed form is what an application sees as the localized text too.
    EXPECT_EQ(VelmoClientError::wrongCredential().localizedDescription(), "wrongCredential");
    EXPECT_STREQ(VelmoClientError::notFound("room").what(), "notFound(resource: \"room\")");

    // The conference case orders its payload as (action, forState), unlike the client case's
    // (user, action), and prints it in that order.
    const auto state = VelmoConferenceError::actionNotAllowed("invite", "waiting");
    EXPECT_EQ(state.action(), "invite");
    EXPECT_EQ(state.forState(), "waiting");
    EXPECT_EQ(state.description(), "actionNotAllowed(action: \"invite\", forState: \"waiting\")");
    EXPECT_EQ(VelmoInvitationRequestError::alreadyRequested("gw-ann").user(), "gw-ann");
    // A payload accessor of another case reads empty.
    EXPECT_EQ(VelmoResourceError::timeout().resource(), "");
    EXPECT_EQ(VelmoConferenceError::busy().participant(), "");
}

// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const StatusRow& row, std::ostream* os) { *os << "status " << row.status; }

}  // namespace error_adaptation_test
