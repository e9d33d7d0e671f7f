/*
 * Checks the values PipeKit passes around: each ApiClientError case's numeric code, description
 * and shared domain, the description of a decodable error built from a caught parse exception, and
 * the equality of SocketConnectionEvent values. Errors never compare equal, even to themselves,
 * while connected and disconnected each equal only themselves.
 */
#include <gtest/gtest.h>

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/SocketConnectionEvent.hpp"
#include "platform/json/Json.hpp"

using namespace PipeKit;

TEST(ApiClientError, DescriptionsAndCodes) {
    struct Case {
        ApiClientError error;
        int code;
        std::string description;
    };
    // Most cases share this description; only badStatus and timeout have text of their own.
    const std::string generic = "Error procesing socket request <-> response";
    const Case cases[] = {
        {ApiClientError::couldNotDecodeJSON("{}"), 1, generic},
        {ApiClientError::badStatus(404), 2, "Response with error code: 404"},
        {ApiClientError::badStatus(-1), 2, "Response with error code: -1"},
        {ApiClientError::other(nullptr), 3, generic},
        {ApiClientError::invalidUrl("::"), 4, generic},
        {ApiClientError::couldNotEncodeJSON(), 5, generic},
        {ApiClientError::clientNotReady(), 6, generic},
        {ApiClientError::timeout(), 7, "Request ended due to timeout"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(c.error.domain(), "PipeKit.ApiClientError");
    }
}

TEST(ApiClientError, DecodableErrorShowsTheCarriedLocalizedDescription) {
    std::exception_ptr decoding;
    try {
        platform::json::parse("not json");
    } catch (...) {
        decoding = std::current_exception();
    }
    const auto error = ApiClientError::decodableError(decoding);
    // The decodable case has code 0, below every other case's code.
    EXPECT_EQ(error.code(), 0);
    // The carried exception's description follows the "Error decodable " prefix.
    EXPECT_EQ(error.description(),
              "Error decodable The data couldn't be read because it isn't in the correct format.");
}

TEST(SocketConnectionEvent, ErrorsEqualNothing) {
    const auto error = SocketConnectionEvent::error(std::make_exception_ptr(std::runtime_error("x")));
    // An error event is not equal even to itself.
    EXPECT_FALSE(error == error);
    EXPECT_FALSE(SocketConnectionEvent::connected() == SocketConnectionEvent::disconnected());
    EXPECT_TRUE(SocketConnectionEvent::disconnected() == SocketConnectionEvent::disconnected());
    EXPECT_TRUE(SocketConnectionEvent::connected() == SocketConnectionEvent::connected());
    EXPECT_FALSE(error == SocketConnectionEvent::connected());
}
