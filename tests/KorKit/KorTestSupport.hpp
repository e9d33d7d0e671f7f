#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KorKit/Client/KorLog.hpp"
#include "KorKit/Client/States.hpp"
#include "platform/log/Log.hpp"
#include "platform/rx/Trace.hpp"
#include "tests/support/LowerLayerDebug.hpp"

namespace kortest {

// Secrets that must never appear in any line the tests capture.
inline const std::vector<std::string> kSecrets = {"access-secret-4711", "session-secret-0815", "pa55-w0rd-secret"};

// A sign-in reply carrying the secrets above.
inline nlohmann::json loginReply(const std::string& userId = "u-1", const std::string& sessionId = "s-1") {
    return {{"access_token", "access-secret-4711"},
            {"token_type", "Bearer"},
            {"session",
             {{"userObj",
               {{"alias", "Ann"}, {"domain", "example.org"}, {"email", "ann@example.org"}, {"username", "ann"},
                {"id", userId}, {"mobilePhone", {"+100"}}}},
              {"token", "session-secret-0815"},
              {"from", 543000000.5},
              {"id", sessionId},
              {"registered", "yes"},
              {"to", 3600}}},
            {"capabilities", {{"domain", {"chat", "presence"}}, {"user", {"+call-history"}}}}};
}

inline nlohmann::json credentialRecord(const std::string& id) {
    return {{"source", "kor"}, {"user", "u-1"}, {"lease", 600}, {"type", "ims"}, {"id", id},
            {"data", {{"username", "gw-ann"}, {"authserver", "wss://gw.example.org"}}}};
}

// Resets the process-wide state and captures what KorKit logs and what streams trace.
class KorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        KorKit::States::sharedInstance().resetForTesting();
        capture_ = std::make_shared<platform::log::CapturingDestination>("KorTest.capture");
        capture_->outputLevel = platform::log::Level::verbose;
        KorKit::KorLog::sharedInstance().add(capture_);
        // The writer holds what it writes into: a stream released late on another thread may
        // still trace through its copy of it after this test has ended.
        previousTraceWriter_ = platform::rx::setTraceWriter([traces = traces_](const std::string& line) {
            std::lock_guard lock(traces->mutex);
            traces->lines.push_back(line);
        });
    }

    void TearDown() override {
        platform::rx::setTraceWriter(previousTraceWriter_);
        KorKit::KorLog::sharedInstance().remove("KorTest.capture");
        KorKit::KorLog::sharedInstance().setLevel(platform::log::Level::debug);
        KorKit::States::sharedInstance().resetForTesting();
    }

    std::vector<std::string> logLines() const { return capture_->lines(); }
    std::vector<std::string> traceLines() const {
        std::lock_guard lock(traces_->mutex);
        return traces_->lines;
    }
    bool logged(const std::string& text) const {
        const auto lines = logLines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    void expectNoSecretsAnywhere() const {
        std::vector<std::string> all = logLines();
        const auto traces = traceLines();
        all.insert(all.end(), traces.begin(), traces.end());
        for (const auto& line : all)
            for (const auto& secret : kSecrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }

    static KorKit::States& states() { return KorKit::States::sharedInstance(); }

    // The lines and traces read here are the lower layers' debug output: asked for explicitly.
    testsupport::LowerLayerDebugOn debugLines_;
    std::shared_ptr<platform::log::CapturingDestination> capture_;
    platform::rx::TraceWriter previousTraceWriter_;
    struct Traces {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Traces> traces_ = std::make_shared<Traces>();
};

}  // namespace kortest
