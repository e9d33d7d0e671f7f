/*
 * Checks the call layer's value types: each call state code's raw integer, hash, round trip from
 * the integer and printed name, plus the printed and hashed forms of the other enums, media type
 * texts, config equality, connect error payloads, and stream identity and per-medium muting. The
 * call state codes are checked from one table of rows through a parameterised suite; the other
 * tests are fixed expectations. The tests share no state, and each builds its own values, so a
 * change to an enumerator's declared order or raw value shows up here.
 */
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "VelmoKit/Call/Base/CallConfig.hpp"
#include "VelmoKit/Call/Base/CallConnectError.hpp"
#include "VelmoKit/Call/Base/CallError.hpp"
#include "VelmoKit/Call/Base/CallStateCause.hpp"
#include "VelmoKit/Call/Base/CallStateCode.hpp"
#include "VelmoKit/Call/Base/CallType.hpp"
#include "VelmoKit/Call/Base/MediaType.hpp"
#include "VelmoKit/Call/Base/StackCallState.hpp"
#include "VelmoKit/Call/Stream/ManagedStream.hpp"
#include "VelmoTestSupport.hpp"
#include "platform/webrtc/MediaStream.hpp"
#include "platform/webrtc/MediaStreamTrack.hpp"

namespace call_values_test {

using VelmoKit::CallStateCode;
using VelmoKit::MediaDirection;

// One expected case for a call state code: its printed name, the enumerator, its raw integer, and
// the hash the enum should give, which is its declared position and not the raw value.
struct CodeRow {
    std::string name;
    CallStateCode code;
    int value;
    std::size_t hash;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const CodeRow& c, std::ostream* os) { *os << c.name << " (" << c.value << ")"; }

// Parameterised fixture with no state of its own; each instance runs on one CodeRow from the table
// below.
class CallStateCodes : public testing::TestWithParam<CodeRow> {};

// The hash is the declared position, not the code: both must survive a reordering of the
// enumerators' values.
TEST_P(CallStateCodes, CodeAndPositionAreApart) {
    // Each row is checked four ways; for example the busyHere row expects raw value 486, hash 4,
    // 486 mapped back to busyHere, and the name "busyHere".
    const auto& row = GetParam();
    EXPECT_EQ(VelmoKit::rawValue(row.code), row.value);
    EXPECT_EQ(std::hash<CallStateCode>()(row.code), row.hash);
    EXPECT_EQ(VelmoKit::callStateCodeFromRawValue(row.value), row.code);
    EXPECT_EQ(VelmoKit::toString(row.code), row.name);
}

// The hashes 0 to 9 follow the rows' order while the raw values are unsorted (180 and 183 come
// after 200), which keeps the two checks apart. The last argument names each generated test after
// its row, so every name must be usable as a test name.
INSTANTIATE_TEST_SUITE_P(All, CallStateCodes,
                         testing::Values(CodeRow{"ok", CallStateCode::ok, 200, 0}, CodeRow{"ringing", CallStateCode::ringing, 180, 1},
                                         CodeRow{"sessionProgress", CallStateCode::sessionProgress, 183, 2},
                                         CodeRow{"temporarilyUnavailable", CallStateCode::temporarilyUnavailable, 480, 3},
                                         CodeRow{"busyHere", CallStateCode::busyHere, 486, 4},
                                         CodeRow{"timeout", CallStateCode::timeout, 408, 5},
                                         CodeRow{"servererror", CallStateCode::servererror, 500, 6},
                                         CodeRow{"busyEveryWhere", CallStateCode::busyEveryWhere, 600, 7},
                                         CodeRow{"declined", CallStateCode::declined, 603, 8},
                                         CodeRow{"unknown", CallStateCode::unknown, 699, 9}),
                         [](const auto& info) { return info.param.name; });

// Values outside the table map to no code at all, neither the nearest one nor unknown: one close
// to a known code (487), zero, a negative and a large one.
TEST(CallStateCodes, OtherIntegersNameNoCode) {
    // The streamed value says which input failed.
    for (const int value : {487, 0, -200, 2000}) EXPECT_EQ(VelmoKit::callStateCodeFromRawValue(value), std::nullopt) << value;
}

// Enum cases print as their names; an error carrying a state embeds that state's name in quotes,
// and a cause prints its code by name and its text in quotes.
TEST(CallValues, PrintedFormsAreTheCaseNames) {
    EXPECT_STREQ(VelmoKit::toString(MediaDirection::none), "none");
    EXPECT_STREQ(VelmoKit::toString(VelmoKit::StackCallState::unavailable), "unavailable");
    EXPECT_STREQ(VelmoKit::toString(VelmoKit::CallType::incoming), "incoming");
    EXPECT_EQ(VelmoKit::CallError::invalidState(VelmoKit::StackCallState::queued).description(),
              "invalidState(state: \"queued\")");
    // The extra parentheses stop the braced initializer's comma from splitting the macro's
    // arguments.
    EXPECT_EQ((VelmoKit::CallStateCause{CallStateCode::timeout, "Call exceeded max time in the queue"}.description()),
              "CallStateCause(causeCode: timeout, causeDescription: \"Call exceeded max time in the queue\")");
}

// Hashes are declared positions, so these expect all at 3, disconnected at 7, incoming at 1 and
// audio at 1; reordering any of these enums changes them.
TEST(CallValues, HashesArePositions) {
    EXPECT_EQ(std::hash<MediaDirection>()(MediaDirection::all), 3u);
    EXPECT_EQ(std::hash<VelmoKit::StackCallState>()(VelmoKit::StackCallState::disconnected), 7u);
    EXPECT_EQ(std::hash<VelmoKit::CallType>()(VelmoKit::CallType::incoming), 1u);
    EXPECT_EQ(std::hash<VelmoKit::MediaType>()(VelmoKit::MediaType::audio), 1u);
}

// Parsing a media type text is exact: a different case, an empty text, another word and a trailing
// space all give no value.
TEST(CallValues, MediaTypeTextsAreExact) {
    EXPECT_STREQ(VelmoKit::rawValue(VelmoKit::MediaType::video), "video");
    EXPECT_EQ(VelmoKit::mediaTypeFromRawValue("audio"), VelmoKit::MediaType::audio);
    for (const char* text : {"Video", "", "sipcall", "audio "}) EXPECT_EQ(VelmoKit::mediaTypeFromRawValue(text), std::nullopt) << text;
}

// The two-argument constructor must equal one whose first text is empty, and the two directions
// are compared by position, so swapping them gives a different config.
TEST(CallValues, ConfigsCompareByAllFields) {
    EXPECT_EQ(VelmoKit::CallConfig(MediaDirection::all, MediaDirection::all), VelmoKit::CallConfig("", MediaDirection::all, MediaDirection::all));
    EXPECT_NE(VelmoKit::CallConfig("bob", MediaDirection::all, MediaDirection::all), VelmoKit::CallConfig(MediaDirection::all, MediaDirection::all));
    EXPECT_NE(VelmoKit::CallConfig(MediaDirection::all, MediaDirection::none), VelmoKit::CallConfig(MediaDirection::none, MediaDirection::all));
}

// Each error kind keeps only its own payload: a permission refusal has no client error, and a
// failed request reports an empty permission text.
TEST(CallConnectErrors, KeepWhatFailed) {
    const auto refused = VelmoKit::CallConnectError::notGranted("VideoPermission");
    EXPECT_EQ(refused.permission(), "VideoPermission");
    EXPECT_EQ(refused.apiClientError(), std::nullopt);
    const auto server = VelmoKit::CallConnectError::requestFailed(PipeKit::ApiClientError::badStatus(503));
    EXPECT_EQ(server.kind(), VelmoKit::CallConnectError::Case::requestFailed);
    EXPECT_EQ(server.apiClientError(), PipeKit::ApiClientError::badStatus(503));
    EXPECT_EQ(server.permission(), "");
}

// Wrappers of two distinct stream objects that share an id compare equal and hash alike; a
// different id makes them unequal.
TEST(ManagedStreams, EqualAndHashedByStreamId) {
    const VelmoKit::ManagedStream a(platform::webrtc::MediaStream::create("stream-1"));
    const VelmoKit::ManagedStream b(platform::webrtc::MediaStream::create("stream-1"));
    const VelmoKit::ManagedStream c(platform::webrtc::MediaStream::create("stream-2"));
    EXPECT_TRUE(a == b);
    EXPECT_EQ(std::hash<VelmoKit::ManagedStream>()(a), std::hash<VelmoKit::ManagedStream>()(b));
    EXPECT_FALSE(a == c);
}

// Muting acts on one medium's tracks: muting video disables only the video track, and unmuting
// video later leaves the audio track muted.
TEST(ManagedStreams, MuteSwitchesOnlyThatMedium) {
    auto media = platform::webrtc::MediaStream::create("stream-1");
    auto audio = platform::webrtc::AudioTrack::create("a1");
    auto video = platform::webrtc::VideoTrack::create(nullptr, "v1");
    media->addAudioTrack(audio);
    media->addVideoTrack(video);
    VelmoKit::ManagedStream stream(media);

    stream.mute(VelmoKit::MediaType::video);
    EXPECT_FALSE(video->isEnabled());
    EXPECT_TRUE(audio->isEnabled());
    stream.mute(VelmoKit::MediaType::audio);
    stream.unmute(VelmoKit::MediaType::video);
    EXPECT_TRUE(video->isEnabled());
    EXPECT_FALSE(audio->isEnabled());
}

}  // namespace call_values_test
