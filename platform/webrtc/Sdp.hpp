#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The session description text (RFC 8866) as the engine writes and reads it: the session lines,
// the BUNDLE group, and per media section its transport, codecs, direction, ICE and DTLS
// attributes and the stream/track it carries.
namespace platform::webrtc {

enum class SdpDirection { sendrecv, sendonly, recvonly, inactive };

const char* toString(SdpDirection direction);
std::optional<SdpDirection> sdpDirectionFromString(std::string_view text);
bool sends(SdpDirection direction);
bool receives(SdpDirection direction);
SdpDirection makeDirection(bool send, bool receive);

// An "a=rtpmap" line with its "a=fmtp" parameters.
struct SdpCodec {
    int payloadType = 0;
    std::string name;
    int clockRate = 0;
    std::optional<int> channels;
    std::optional<std::string> parameters;

    friend bool operator==(const SdpCodec&, const SdpCodec&) = default;
};

// An "a=msid:<stream> <track>" line.
struct SdpMsid {
    std::string streamId;
    std::string trackId;

    friend bool operator==(const SdpMsid&, const SdpMsid&) = default;
};

struct SdpMediaSection {
    std::string media;  // "audio", "video", "application", ...
    int port = 9;       // 0: the section is rejected
    std::string protocol = "UDP/TLS/RTP/SAVPF";
    std::vector<std::string> formats;
    std::optional<std::string> connection;  // "IN IP4 0.0.0.0"
    std::optional<std::string> mid;
    SdpDirection direction = SdpDirection::sendrecv;  // a section without a direction line is sendrecv
    std::vector<SdpCodec> codecs;
    std::vector<SdpMsid> msids;
    std::optional<std::string> iceUfrag;
    std::optional<std::string> icePwd;
    std::optional<std::string> fingerprint;  // "sha-256 AB:CD:..."
    std::optional<std::string> setup;        // actpass, active, passive
    bool rtcpMux = false;
    std::vector<std::string> otherAttributes;  // kept as written, without "a="

    bool rejected() const { return port == 0; }
};

struct SdpOrigin {
    std::string username = "-";
    std::string sessionId;
    std::uint64_t sessionVersion = 0;
    std::string netType = "IN";
    std::string addrType = "IP4";
    std::string address = "127.0.0.1";
};

struct Sdp {
    SdpOrigin origin;
    std::string sessionName = "-";
    std::string timing = "0 0";
    std::vector<std::string> bundle;  // mids of "a=group:BUNDLE"
    std::optional<std::string> iceUfrag;
    std::optional<std::string> icePwd;
    std::optional<std::string> fingerprint;
    std::optional<std::string> setup;
    std::vector<std::string> otherAttributes;
    std::vector<SdpMediaSection> media;

    // A section's ICE and DTLS values: its own, else the session's.
    std::optional<std::string> iceUfragOf(const SdpMediaSection& section) const { return section.iceUfrag ? section.iceUfrag : iceUfrag; }
    std::optional<std::string> icePwdOf(const SdpMediaSection& section) const { return section.icePwd ? section.icePwd : icePwd; }
    std::optional<std::string> fingerprintOf(const SdpMediaSection& section) const {
        return section.fingerprint ? section.fingerprint : fingerprint;
    }
    std::optional<std::string> setupOf(const SdpMediaSection& section) const { return section.setup ? section.setup : setup; }
};

// Reads SDP text (CRLF or LF line ends). Throws WebRtcError invalidDescription for text that is
// not a session description: no "v=0" first, missing o=, s= or t=, a malformed o= or m= line,
// a line that is not "<letter>=<value>", or a type letter RFC 8866 does not define.
Sdp parseSdp(std::string_view text);

// Writes `sdp` with CRLF line ends.
std::string writeSdp(const Sdp& sdp);

}  // namespace platform::webrtc
