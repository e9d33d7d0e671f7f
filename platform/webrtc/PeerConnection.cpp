/*
 * Runs a peer connection's signaling on its own. It writes offers and answers from the local
 * streams, applies local and remote descriptions against the offer/answer state machine, and tells
 * a delegate what changed. Public operations queue work on the engine's queue. createOffer,
 * createAnswer, applyLocal and applyRemote do their work under mutex_, and the apply pair return
 * an Outcome. reportNow delivers signaling and stream changes before the caller's completion, and
 * reportLater posts gathering and ICE events after it. The candidates and ICE states reported are
 * built here from random values and the engine's fault flags.
 */
#include "platform/webrtc/PeerConnection.hpp"

#include <algorithm>
#include <set>

#include "platform/core/Random.hpp"
#include "platform/log/Log.hpp"
#include "platform/webrtc/Sdp.hpp"
#include "platform/webrtc/WebRtcError.hpp"
#include "platform/webrtc/detail/Engine.hpp"

namespace platform::webrtc {
namespace {

constexpr char kProtocol[] = "UDP/TLS/RTP/SAVPF";
constexpr char kNoConnection[] = "IN IP4 0.0.0.0";

// Builds `length` characters picked from the alphabet through randomInRange(0, 63). It supplies
// the ICE username fragment (8 characters) and password (24).
std::string randomText(std::size_t length) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[randomInRange(0, 63)];
    return text;
}

// The first digit counts up from '1', so the result never starts with '0'. A length of 0 or 1
// still yields one digit. Session ids use 19 digits and candidate foundations use 9.
std::string randomDigits(std::size_t length) {
    std::string text(1, static_cast<char>('1' + randomInRange(0, 8)));
    while (text.size() < length) text += static_cast<char>('0' + randomInRange(0, 9));
    return text;
}

// Writes 32 random bytes as upper-case hex pairs joined by colons after "sha-256 ", which makes 95
// characters after the prefix. It is not derived from any certificate.
std::string randomFingerprint() {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text = "sha-256 ";
    for (int i = 0; i < 32; ++i) {
        if (i) text += ':';
        const auto byte = randomInRange(0, 255);
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

bool isAudioOrVideo(const std::string& media) { return media == "audio" || media == "video"; }

// A section is active when it is neither rejected nor of a kind other than audio or video.
// Sections that aren't active are skipped when tracks are read, candidates are gathered and
// credentials are checked.
bool active(const SdpMediaSection& section) { return !section.rejected() && isAudioOrVideo(section.media); }

// A section without a mid is named by its index, so the third such section gets "2". validate
// rejects a description where this collides with an explicit mid.
std::string midOf(const SdpMediaSection& section, std::size_t index) { return section.mid.value_or(std::to_string(index)); }

[[noreturn]] void fail(WebRtcError::Kind kind, std::string reason) { throw WebRtcError(kind, std::move(reason)); }

struct LocalTrack {
    std::string media;
    std::string streamId;
    std::string trackId;
};

// A remote track as a description announces it.
struct RemoteTrack {
    std::string media;
    std::string streamId;
    std::string trackId;
    bool operator<(const RemoteTrack& o) const {
        return std::tie(streamId, media, trackId) < std::tie(o.streamId, o.media, o.trackId);
    }
};

// Only active sections whose direction sends contribute. A section without msids yields stream
// "default" with track "default-<media>-<mid>". An msid with an empty track id gets
// "<stream>-<media>-<mid>". Repeated entries collapse in the set, which orders by stream first.
std::set<RemoteTrack> remoteTracksOf(const Sdp& sdp) {
    std::set<RemoteTrack> tracks;
    for (std::size_t i = 0; i < sdp.media.size(); ++i) {
        const auto& section = sdp.media[i];
        if (!active(section) || !sends(section.direction)) continue;
        if (section.msids.empty()) {
            tracks.insert({section.media, "default", "default-" + section.media + "-" + midOf(section, i)});
            continue;
        }
        for (const auto& msid : section.msids)
            tracks.insert({section.media, msid.streamId,
                           msid.trackId.empty() ? msid.streamId + "-" + section.media + "-" + midOf(section, i)
                                                : msid.trackId});
    }
    return tracks;
}

// Refuses descriptions a real engine could not negotiate with.
void validate(const Sdp& sdp) {
    // Every section, rejected ones included, needs formats and a unique mid. Only active sections
    // must carry ICE credentials and a fingerprint.
    std::set<std::string> mids;
    for (std::size_t i = 0; i < sdp.media.size(); ++i) {
        const auto& section = sdp.media[i];
        if (section.formats.empty()) fail(WebRtcError::Kind::invalidDescription, "media section without formats");
        if (!mids.insert(midOf(section, i)).second)
            fail(WebRtcError::Kind::invalidDescription, "duplicate mid " + midOf(section, i));
        if (!active(section)) continue;
        if (!sdp.iceUfragOf(section) || !sdp.icePwdOf(section))
            fail(WebRtcError::Kind::invalidDescription, "media section " + midOf(section, i) + " without ICE credentials");
        if (!sdp.fingerprintOf(section))
            fail(WebRtcError::Kind::invalidDescription, "media section " + midOf(section, i) + " without DTLS fingerprint");
    }
}

// An answer has the offer's media sections, in the offer's order.
void validateAnswerMatches(const Sdp& answer, const Sdp& offer) {
    // Example: against an offer of (audio "0", video "1"), an answer with only section "0" fails,
    // and so does one with the two sections swapped.
    if (answer.media.size() != offer.media.size())
        fail(WebRtcError::Kind::invalidDescription, "answer has " + std::to_string(answer.media.size()) +
                                                        " media sections, the offer " + std::to_string(offer.media.size()));
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        if (midOf(answer.media[i], i) != midOf(offer.media[i], i) || answer.media[i].media != offer.media[i].media)
            fail(WebRtcError::Kind::invalidDescription, "answer media section " + std::to_string(i) + " does not match the offer");
    }
}

// Gives the signaling state after setting a local or remote description of `type`, or nullopt when
// that move isn't allowed. Example: stable plus a local offer gives haveLocalOffer, and a remote
// answer then gives stable. A local answer while stable gives nullopt. Offering again from
// haveLocalOffer is allowed and keeps the state.
std::optional<SignalingState> transition(SignalingState from, SdpType type, bool local) {
    using S = SignalingState;
    switch (type) {
        case SdpType::offer:
            if (local && (from == S::stable || from == S::haveLocalOffer)) return S::haveLocalOffer;
            if (!local && (from == S::stable || from == S::haveRemoteOffer)) return S::haveRemoteOffer;
            break;
        case SdpType::prAnswer:
            if (local && (from == S::haveRemoteOffer || from == S::haveLocalPrAnswer)) return S::haveLocalPrAnswer;
            if (!local && (from == S::haveLocalOffer || from == S::haveRemotePrAnswer)) return S::haveRemotePrAnswer;
            break;
        case SdpType::answer:
            if (local && (from == S::haveRemoteOffer || from == S::haveLocalPrAnswer)) return S::stable;
            if (!local && (from == S::haveLocalOffer || from == S::haveRemotePrAnswer)) return S::stable;
            break;
    }
    return std::nullopt;
}

}  // namespace

// Holds everything mutable about the connection and is touched only under mutex_. The credentials,
// fingerprint and session id are drawn once per connection and reused in every section of every
// description it writes.
struct PeerConnection::State {
    std::weak_ptr<PeerConnectionDelegate> delegate;
    SignalingState signaling = SignalingState::stable;
    IceConnectionState ice = IceConnectionState::new_;
    IceGatheringState gathering = IceGatheringState::new_;
    std::optional<SessionDescription> local, remote;
    std::optional<Sdp> localSdp, remoteSdp;
    std::vector<std::shared_ptr<MediaStream>> localStreams, remoteStreams;
    bool closed = false;
    // These latches make gathering and connecting happen once per connection, however many
    // descriptions follow.
    bool gatheringStarted = false;
    bool iceStarted = false;
    std::string iceUfrag = randomText(8);
    std::string icePwd = randomText(24);
    std::string fingerprint = randomFingerprint();
    std::string sessionId = randomDigits(19);
    // Goes up by one on every session() call. Each offer or answer written therefore carries a
    // higher version, even one that is never applied.
    std::uint64_t sessionVersion = 1;
    int nextMid = 0;

    // Flattens the local streams into (media, stream, track) entries in stream order, with audio
    // before video inside each stream.
    std::vector<LocalTrack> localTracks() const {
        std::vector<LocalTrack> tracks;
        for (const auto& stream : localStreams) {
            for (const auto& t : stream->audioTracks()) tracks.push_back({"audio", stream->streamId(), t->trackId()});
            for (const auto& t : stream->videoTracks()) tracks.push_back({"video", stream->streamId(), t->trackId()});
        }
        return tracks;
    }

    // Example: with nextMid at 0 and "0" and "1" taken, it returns "2" and leaves nextMid at 3.
    // The counter only grows.
    std::string newMid(const std::set<std::string>& taken) {
        std::string mid;
        do mid = std::to_string(nextMid++);
        while (taken.count(mid));
        return mid;
    }

    // Builds the base of a section this side writes: the connection's ICE credentials and
    // fingerprint, the given mid and setup role, and RTCP multiplexing on. Callers then fill in
    // the direction, codecs and msids.
    SdpMediaSection section(const std::string& media, const std::string& mid, const std::string& setup) const {
        SdpMediaSection s;
        s.media = media;
        s.port = 9;
        s.protocol = kProtocol;
        s.connection = kNoConnection;
        s.mid = mid;
        s.iceUfrag = iceUfrag;
        s.icePwd = icePwd;
        s.fingerprint = fingerprint;
        s.setup = setup;
        s.rtcpMux = true;
        return s;
    }

    Sdp session() {
        Sdp sdp;
        sdp.origin.sessionId = sessionId;
        sdp.origin.sessionVersion = sessionVersion++;
        return sdp;
    }
};

// Gathered under the lock and reported afterwards. signaling is set only when the state changed.
// gather and connect ask reportLater to play the gathering and ICE sequences.
struct PeerConnection::Outcome {
    std::optional<SignalingState> signaling;
    std::vector<std::shared_ptr<MediaStream>> removed;
    std::vector<std::shared_ptr<MediaStream>> added;
    std::vector<IceCandidate> candidates;
    bool gather = false;
    bool connect = false;
};

PeerConnection::PeerConnection(std::shared_ptr<detail::Engine> engine, Configuration configuration,
                               MediaConstraints constraints, std::weak_ptr<PeerConnectionDelegate> delegate)
    : engine_(std::move(engine)),
      configuration_(std::move(configuration)),
      constraints_(std::move(constraints)),
      state_(std::make_unique<State>()) {
    state_->delegate = std::move(delegate);
}

PeerConnection::~PeerConnection() = default;

// --- offer and answer -------------------------------------------------------------------------

SessionDescription PeerConnection::createOffer(const MediaConstraints& constraints) {
    // The fault check runs before the lock and the closed check, so an injected failure wins even
    // on a closed connection.
    if (engine_->currentFaults().failOffer) fail(WebRtcError::Kind::injected, "offer failed (injected)");
    std::lock_guard lock(mutex_);
    auto& s = *state_;
    if (s.closed) fail(WebRtcError::Kind::closed, "peer connection is closed");

    struct Slot {
        std::string media;
        std::string mid;
        std::optional<LocalTrack> track;
        bool rejected = false;
        std::vector<std::string> formats;
        std::string protocol = kProtocol;
    };
    std::vector<Slot> slots;
    std::set<std::string> taken;
    // Sections already negotiated keep their place and mid.
    if (s.localSdp) {
        for (std::size_t i = 0; i < s.localSdp->media.size(); ++i) {
            const auto& m = s.localSdp->media[i];
            // Any earlier section that isn't active becomes a rejected slot and stays that way.
            // Its formats and protocol are copied so it is written back as it was.
            slots.push_back({m.media, midOf(m, i), std::nullopt, !active(m), m.formats, m.protocol});
            taken.insert(midOf(m, i));
        }
    }
    auto tracks = s.localTracks();
    std::vector<bool> used(tracks.size(), false);
    // A track keeps the section it was sent in.
    if (s.localSdp) {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].rejected) continue;
            // Matches on track id and media across every msid of the section. The first match
            // claims the slot, and claimed slots and used tracks are skipped.
            for (const auto& msid : s.localSdp->media[i].msids)
                for (std::size_t t = 0; t < tracks.size(); ++t)
                    if (!used[t] && !slots[i].track && tracks[t].trackId == msid.trackId && tracks[t].media == slots[i].media) {
                        slots[i].track = tracks[t];
                        used[t] = true;
                    }
        }
    }
    // Tracks still unmatched take the first free, non-rejected slot of their media, or else a new
    // section with a fresh mid. Example: with no earlier offer and audio tracks A and B, A gets
    // mid "0" and B gets mid "1".
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        if (used[t]) continue;
        auto free = std::find_if(slots.begin(), slots.end(),
                                 [&](const Slot& slot) { return !slot.rejected && !slot.track && slot.media == tracks[t].media; });
        if (free != slots.end()) {
            free->track = tracks[t];
        } else {
            const auto mid = s.newMid(taken);
            taken.insert(mid);
            slots.push_back({tracks[t].media, mid, tracks[t], false, {}, kProtocol});
        }
        used[t] = true;
    }
    const auto receiveAudio = constraints.flag(kOfferToReceiveAudio);
    const auto receiveVideo = constraints.flag(kOfferToReceiveVideo);
    // A receive-only section is added only when the flag is explicitly true and no non-rejected
    // section of that media exists.
    for (const auto& wish : {std::pair{std::string("audio"), receiveAudio}, std::pair{std::string("video"), receiveVideo}}) {
        const auto& media = wish.first;
        const bool present =
            std::any_of(slots.begin(), slots.end(), [&](const Slot& slot) { return !slot.rejected && slot.media == media; });
        if (wish.second.value_or(false) && !present) {
            const auto mid = s.newMid(taken);
            taken.insert(mid);
            slots.push_back({media, mid, std::nullopt, false, {}, kProtocol});
        }
    }

    auto sdp = s.session();
    for (const auto& slot : slots) {
        auto section = s.section(slot.media, slot.mid, "actpass");
        // Rejected slots get port 0, inactive and no RTCP multiplexing, and are left out of the
        // bundle. Every other slot's mid joins the bundle.
        if (slot.rejected) {
            section.port = 0;
            section.protocol = slot.protocol;
            section.formats = slot.formats;
            section.direction = SdpDirection::inactive;
            section.rtcpMux = false;
            sdp.media.push_back(std::move(section));
            continue;
        }
        const auto wanted = slot.media == "audio" ? receiveAudio : receiveVideo;
        // makeDirection gets whether the slot has a track, and a receive wish in which an absent
        // flag counts as true.
        section.direction = makeDirection(slot.track.has_value(), wanted.value_or(true));
        section.codecs = detail::supportedCodecs(slot.media, engine_->h264HighProfile);
        for (const auto& codec : section.codecs) section.formats.push_back(std::to_string(codec.payloadType));
        if (slot.track) section.msids.push_back({slot.track->streamId, slot.track->trackId});
        sdp.bundle.push_back(slot.mid);
        sdp.media.push_back(std::move(section));
    }
    // The offer is only written here, not stored. It takes effect when it is passed to
    // setLocalDescription.
    return {SdpType::offer, writeSdp(sdp)};
}

SessionDescription PeerConnection::createAnswer(const MediaConstraints& constraints) {
    if (engine_->currentFaults().failAnswer) fail(WebRtcError::Kind::injected, "answer failed (injected)");
    std::lock_guard lock(mutex_);
    auto& s = *state_;
    if (s.closed) fail(WebRtcError::Kind::closed, "peer connection is closed");
    // An answer needs a remote offer in place, whether freshly set or already pr-answered locally.
    if ((s.signaling != SignalingState::haveRemoteOffer && s.signaling != SignalingState::haveLocalPrAnswer) || !s.remoteSdp)
        fail(WebRtcError::Kind::invalidState, std::string("no remote offer to answer (signaling state ") +
                                                  toString(s.signaling) + ")");
    const auto& offer = *s.remoteSdp;
    auto tracks = s.localTracks();
    std::vector<bool> used(tracks.size(), false);
    // Returns the track this side sent in section `index` of its last local description, so a
    // renegotiated answer keeps that track in the same section.
    const auto previousTrack = [&](std::size_t index) -> std::optional<std::string> {
        if (!s.localSdp || index >= s.localSdp->media.size() || s.localSdp->media[index].msids.empty()) return std::nullopt;
        return s.localSdp->media[index].msids.front().trackId;
    };

    auto sdp = s.session();
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const auto& o = offer.media[i];
        const auto mid = midOf(o, i);
        // Takes the role opposite the offer's: passive only when the offer says active, and active
        // for any other value, "actpass" included.
        const auto setup = offer.setupOf(o) == "active" ? "passive" : "active";
        auto section = s.section(o.media, mid, setup);
        section.protocol = o.protocol;
        // Codecs are matched only for active offer sections. An inactive section, or one with no
        // common codec, gets a rejected answer section that echoes the offer's formats.
        auto codecs = active(o) ? detail::matchCodecs(o.codecs, detail::supportedCodecs(o.media, engine_->h264HighProfile))
                                : std::vector<SdpCodec>{};
        if (codecs.empty()) {
            section.port = 0;
            section.formats = o.formats;
            section.direction = SdpDirection::inactive;
            section.rtcpMux = false;
            sdp.media.push_back(std::move(section));
            continue;
        }
        section.codecs = std::move(codecs);
        for (const auto& codec : section.codecs) section.formats.push_back(std::to_string(codec.payloadType));

        std::optional<LocalTrack> track;
        // A local track is attached only when the offer will receive in this section. The earlier
        // track for this index is preferred if it is unused and of the same media. Otherwise the
        // first unused track of that media is taken.
        if (receives(o.direction)) {
            const auto previous = previousTrack(i);
            auto pick = tracks.end();
            if (previous)
                pick = std::find_if(tracks.begin(), tracks.end(), [&](const LocalTrack& t) { return t.trackId == *previous; });
            if (pick == tracks.end() || used[pick - tracks.begin()] || pick->media != o.media)
                pick = std::find_if(tracks.begin(), tracks.end(), [&](const LocalTrack& t) {
                    return !used[&t - tracks.data()] && t.media == o.media;
                });
            if (pick != tracks.end()) {
                track = *pick;
                used[pick - tracks.begin()] = true;
            }
        }
        const auto wanted = constraints.flag(o.media == "audio" ? kOfferToReceiveAudio : kOfferToReceiveVideo);
        // This side receives only if the offer sends and the flag isn't explicitly false.
        section.direction = makeDirection(track.has_value(), sends(o.direction) && wanted.value_or(true));
        if (track) section.msids.push_back({track->streamId, track->trackId});
        if (std::find(offer.bundle.begin(), offer.bundle.end(), mid) != offer.bundle.end()) sdp.bundle.push_back(mid);
        sdp.media.push_back(std::move(section));
    }
    return {SdpType::answer, writeSdp(sdp)};
}

// --- applying descriptions ----------------------------------------------------------------------

PeerConnection::Outcome PeerConnection::applyLocal(const SessionDescription& description) {
    if (engine_->currentFaults().failSetLocalDescription)
        fail(WebRtcError::Kind::injected, "setting the local description failed (injected)");
    // Parsing and validation happen before the lock. Every check that can fail runs before State
    // is first changed, so a failure leaves the connection as it was.
    auto sdp = parseSdp(description.sdp);
    validate(sdp);
    std::lock_guard lock(mutex_);
    auto& s = *state_;
    if (s.closed) fail(WebRtcError::Kind::closed, "peer connection is closed");
    const auto next = transition(s.signaling, description.type, true);
    if (!next)
        fail(WebRtcError::Kind::invalidState, std::string("cannot set a local ") + toString(description.type) +
                                                  " in signaling state " + toString(s.signaling));
    // A local pr-answer or answer must mirror the remote offer's sections, while a local offer is
    // not compared.
    if (description.type != SdpType::offer && s.remoteSdp) validateAnswerMatches(sdp, *s.remoteSdp);

    Outcome outcome;
    // Setting a description that leaves the state unchanged reports nothing, for example a second
    // local offer while in haveLocalOffer.
    if (*next != s.signaling) outcome.signaling = *next;
    s.signaling = *next;
    s.local = description;
    s.localSdp = std::move(sdp);

    // Gathering starts once, on the first local description with an active section. It yields two
    // host candidates for that section, one UDP and one passive TCP, each on a port from
    // randomInRange(49152, 65535).
    if (!s.gatheringStarted) {
        const auto& media = s.localSdp->media;
        const auto first = std::find_if(media.begin(), media.end(), [](const SdpMediaSection& m) { return active(m); });
        if (first != media.end()) {
            s.gatheringStarted = true;
            outcome.gather = true;
            const auto index = static_cast<std::int32_t>(first - media.begin());
            const auto mid = midOf(*first, static_cast<std::size_t>(index));
            const auto ufrag = s.localSdp->iceUfragOf(*first).value_or(s.iceUfrag);
            outcome.candidates.emplace_back("candidate:" + randomDigits(9) + " 1 udp 2122260223 127.0.0.1 " +
                                                std::to_string(randomInRange(49152, 65535)) +
                                                " typ host generation 0 ufrag " + ufrag,
                                            index, mid);
            outcome.candidates.emplace_back("candidate:" + randomDigits(9) + " 1 tcp 1518280447 127.0.0.1 " +
                                                std::to_string(randomInRange(49152, 65535)) +
                                                " typ host tcptype passive generation 0 ufrag " + ufrag,
                                            index, mid);
        }
    }
    // applyRemote runs the same check, so whichever call completes the exchange starts ICE, and it
    // does so only once.
    if (!s.iceStarted && s.localSdp && s.remoteSdp && s.signaling == SignalingState::stable) {
        s.iceStarted = true;
        outcome.connect = true;
    }
    return outcome;
}

PeerConnection::Outcome PeerConnection::applyRemote(const SessionDescription& description) {
    if (engine_->currentFaults().failSetRemoteDescription)
        fail(WebRtcError::Kind::injected, "setting the remote description failed (injected)");
    auto sdp = parseSdp(description.sdp);
    validate(sdp);
    std::lock_guard lock(mutex_);
    auto& s = *state_;
    if (s.closed) fail(WebRtcError::Kind::closed, "peer connection is closed");
    const auto next = transition(s.signaling, description.type, false);
    if (!next)
        fail(WebRtcError::Kind::invalidState, std::string("cannot set a remote ") + toString(description.type) +
                                                  " in signaling state " + toString(s.signaling));
    if (description.type != SdpType::offer && s.localSdp) validateAnswerMatches(sdp, *s.localSdp);

    Outcome outcome;
    if (*next != s.signaling) outcome.signaling = *next;
    s.signaling = *next;
    s.remote = description;

    // Bring the remote streams in line with what the description sends.
    const auto tracks = remoteTracksOf(sdp);
    // A stream survives while any sent track still names it, and the others go to outcome.removed.
    // Matching is by id, so a description that reuses an id keeps the same MediaStream object.
    std::vector<std::shared_ptr<MediaStream>> kept;
    for (const auto& stream : s.remoteStreams) {
        const bool stillSent = std::any_of(tracks.begin(), tracks.end(),
                                           [&](const RemoteTrack& t) { return t.streamId == stream->streamId(); });
        (stillSent ? kept : outcome.removed).push_back(stream);
    }
    // An unknown stream id gets a new MediaStream, reported as added. A track is created only if
    // no track with its id is already there. Video tracks get their own source because null is
    // passed.
    for (const auto& track : tracks) {
        auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& m) { return m->streamId() == track.streamId; });
        std::shared_ptr<MediaStream> stream;
        if (it != kept.end()) {
            stream = *it;
        } else {
            stream = MediaStream::create(track.streamId);
            kept.push_back(stream);
            outcome.added.push_back(stream);
        }
        if (track.media == "audio") {
            const auto existing = stream->audioTracks();
            if (std::none_of(existing.begin(), existing.end(), [&](const auto& t) { return t->trackId() == track.trackId; }))
                stream->addAudioTrack(AudioTrack::create(track.trackId));
        } else {
            const auto existing = stream->videoTracks();
            if (std::none_of(existing.begin(), existing.end(), [&](const auto& t) { return t->trackId() == track.trackId; }))
                stream->addVideoTrack(VideoTrack::create(nullptr, track.trackId));
        }
    }
    // Tracks a stream no longer carries leave it.
    for (const auto& stream : kept) {
        // The loop walks a copy, so it can remove tracks from the stream. Example: if stream "s"
        // carried audio "a" and now sends only video "v", "v" was added above and "a" leaves here.
        // No stream event fires because "s" is still sent.
        for (const auto& t : stream->audioTracks())
            if (!tracks.count({"audio", stream->streamId(), t->trackId()})) stream->removeAudioTrack(t);
        for (const auto& t : stream->videoTracks())
            if (!tracks.count({"video", stream->streamId(), t->trackId()})) stream->removeVideoTrack(t);
    }
    s.remoteStreams = std::move(kept);
    // The parsed description is stored only after the streams are reconciled.
    s.remoteSdp = std::move(sdp);

    if (!s.iceStarted && s.localSdp && s.remoteSdp && s.signaling == SignalingState::stable) {
        s.iceStarted = true;
        outcome.connect = true;
    }
    return outcome;
}

// --- delivery ------------------------------------------------------------------------------------

void PeerConnection::deliver(const Event& event) {
    // The delegate is read under the lock but called outside it, so a callback may use this
    // connection's accessors. An expired delegate receives nothing.
    std::shared_ptr<PeerConnectionDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = state_->delegate.lock();
    }
    if (delegate) event(*delegate, shared_from_this());
}

// The task holds only a weak reference, so it does nothing if the connection is gone. It also does
// nothing after close unless evenWhenClosed is set. update changes State under the lock before
// delivery, so the accessors already show the new value when the delegate hears of it.
void PeerConnection::post(Event event, bool evenWhenClosed, std::function<void(State&)> update) {
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    engine_->queue->async([weak, event = std::move(event), evenWhenClosed, update = std::move(update)] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            if (self->state_->closed && !evenWhenClosed) return;
            if (update) update(*self->state_);
        }
        self->deliver(event);
    });
}

// Runs inside the caller's queue task, before the completion: signaling first, then removed
// streams, then added streams.
void PeerConnection::reportNow(const Outcome& outcome) {
    if (outcome.signaling) {
        const auto state = *outcome.signaling;
        deliver([state](PeerConnectionDelegate& d, const auto& pc) { d.didChangeSignalingState(pc, state); });
    }
    for (const auto& stream : outcome.removed)
        deliver([stream](PeerConnectionDelegate& d, const auto& pc) { d.didRemoveStream(pc, stream); });
    for (const auto& stream : outcome.added)
        deliver([stream](PeerConnectionDelegate& d, const auto& pc) { d.didAddStream(pc, stream); });
}

// Each event is posted as its own task, so it runs after the completion. Any of these events that
// runs after close is dropped.
void PeerConnection::reportLater(const Outcome& outcome) {
    if (outcome.gather) {
        post([](PeerConnectionDelegate& d, const auto& pc) { d.didChangeIceGatheringState(pc, IceGatheringState::gathering); },
             false, [](State& s) { s.gathering = IceGatheringState::gathering; });
        for (const auto& candidate : outcome.candidates)
            post([candidate](PeerConnectionDelegate& d, const auto& pc) { d.didGenerateIceCandidate(pc, candidate); });
        post([](PeerConnectionDelegate& d, const auto& pc) { d.didChangeIceGatheringState(pc, IceGatheringState::complete); },
             false, [](State& s) { s.gathering = IceGatheringState::complete; });
    }
    if (outcome.connect) {
        const auto faults = engine_->currentFaults();
        // ICE always begins with checking. Example: disconnectIce with reconnectIce gives
        // checking, connected, disconnected, connected. failIce gives checking, failed, whatever
        // the other flags say.
        std::vector<IceConnectionState> states{IceConnectionState::checking};
        if (faults.failIce) {
            states.push_back(IceConnectionState::failed);
        } else {
            states.push_back(IceConnectionState::connected);
            if (faults.disconnectIce) {
                states.push_back(IceConnectionState::disconnected);
                if (faults.reconnectIce) states.push_back(IceConnectionState::connected);
            }
        }
        if (faults.failIce || faults.disconnectIce)
            log::platformLogger().debug([&] {
                std::string text = "ICE goes";
                for (std::size_t i = 0; i < states.size(); ++i) text += std::string(i ? ", " : " ") + toString(states[i]);
                return text + " (injected)";
            });
        for (const auto state : states)
            post([state](PeerConnectionDelegate& d, const auto& pc) { d.didChangeIceConnectionState(pc, state); }, false,
                 [state](State& s) { s.ice = state; });
    }
}

// --- operations ----------------------------------------------------------------------------------

void PeerConnection::offer(const MediaConstraints& constraints, DescriptionCompletion completion) {
    // Unlike post, the task holds a strong reference, so the connection lives until the offer
    // completes. The completion gets either a description or the exception, never both.
    auto self = shared_from_this();
    engine_->queue->async([self, constraints, completion = std::move(completion)] {
        std::optional<SessionDescription> description;
        std::exception_ptr error;
        try {
            description = self->createOffer(constraints);
        } catch (...) {
            error = std::current_exception();
        }
        if (completion) completion(std::move(description), error);
    });
}

void PeerConnection::answer(const MediaConstraints& constraints, DescriptionCompletion completion) {
    auto self = shared_from_this();
    engine_->queue->async([self, constraints, completion = std::move(completion)] {
        std::optional<SessionDescription> description;
        std::exception_ptr error;
        try {
            description = self->createAnswer(constraints);
        } catch (...) {
            error = std::current_exception();
        }
        if (completion) completion(std::move(description), error);
    });
}

// State and stream events reach the delegate before the completion, and gathering and ICE events
// are queued after it. On error the outcome stays empty, so only the completion runs.
void PeerConnection::setLocalDescription(const SessionDescription& description, Completion completion) {
    auto self = shared_from_this();
    engine_->queue->async([self, description, completion = std::move(completion)] {
        Outcome outcome;
        std::exception_ptr error;
        try {
            outcome = self->applyLocal(description);
        } catch (...) {
            error = std::current_exception();
        }
        self->reportNow(outcome);
        if (completion) completion(error);
        self->reportLater(outcome);
    });
}

void PeerConnection::setRemoteDescription(const SessionDescription& description, Completion completion) {
    auto self = shared_from_this();
    engine_->queue->async([self, description, completion = std::move(completion)] {
        Outcome outcome;
        std::exception_ptr error;
        try {
            outcome = self->applyRemote(description);
        } catch (...) {
            error = std::current_exception();
        }
        self->reportNow(outcome);
        if (completion) completion(error);
        self->reportLater(outcome);
    });
}

// Null streams, a stream already present (by pointer) and any stream after close are ignored.
// Otherwise the delegate is asked to renegotiate, since the stream reaches the remote side only
// through the next offer or answer.
void PeerConnection::addStream(std::shared_ptr<MediaStream> stream) {
    if (!stream) return;
    {
        std::lock_guard lock(mutex_);
        auto& streams = state_->localStreams;
        if (state_->closed || std::find(streams.begin(), streams.end(), stream) != streams.end()) return;
        streams.push_back(std::move(stream));
    }
    post([](PeerConnectionDelegate& d, const auto& pc) { d.shouldNegotiate(pc); });
}

void PeerConnection::removeStream(const std::shared_ptr<MediaStream>& stream) {
    {
        std::lock_guard lock(mutex_);
        auto& streams = state_->localStreams;
        const auto it = std::find(streams.begin(), streams.end(), stream);
        if (state_->closed || it == streams.end()) return;
        streams.erase(it);
    }
    post([](PeerConnectionDelegate& d, const auto& pc) { d.shouldNegotiate(pc); });
}

void PeerConnection::close() {
    {
        std::lock_guard lock(mutex_);
        // Calling close a second time returns here, before any logging or posting.
        if (state_->closed) return;
        state_->closed = true;
        state_->signaling = SignalingState::closed;
        state_->ice = IceConnectionState::closed;
    }
    log::platformLogger().debug([] { return std::string("Peer connection closed"); });
    // Both final events pass evenWhenClosed, because post would otherwise drop them now that
    // closed is set. ICE closed is delivered before signaling closed.
    post([](PeerConnectionDelegate& d, const auto& pc) { d.didChangeIceConnectionState(pc, IceConnectionState::closed); }, true);
    post([](PeerConnectionDelegate& d, const auto& pc) { d.didChangeSignalingState(pc, SignalingState::closed); }, true);
}

SignalingState PeerConnection::signalingState() const {
    std::lock_guard lock(mutex_);
    return state_->signaling;
}

// The ICE and gathering states change only when their posted events run, so these accessors can
// lag behind events still in the queue.
IceConnectionState PeerConnection::iceConnectionState() const {
    std::lock_guard lock(mutex_);
    return state_->ice;
}

IceGatheringState PeerConnection::iceGatheringState() const {
    std::lock_guard lock(mutex_);
    return state_->gathering;
}

std::optional<SessionDescription> PeerConnection::localDescription() const {
    std::lock_guard lock(mutex_);
    return state_->local;
}

std::optional<SessionDescription> PeerConnection::remoteDescription() const {
    std::lock_guard lock(mutex_);
    return state_->remote;
}

std::vector<std::shared_ptr<MediaStream>> PeerConnection::localStreams() const {
    std::lock_guard lock(mutex_);
    return state_->localStreams;
}

std::vector<std::shared_ptr<MediaStream>> PeerConnection::remoteStreams() const {
    std::lock_guard lock(mutex_);
    return state_->remoteStreams;
}

}  // namespace platform::webrtc
