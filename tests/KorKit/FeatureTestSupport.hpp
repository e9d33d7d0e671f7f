#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeSocketClient.hpp"
#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/SocketHolder.hpp"
#include "KorTestSupport.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "platform/core/Error.hpp"
#include "platform/rx/Observable.hpp"
#include "tests/support/Recorder.hpp"

// Shared by the tests of the feature services: a fake socket in a holder, a recorder of stream
// events and a way to push server events through the client's dispatcher.
namespace featuretest {

using Json = nlohmann::json;

// What one subscription received, with the ends the feature tests ask about.
template <class T>
class Recorder : public testsupport::Recorder<T> {
public:
    using testsupport::Recorder<T>::Recorder;

    bool ended() const { return this->completed() || this->error() != nullptr; }
    // The ApiClientError the stream failed with, if it failed with one.
    std::optional<PipeKit::ApiClientError> apiError() const {
        const auto failure = this->error();
        if (const auto* e = platform::errorAs<PipeKit::ApiClientError>(failure)) return *e;
        return std::nullopt;
    }
};

inline std::optional<PipeKit::ApiClientError::Case> apiErrorKind(const platform::rx::Error& error) {
    if (const auto* e = platform::errorAs<PipeKit::ApiClientError>(error)) return e->kind();
    return std::nullopt;
}

// A pushed server message as the socket hands it to the dispatcher.
inline Json pushed(const std::string& pathname, const std::string& method, const Json& body) {
    return {{"id", -1}, {"pathname", pathname}, {"method", method}, {"body", body}};
}

// A public group chat "Topic" owned by ann, as the server sends it; who is writing and who takes
// part vary with the test.
inline Json groupChatJson(const std::string& id, const std::vector<std::string>& composing = {},
                          const std::vector<std::string>& participants = {"ann"}) {
    return {{"composing", composing}, {"createdAt", 1.0},       {"id", id},
            {"invited", Json::array()}, {"isPublic", true},      {"name", "Topic"},
            {"owner", "ann"},           {"type", "group-chat"},  {"participants", participants}};
}

// One service over a fake socket in the client's holder, with the signed-in user's header.
class FeatureFixture : public kortest::KorFixture {
protected:
    std::shared_ptr<kortest::FakeSocketClient> socket = kortest::FakeSocketClient::create();
    KorKit::SocketHolder holder{socket};
    KorKit::TokenHeader header{{"Authorization", "Bearer tok-1"}};
    std::shared_ptr<KorKit::KorEventHandler> dispatcher = KorKit::KorEventHandler::create();

    Json sent(std::size_t index) const { return socket->dictionary(index); }
    std::string pathname(std::size_t index) const { return sent(index).at("pathname").get<std::string>(); }
    std::string method(std::size_t index) const { return sent(index).at("method").get<std::string>(); }
    Json body(std::size_t index) const { return sent(index).at("body"); }

    // Expects one request with these parts, the user's header and the envelope's constants.
    void expectRequest(std::size_t index, const std::string& expectedMethod, const std::string& expectedPathname,
                       const Json& expectedBody) const {
        ASSERT_LT(index, socket->requestCount());
        const auto dictionary = sent(index);
        EXPECT_EQ(dictionary.at("method"), expectedMethod);
        EXPECT_EQ(dictionary.at("pathname"), expectedPathname);
        EXPECT_EQ(dictionary.at("body"), expectedBody);
        EXPECT_EQ(dictionary.at("version"), "2.3.9");
        EXPECT_EQ(dictionary.at("headers"), Json({{"Authorization", "Bearer tok-1"}}));
        EXPECT_EQ(socket->request(index)->event(), std::optional<std::string>("msgrest"));
    }

    void push(const std::string& pathname, const std::string& method, const Json& body) const {
        dispatcher->handle(featuretest::pushed(pathname, method, body));
    }
};

}  // namespace featuretest
