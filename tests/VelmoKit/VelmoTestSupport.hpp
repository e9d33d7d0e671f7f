#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "tests/support/Recorder.hpp"
#include "platform/log/Log.hpp"
#include "platform/rx/Observable.hpp"

namespace PipeKit {
// Transport errors in failure lines print as their description. Every suite that prints one must
// see this same definition, or the printer the linker keeps depends on the link order.
inline void PrintTo(const ApiClientError& error, std::ostream* os) { *os << error.description(); }
}  // namespace PipeKit

// Shared by the VelmoKit suites: a recorder of stream events and a capture of the kit's log.
namespace velmotest {

// The test application server's command that adds `name` ("<name>-password", user id "u-<name>")
// with a gateway credential for "gw-<name>" on `gatewayUrl`; `capabilities` when given, else the
// server's default ones.
inline nlohmann::json addUserCommand(const std::string& name, const std::string& gatewayUrl,
                                     nlohmann::json capabilities = nullptr) {
    nlohmann::json command{{"cmd", "addUser"},
                           {"username", name},
                           {"domain", "example.org"},
                           {"password", name + "-password"},
                           {"credentials",
                            nlohmann::json::array({{{"source", "kor"},
                                                    {"user", "u-" + name},
                                                    {"lease", 3600},
                                                    {"type", "ims"},
                                                    {"id", "cred-" + name},
                                                    {"data", {{"username", "gw-" + name}, {"authserver", gatewayUrl}}}}})}};
    if (!capabilities.is_null()) command["capabilities"] = std::move(capabilities);
    return command;
}

using testsupport::Recorder;

// Captures every line the kit's logger writes while it lives, at whatever level the logger is
// set to; restores the debug level afterwards.
class LogCapture {
public:
    explicit LogCapture(VelmoKit::Level level = VelmoKit::Level::verbose) {
        VelmoKit::VelmoLog::change(level);
        destination_->outputLevel = platform::log::Level::verbose;
        VelmoKit::VelmoLog::sharedInstance().add(destination_);
    }
    ~LogCapture() {
        VelmoKit::VelmoLog::sharedInstance().remove(destination_->identifier());
        VelmoKit::VelmoLog::change(VelmoKit::Level::debug);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<platform::log::Record> records() const { return destination_->records(); }
    std::vector<std::string> lines() const { return destination_->lines(); }

private:
    std::shared_ptr<platform::log::CapturingDestination> destination_ =
        std::make_shared<platform::log::CapturingDestination>("VelmoKit tests");
};

}  // namespace velmotest
