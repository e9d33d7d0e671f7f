#pragma once

#include <map>
#include <string>
#include <vector>

// The process-wide set-up an application performs once before it uses media.
namespace platform::webrtc {

inline constexpr char kFieldTrialH264HighProfileKey[] = "H264-HighProfile";
inline constexpr char kFieldTrialEnabledValue[] = "Enabled";

// Replaces the field trials. Factories created afterwards read them: with the H.264 high-profile
// trial enabled their video offers also list H.264 high profile, first among the H.264 codecs.
void initFieldTrials(const std::map<std::string, std::string>& fieldTrials);

// Prepares the TLS layer of the engine's DTLS transport. Always succeeds here.
bool initializeSSL();

// Turns the engine's internal event tracing on.
void setupInternalTracer();

std::map<std::string, std::string> fieldTrials();
bool isFieldTrialEnabled(const std::string& key);
bool isSSLInitialized();
bool isInternalTracerSetUp();

// The set-up calls made so far, in order ("initFieldTrials", "initializeSSL", "setupInternalTracer"),
// so that an application's start-up sequence can be checked.
std::vector<std::string> globalSetupCalls();

// Back to the state of a fresh process; for tests.
void resetGlobalSetupForTesting();

}  // namespace platform::webrtc
