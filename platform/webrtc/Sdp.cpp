/*
 * Reads SDP text line by line into an Sdp and writes it back. Lines before the first m= line
 * belong to the session; each later line belongs to the most recent media section. Every "a=" line
 * goes through applyAttribute, which fills the known fields and keeps the rest verbatim. A
 * per-section map holds a=fmtp parameters that arrive before their a=rtpmap. Every parse error
 * throws WebRtcError invalidDescription through invalid().
 */
#include "platform/webrtc/Sdp.hpp"

#include <charconv>
#include <map>

#include "platform/webrtc/WebRtcError.hpp"

namespace platform::webrtc {
namespace {

[[noreturn]] void invalid(const std::string& reason) { throw WebRtcError(WebRtcError::Kind::invalidDescription, reason); }

// Splits on runs of spaces only, so leading, trailing or doubled spaces give no empty tokens: " a
// b " gives {"a","b"}. Tabs are not separators.
std::vector<std::string> splitSpaces(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        const auto start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be a number: "12x" fails because ptr stops before end, and an
    // overflowing value fails with result_out_of_range. For int a leading '-' is accepted ("-5"
    // gives -5), so callers check ranges themselves.
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

// "<pt> <name>/<rate>[/<channels>]"
std::optional<SdpCodec> parseRtpmap(std::string_view value) {
    // "111 opus/48000/2" gives payload type 111, name opus, rate 48000 and channels 2. "96
    // VP8/90000" leaves channels empty. A trailing slash, as in "96 VP8/90000/", fails.
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto pt = number<int>(value.substr(0, space));
    const auto encoding = value.substr(space + 1);
    const auto slash = encoding.find('/');
    if (!pt || slash == std::string_view::npos) return std::nullopt;
    SdpCodec codec;
    codec.payloadType = *pt;
    codec.name = std::string(encoding.substr(0, slash));
    auto rest = encoding.substr(slash + 1);
    const auto slash2 = rest.find('/');
    const auto rate = number<int>(rest.substr(0, slash2));
    if (!rate) return std::nullopt;
    codec.clockRate = *rate;
    if (slash2 != std::string_view::npos) {
        const auto channels = number<int>(rest.substr(slash2 + 1));
        if (!channels) return std::nullopt;
        codec.channels = *channels;
    }
    return codec;
}

// Applies one "a=" line to a section (or, with `section` null, to the session).
void applyAttribute(Sdp& sdp, SdpMediaSection* section, std::string_view line,
                    std::map<int, std::string>& pendingFmtp) {
    // With no colon, as in "rtcp-mux", the name is the whole line and the value is empty. keep()
    // stores the entire line, name and value, without "a=".
    const auto colon = line.find(':');
    const auto name = line.substr(0, colon);
    const auto value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    const auto keep = [&] {
        (section ? section->otherAttributes : sdp.otherAttributes).emplace_back(line);
    };

    // These four attributes are accepted at both levels; when the section is null they set the
    // session-level field.
    if (name == "ice-ufrag") {
        (section ? section->iceUfrag : sdp.iceUfrag) = std::string(value);
    } else if (name == "ice-pwd") {
        (section ? section->icePwd : sdp.icePwd) = std::string(value);
    } else if (name == "fingerprint") {
        (section ? section->fingerprint : sdp.fingerprint) = std::string(value);
    } else if (name == "setup") {
        (section ? section->setup : sdp.setup) = std::string(value);
    } else if (!section) {
        // At session level only BUNDLE groups are understood. "BUNDLE 0 1" gives bundle {"0","1"},
        // a later BUNDLE line replaces an earlier one, and a bare "BUNDLE" empties it. Any other
        // attribute here, including a direction, goes to otherAttributes.
        if (name == "group" && value.substr(0, 7) == "BUNDLE ") {
            sdp.bundle = splitSpaces(value.substr(7));
        } else if (name == "group" && value == "BUNDLE") {
            sdp.bundle.clear();
        } else {
            keep();
        }
    } else if (const auto direction = sdpDirectionFromString(line)) {
        section->direction = *direction;
    } else if (name == "mid") {
        if (value.empty()) invalid("empty a=mid");
        section->mid = std::string(value);
    } else if (name == "rtcp-mux") {
        // Presence alone sets the flag; any value after a colon is ignored.
        section->rtcpMux = true;
    } else if (name == "rtpmap") {
        auto codec = parseRtpmap(value);
        if (!codec) invalid("malformed a=rtpmap:" + std::string(value));
        // An fmtp that came earlier in this section for this payload type is attached now and
        // dropped from the pending map.
        if (auto it = pendingFmtp.find(codec->payloadType); it != pendingFmtp.end()) {
            codec->parameters = it->second;
            pendingFmtp.erase(it);
        }
        section->codecs.push_back(std::move(*codec));
    } else if (name == "fmtp") {
        // "111 minptime=10" gives payload type 111 and parameters "minptime=10". The parameters go
        // to every codec already listed with that payload type, and a later fmtp overwrites
        // earlier ones.
        const auto space = value.find(' ');
        const auto pt = number<int>(value.substr(0, space));
        if (!pt || space == std::string_view::npos) invalid("malformed a=fmtp:" + std::string(value));
        const auto parameters = std::string(value.substr(space + 1));
        bool applied = false;
        for (auto& codec : section->codecs)
            if (codec.payloadType == *pt) {
                codec.parameters = parameters;
                applied = true;
            }
        // No codec yet: kept until an rtpmap with that payload type arrives in the same section. A
        // second pending fmtp for the same type replaces the first.
        if (!applied) pendingFmtp[*pt] = parameters;
    } else if (name == "msid") {
        // Takes one or two tokens. "s1" alone gives an empty trackId, and each msid line adds one
        // entry.
        const auto parts = splitSpaces(value);
        if (parts.empty() || parts.size() > 2) invalid("malformed a=msid:" + std::string(value));
        section->msids.push_back({parts[0], parts.size() == 2 ? parts[1] : std::string()});
    } else {
        keep();
    }
}

SdpMediaSection parseMediaLine(std::string_view value) {
    const auto parts = splitSpaces(value);
    if (parts.size() < 4) invalid("malformed m= line: " + std::string(value));
    SdpMediaSection section;
    section.media = parts[0];
    const auto& portText = parts[1];
    // "9/2" keeps only the 9; the count after the slash is dropped. The range check catches
    // negatives that number<int> lets through.
    const auto port = number<int>(std::string_view(portText).substr(0, portText.find('/')));
    if (!port || *port < 0 || *port > 65535) invalid("malformed port in m= line: " + std::string(value));
    section.port = *port;
    section.protocol = parts[2];
    // Requires at least one format. "video 9 UDP/TLS/RTP/SAVPF 96 97" gives formats {"96","97"}.
    section.formats.assign(parts.begin() + 3, parts.end());
    return section;
}

SdpOrigin parseOrigin(std::string_view value) {
    const auto parts = splitSpaces(value);
    if (parts.size() != 6) invalid("malformed o= line: " + std::string(value));
    const auto version = number<std::uint64_t>(parts[2]);
    if (!version) invalid("malformed session version in o= line: " + std::string(value));
    return SdpOrigin{parts[0], parts[1], *version, parts[3], parts[4], parts[5]};
}

void line(std::string& out, std::string_view text) {
    out += text;
    out += "\r\n";
}

}  // namespace

const char* toString(SdpDirection direction) {
    switch (direction) {
        case SdpDirection::sendrecv: return "sendrecv";
        case SdpDirection::sendonly: return "sendonly";
        case SdpDirection::recvonly: return "recvonly";
        case SdpDirection::inactive: return "inactive";
    }
    // Reached only for a value outside the four enumerators.
    return "inactive";
}

std::optional<SdpDirection> sdpDirectionFromString(std::string_view text) {
    if (text == "sendrecv") return SdpDirection::sendrecv;
    if (text == "sendonly") return SdpDirection::sendonly;
    if (text == "recvonly") return SdpDirection::recvonly;
    if (text == "inactive") return SdpDirection::inactive;
    return std::nullopt;
}

bool sends(SdpDirection d) { return d == SdpDirection::sendrecv || d == SdpDirection::sendonly; }
bool receives(SdpDirection d) { return d == SdpDirection::sendrecv || d == SdpDirection::recvonly; }

// Inverse of sends and receives: makeDirection(sends(d), receives(d)) gives d back for all four
// directions.
SdpDirection makeDirection(bool send, bool receive) {
    if (send && receive) return SdpDirection::sendrecv;
    if (send) return SdpDirection::sendonly;
    if (receive) return SdpDirection::recvonly;
    return SdpDirection::inactive;
}

Sdp parseSdp(std::string_view text) {
    Sdp sdp;
    bool first = true, sawOrigin = false, sawName = false, sawTiming = false;
    std::map<int, std::string> pendingFmtp;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        auto current = text.substr(pos, end - pos);
        pos = end + 1;
        // Splits on LF and strips one trailing CR, so CRLF and LF text read alike. Blank lines are
        // skipped anywhere, even before v=0.
        if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
        if (current.empty()) continue;
        // Only the first 40 characters of the bad line go into the message.
        if (current.size() < 2 || current[1] != '=') invalid("not an SDP line: " + std::string(current.substr(0, 40)));
        const char type = current[0];
        const auto value = current.substr(2);
        if (first) {
            if (current != "v=0") invalid("SDP must start with v=0");
            first = false;
            continue;
        }
        // Null until the first m= line, which is what makes earlier lines session-level.
        SdpMediaSection* section = sdp.media.empty() ? nullptr : &sdp.media.back();
        switch (type) {
            case 'o':
                if (section || sawOrigin) invalid("misplaced o= line");
                sdp.origin = parseOrigin(value);
                sawOrigin = true;
                break;
            case 's':
                if (section || sawName) invalid("misplaced s= line");
                sdp.sessionName = std::string(value);
                sawName = true;
                break;
            case 't':
                if (section) invalid("t= line inside a media section");
                // Several t= lines are accepted, but only the first is kept.
                if (!sawTiming) sdp.timing = std::string(value);
                sawTiming = true;
                break;
            case 'm':
                if (!sawOrigin || !sawName || !sawTiming) invalid("media section before the o=, s= and t= lines");
                // Starting a new section discards fmtp parameters whose rtpmap never came, so they
                // cannot attach to a codec in the next section.
                if (section && !pendingFmtp.empty()) pendingFmtp.clear();
                sdp.media.push_back(parseMediaLine(value));
                break;
            case 'c':
                // A session-level c= line is accepted but dropped.
                if (section) section->connection = std::string(value);
                break;
            case 'a':
                applyAttribute(sdp, section, value, pendingFmtp);
                break;
            case 'v':
                // invalid() does not return, so this case never falls into the next one.
                invalid("repeated v= line");
            // Valid RFC 8866 line types that this code accepts without storing.
            case 'i': case 'u': case 'e': case 'p': case 'b': case 'r': case 'z': case 'k':
                break;
            default:
                invalid(std::string("unknown SDP line type '") + type + "'");
        }
    }
    // Reached when the text was empty or held only blank lines.
    if (first) invalid("empty session description");
    if (!sawOrigin) invalid("missing o= line");
    if (!sawName) invalid("missing s= line");
    if (!sawTiming) invalid("missing t= line");
    return sdp;
}

// Writes in a fixed order rather than the order that was read. The session lines come first, then
// BUNDLE, the session ICE/DTLS values and the other session attributes. Each section follows with
// its m= and c= lines, ICE/DTLS values, mid, direction and rtcp-mux, then each rtpmap with its
// fmtp, then msids and the other attributes.
std::string writeSdp(const Sdp& sdp) {
    std::string out;
    line(out, "v=0");
    const auto& o = sdp.origin;
    line(out, "o=" + o.username + " " + o.sessionId + " " + std::to_string(o.sessionVersion) + " " + o.netType + " " +
                  o.addrType + " " + o.address);
    line(out, "s=" + sdp.sessionName);
    line(out, "t=" + sdp.timing);
    if (!sdp.bundle.empty()) {
        std::string group = "a=group:BUNDLE";
        for (const auto& mid : sdp.bundle) group += " " + mid;
        line(out, group);
    }
    if (sdp.iceUfrag) line(out, "a=ice-ufrag:" + *sdp.iceUfrag);
    if (sdp.icePwd) line(out, "a=ice-pwd:" + *sdp.icePwd);
    if (sdp.fingerprint) line(out, "a=fingerprint:" + *sdp.fingerprint);
    if (sdp.setup) line(out, "a=setup:" + *sdp.setup);
    for (const auto& attribute : sdp.otherAttributes) line(out, "a=" + attribute);

    for (const auto& m : sdp.media) {
        // Formats come from the formats list alone, independent of the codecs written below.
        std::string mline = "m=" + m.media + " " + std::to_string(m.port) + " " + m.protocol;
        for (const auto& format : m.formats) mline += " " + format;
        line(out, mline);
        if (m.connection) line(out, "c=" + *m.connection);
        if (m.iceUfrag) line(out, "a=ice-ufrag:" + *m.iceUfrag);
        if (m.icePwd) line(out, "a=ice-pwd:" + *m.icePwd);
        if (m.fingerprint) line(out, "a=fingerprint:" + *m.fingerprint);
        if (m.setup) line(out, "a=setup:" + *m.setup);
        if (m.mid) line(out, "a=mid:" + *m.mid);
        // Always written, so a section parsed without a direction line comes back with an explicit
        // a=sendrecv.
        line(out, std::string("a=") + toString(m.direction));
        if (m.rtcpMux) line(out, "a=rtcp-mux");
        for (const auto& codec : m.codecs) {
            std::string rtpmap = "a=rtpmap:" + std::to_string(codec.payloadType) + " " + codec.name + "/" +
                                 std::to_string(codec.clockRate);
            if (codec.channels) rtpmap += "/" + std::to_string(*codec.channels);
            line(out, rtpmap);
            // Placed right after its rtpmap so that parsing attaches it straight to the codec
            // instead of through the pending map.
            if (codec.parameters) line(out, "a=fmtp:" + std::to_string(codec.payloadType) + " " + *codec.parameters);
        }
        for (const auto& msid : m.msids)
            line(out, "a=msid:" + msid.streamId + (msid.trackId.empty() ? "" : " " + msid.trackId));
        for (const auto& attribute : m.otherAttributes) line(out, "a=" + attribute);
    }
    return out;
}

}  // namespace platform::webrtc
