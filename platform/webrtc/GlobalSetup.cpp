/*
 * Keeps the process-wide set-up state (field trials, the TLS and tracer flags and an ordered
 * record of set-up calls) in one heap object behind one mutex. Each set-up function records its
 * name, so a start-up sequence can be compared afterwards; the reset function clears everything.
 */
#include "platform/webrtc/GlobalSetup.hpp"

#include <mutex>

namespace platform::webrtc {
namespace {

struct Global {
    std::mutex mutex;
    std::map<std::string, std::string> fieldTrials;
    bool ssl = false;
    bool tracer = false;
    std::vector<std::string> calls;
};

Global& global() {
    // Allocated once and never deleted, so it outlives static destruction.
    static Global* instance = new Global();
    return *instance;
}

}  // namespace

void initFieldTrials(const std::map<std::string, std::string>& fieldTrials) {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    // Replaces the whole map: keys missing from the new map are dropped, not kept.
    g.fieldTrials = fieldTrials;
    // Appended on every call, so a repeated call is recorded again.
    g.calls.emplace_back("initFieldTrials");
}

bool initializeSSL() {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    g.ssl = true;
    g.calls.emplace_back("initializeSSL");
    // Nothing here can fail, so the result is always true.
    return true;
}

void setupInternalTracer() {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    g.tracer = true;
    g.calls.emplace_back("setupInternalTracer");
}

std::map<std::string, std::string> fieldTrials() {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    return g.fieldTrials;
}

bool isFieldTrialEnabled(const std::string& key) {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    const auto it = g.fieldTrials.find(key);
    // Only the exact, case-sensitive value "Enabled" counts; a missing key or any other value
    // gives false.
    return it != g.fieldTrials.end() && it->second == kFieldTrialEnabledValue;
}

bool isSSLInitialized() {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    return g.ssl;
}

bool isInternalTracerSetUp() {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    return g.tracer;
}

std::vector<std::string> globalSetupCalls() {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    return g.calls;
}

void resetGlobalSetupForTesting() {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    g.fieldTrials.clear();
    g.ssl = false;
    g.tracer = false;
    // Clears the record too, so the next test sees only its own calls.
    g.calls.clear();
}

}  // namespace platform::webrtc
