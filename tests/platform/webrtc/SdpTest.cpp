/*
 * Tests the SDP parser and writer against a description in another implementation's style and a
 * table of malformed inputs. The first test checks session fields, bundle order, kept unknown
 * attributes and per-section codecs, including an fmtp line that comes before its rtpmap and ICE
 * and fingerprint values taken from the session level. The second checks that output uses CRLF and
 * that writing, parsing and writing again gives the same text. The third requires each malformed
 * text to throw a WebRtcError of kind invalidDescription.
 */
#include <gtest/gtest.h>

#include "platform/webrtc/Sdp.hpp"
#include "platform/webrtc/WebRtcError.hpp"

namespace platform::webrtc {
namespace {

// A description as another implementation might write it: LF line ends, session-level ICE and
// DTLS attributes, fmtp before its rtpmap, a rejected data section, extra attributes.
const char* kForeign =
    "v=0\n"
    "o=server 42 7 IN IP4 10.0.0.1\n"
    "s=media\n"
    "c=IN IP4 0.0.0.0\n"
    "t=0 0\n"
    "a=group:BUNDLE v a\n"
    "a=ice-ufrag:abcd\n"
    "a=ice-pwd:0123456789abcdefghijkl\n"
    "a=fingerprint:sha-256 AA:BB\n"
    "a=msid-semantic: WMS feed\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102\n"
    "c=IN IP4 0.0.0.0\n"
    "a=mid:v\n"
    "a=sendonly\n"
    "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\n"
    "a=rtpmap:96 VP8/90000\n"
    "a=rtpmap:102 H264/90000\n"
    "a=rtcp-fb:96 nack\n"
    "a=msid:feed feed-video\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
    "a=mid:a\n"
    "a=rtpmap:111 opus/48000/2\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\n"
    "a=mid:d\n";

TEST(SdpTest, ParsesSessionAndMediaSections) {
    const auto sdp = parseSdp(kForeign);
    EXPECT_EQ(sdp.origin.username, "server");
    EXPECT_EQ(sdp.origin.sessionId, "42");
    // The session version parses to a number (7u), while the session id stays a string.
    EXPECT_EQ(sdp.origin.sessionVersion, 7u);
    EXPECT_EQ(sdp.origin.address, "10.0.0.1");
    EXPECT_EQ(sdp.sessionName, "media");
    EXPECT_EQ(sdp.bundle, (std::vector<std::string>{"v", "a"}));
    // Unrecognized session attributes are kept as their text after "a=", in order.
    EXPECT_EQ(sdp.otherAttributes, (std::vector<std::string>{"msid-semantic: WMS feed"}));
    ASSERT_EQ(sdp.media.size(), 3u);

    const auto& video = sdp.media[0];
    EXPECT_EQ(video.media, "video");
    EXPECT_EQ(video.mid, "v");
    EXPECT_EQ(video.direction, SdpDirection::sendonly);
    EXPECT_EQ(video.formats, (std::vector<std::string>{"96", "102"}));
    ASSERT_EQ(video.codecs.size(), 2u);
    // The fmtp line came before rtpmap:102, yet its parameters land on codec 102; the fourth
    // field, the channel count, is absent for video.
    EXPECT_EQ(video.codecs[1], (SdpCodec{102, "H264", 90000, std::nullopt, "packetization-mode=1;profile-level-id=42e01f"}));
    EXPECT_EQ(video.msids, (std::vector<SdpMsid>{{"feed", "feed-video"}}));
    EXPECT_EQ(video.otherAttributes, (std::vector<std::string>{"rtcp-fb:96 nack"}));
    // The video section has no ice-ufrag of its own; iceUfragOf and fingerprintOf fall back to the
    // session-level values.
    EXPECT_FALSE(video.iceUfrag);
    EXPECT_EQ(sdp.iceUfragOf(video), "abcd");
    EXPECT_EQ(sdp.fingerprintOf(video), "sha-256 AA:BB");

    const auto& audio = sdp.media[1];
    EXPECT_EQ(audio.direction, SdpDirection::sendrecv);  // no direction line
    // In "opus/48000/2" the third rtpmap field becomes the channel count 2.
    EXPECT_EQ(audio.codecs.at(0), (SdpCodec{111, "opus", 48000, 2, std::nullopt}));

    // Port 0 on the application line marks the section rejected; its protocol is still parsed.
    EXPECT_TRUE(sdp.media[2].rejected());
    EXPECT_EQ(sdp.media[2].protocol, "UDP/DTLS/SCTP");
}

TEST(SdpTest, WrittenTextParsesBackToTheSameModel) {
    const auto sdp = parseSdp(kForeign);
    const auto text = writeSdp(sdp);
    // The input used LF only; the writer emits CRLF line ends.
    EXPECT_NE(text.find("\r\n"), std::string::npos);
    const auto again = parseSdp(text);
    // Compares writer output rather than models, so whatever the per-section loop below skips must
    // still survive the round trip.
    EXPECT_EQ(writeSdp(again), text);
    ASSERT_EQ(again.media.size(), sdp.media.size());
    for (std::size_t i = 0; i < sdp.media.size(); ++i) {
        EXPECT_EQ(again.media[i].codecs, sdp.media[i].codecs);
        EXPECT_EQ(again.media[i].msids, sdp.media[i].msids);
        EXPECT_EQ(again.media[i].direction, sdp.media[i].direction);
        EXPECT_EQ(again.media[i].mid, sdp.media[i].mid);
    }
}

TEST(SdpTest, RejectsWhatIsNoSessionDescription) {
    // Each case breaks one rule: v=0 must come first, o= needs six fields with a numeric version,
    // s= and t= are required and t= must precede m=, an m= line needs a format and a port within 0
    // to 65535, each line must be a known letter followed by "=", and rtpmap needs a clock rate.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"empty", ""},
        {"plain text", "hello"},
        {"wrong version", "v=1\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n"},
        {"version not first", "o=- 1 1 IN IP4 0.0.0.0\nv=0\ns=-\nt=0 0\n"},
        {"no origin", "v=0\ns=-\nt=0 0\n"},
        {"short origin", "v=0\no=- 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n"},
        {"non-numeric version", "v=0\no=- 1 x IN IP4 0.0.0.0\ns=-\nt=0 0\n"},
        {"no session name", "v=0\no=- 1 1 IN IP4 0.0.0.0\nt=0 0\n"},
        {"no timing", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\n"},
        {"media before timing", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nm=audio 9 RTP/AVP 0\nt=0 0\n"},
        {"short media line", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=audio 9 RTP/AVP\n"},
        {"bad port", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=audio 99999 RTP/AVP 0\n"},
        {"unknown line type", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nx=1\n"},
        {"not a line", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nfoo\n"},
        {"bad rtpmap", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=audio 9 RTP/AVP 0\na=rtpmap:0 PCMU\n"},
    };
    for (const auto& [name, text] : cases) {
        try {
            parseSdp(text);
            // Reached only when parsing did not throw; any exception other than WebRtcError leaves
            // the loop and fails the test.
            ADD_FAILURE() << name << ": accepted";
        } catch (const WebRtcError& e) {
            EXPECT_EQ(e.kind(), WebRtcError::Kind::invalidDescription) << name;
        }
    }
}

}  // namespace
}  // namespace platform::webrtc
