'use strict';
// In-memory media rooms, active when media.js is started with --rooms (without it every request
// stays unmatched, so the transport suites keep their echo server).
//
// Requests (payloads as the kit sends them; a refused one is answered with {"code": N}):
//   login {username, token, room}    joins the room (a room given a token by the "room" command
//                                    takes only that token: 401 otherwise); the new participant is
//                                    told of every feed already published in it
//   logout {}                        leaves the room; its publications go ("feed" gone)
//   open {medium, jsep: offer}       publishes: answered with {"jsep": answer}, the room's other
//                                    participants get "feed" {"event": "new", "feed": {feed, medium}}
//   open {medium, feed}              subscribes to a published feed: answered with {"jsep": offer}
//   answer {feed, medium, jsep}      the subscriber's answer to that offer
//   trickle {medium, feed?, candidate}  a candidate line or {"completed": true}
//   close {medium, feed?}            ends a subscription (with feed) or a publication (without)
// The feed id of a participant is one text per login; it names all of its media. It is a fresh
// number, or with --feeds-by-username the login's user name (a server that names feeds after
// their users, so that clients can tell whose video a feed is).
//
// Printed lines: {"event":"joined"|"left","room","username","feed"}, {"event":"published"|
// "unpublished","room","feed","medium"}, {"event":"subscribed","feed","medium","subscriber"},
// {"event":"answered","feed","medium"}, {"event":"trickled","medium","feed","completed"}; with
// --announce-secrets also {"event":"secret","kind","value"} for each login token and each ICE
// ufrag and password, the server's own and those of the descriptions clients send.
//
// Commands:
//   {"cmd":"room","room":id,"token":text}   a room that takes only this token
//   {"cmd":"destroy","room":id}             "destroyed" to the room's participants, the room forgotten
//   {"cmd":"publishers","room":id}          prints {"event":"publishers","room","feeds":[{feed,medium}]}

const crypto = require('crypto');
const h = require('../lib/harness');

const enabled = Boolean(h.options.rooms);
const feedsByUsername = Boolean(h.options['feeds-by-username']);

let rooms = new Map();  // room id -> {token?, participants: Map<socket id, participant>}
let nextFeed = 1;

function room(id) {
  if (!rooms.has(id)) rooms.set(id, { token: undefined, participants: new Map() });
  return rooms.get(id);
}

function participantOf(socket) {
  const joined = socket.data.participant;
  if (!joined) return null;
  const r = rooms.get(joined.room);
  return r && r.participants.get(socket.id) === joined ? joined : null;
}

const refused = (code, reason) => ({ payload: { code, reason } });

// --- Session descriptions

function randomText(length) {
  return crypto.randomBytes(length).toString('base64').replace(/[^A-Za-z0-9]/g, 'x').slice(0, length);
}

function fingerprint() {
  return 'sha-256 ' + crypto.randomBytes(32).toString('hex').toUpperCase().match(/../g).join(':');
}

function parseSections(sdp) {
  const sections = [];
  for (const line of String(sdp).split(/\r?\n/)) {
    if (line.startsWith('m=')) {
      const [media, , , ...formats] = line.slice(2).split(' ');
      sections.push({ media, formats, mid: null, rtpmaps: [] });
    } else if (sections.length > 0 && line.startsWith('a=mid:')) {
      sections[sections.length - 1].mid = line.slice(6);
    } else if (sections.length > 0 && line.startsWith('a=rtpmap:')) {
      sections[sections.length - 1].rtpmaps.push(line.slice(2));
    }
  }
  return sections;
}

function sessionLines(mids) {
  const lines = ['v=0', `o=- ${Date.now()} 1 IN IP4 127.0.0.1`, 's=-', 't=0 0'];
  if (mids.length > 0) lines.push('a=group:BUNDLE ' + mids.join(' '));
  return lines;
}

function transportLines(ice, setup) {
  return [`a=ice-ufrag:${ice.ufrag}`, `a=ice-pwd:${ice.pwd}`, `a=fingerprint:${ice.fingerprint}`, `a=setup:${setup}`];
}

function newIce() {
  const ice = { ufrag: randomText(8), pwd: randomText(24), fingerprint: fingerprint() };
  h.secret('ICE ufrag', ice.ufrag);
  h.secret('ICE password', ice.pwd);
  return ice;
}

// The ICE credentials of a session description a client sent.
function announceIceOf(sdp) {
  for (const match of String(sdp).matchAll(/a=ice-(ufrag|pwd):([^\r\n]+)/g)) {
    h.secret(match[1] === 'pwd' ? 'ICE password' : 'ICE ufrag', match[2]);
  }
}

// The answer to a publisher's offer: every section accepted, the server only receiving.
function answerTo(offer) {
  const sections = parseSections(offer);
  const ice = newIce();
  const mids = sections.map((s, i) => s.mid || String(i));
  const lines = sessionLines(mids);
  sections.forEach((section, i) => {
    const formats = section.formats.length > 0 ? section.formats : ['0'];
    lines.push(`m=${section.media} 9 UDP/TLS/RTP/SAVPF ${formats.join(' ')}`, 'c=IN IP4 0.0.0.0');
    lines.push(...transportLines(ice, 'active'), `a=mid:${mids[i]}`, 'a=recvonly', 'a=rtcp-mux');
    for (const rtpmap of section.rtpmaps) lines.push('a=' + rtpmap);
  });
  return lines.join('\r\n') + '\r\n';
}

// The offer of a subscription: one section sending the feed's medium.
function offerFor(feed, medium) {
  const ice = newIce();
  const video = medium === 'sfuvideo';
  const lines = sessionLines(['0']);
  lines.push(video ? 'm=video 9 UDP/TLS/RTP/SAVPF 96' : 'm=audio 9 UDP/TLS/RTP/SAVPF 111', 'c=IN IP4 0.0.0.0');
  lines.push(...transportLines(ice, 'actpass'), 'a=mid:0', 'a=sendonly', 'a=rtcp-mux');
  lines.push(video ? 'a=rtpmap:96 VP8/90000' : 'a=rtpmap:111 opus/48000/2');
  lines.push(`a=msid:feed-${feed} feed-${feed}-${video ? 'video' : 'audio'}`);
  return lines.join('\r\n') + '\r\n';
}

// --- Room bookkeeping

function feedEvent(action, feed, medium) {
  return { event: action, feed: { feed, medium } };
}

function tellOthers(r, except, event, message) {
  for (const other of r.participants.values()) {
    if (other !== except && other.socket.connected) other.socket.emit(event, message);
  }
}

function unpublish(participant, medium) {
  if (!participant.publications.delete(medium)) return;
  const r = rooms.get(participant.room);
  h.out({ event: 'unpublished', room: participant.room, feed: participant.feed, medium });
  if (r) tellOthers(r, participant, 'feed', feedEvent('gone', participant.feed, medium));
}

function leave(participant, socket) {
  for (const medium of [...participant.publications]) unpublish(participant, medium);
  const r = rooms.get(participant.room);
  if (r && r.participants.get(socket.id) === participant) r.participants.delete(socket.id);
  socket.data.participant = null;
  h.out({ event: 'left', room: participant.room, username: participant.username, feed: participant.feed });
}

function findFeed(r, feed, medium) {
  for (const participant of r.participants.values()) {
    if (participant.feed === feed && participant.publications.has(medium)) return participant;
  }
  return null;
}

function watch(socket) {
  if (socket.data.roomsWatched) return;
  socket.data.roomsWatched = true;
  socket.on('disconnect', () => {
    const participant = participantOf(socket);
    if (participant) leave(participant, socket);
  });
}

// --- Requests

function login(request, { socket }) {
  if (!enabled) return null;
  const { username, token, room: roomId } = request.payload || {};
  if (![username, token, roomId].every((value) => typeof value === 'string' && value.length > 0)) {
    return refused(400, 'login needs username, token and room');
  }
  h.secret('media login token', token);
  const r = room(roomId);
  if (r.token !== undefined && r.token !== token) return refused(401, 'wrong room token');
  const previous = participantOf(socket);
  if (previous) leave(previous, socket);
  const participant = { socket, room: roomId, username, feed: feedsByUsername ? username : String(nextFeed++), publications: new Set() };
  r.participants.set(socket.id, participant);
  socket.data.participant = participant;
  watch(socket);
  h.out({ event: 'joined', room: roomId, username, feed: participant.feed });
  // Told after the reply, as a server announces what it already has.
  setImmediate(() => {
    for (const other of r.participants.values()) {
      if (other === participant) continue;
      for (const medium of other.publications) socket.emit('feed', feedEvent('new', other.feed, medium));
    }
  });
  return { payload: { room: roomId, feed: participant.feed } };
}

function logout(request, { socket }) {
  if (!enabled) return null;
  const participant = participantOf(socket);
  if (participant) leave(participant, socket);
  return { payload: {} };
}

function open(request, { socket }) {
  if (!enabled) return null;
  const participant = participantOf(socket);
  if (!participant) return refused(403, 'not logged in');
  const { medium, feed, jsep } = request.payload || {};
  if (typeof medium !== 'string') return refused(400, 'open needs a medium');
  const r = rooms.get(participant.room);
  if (feed !== undefined) {
    if (!findFeed(r, String(feed), medium)) return refused(404, 'no such feed');
    h.out({ event: 'subscribed', feed: String(feed), medium, subscriber: participant.feed });
    return { payload: { feed: String(feed), jsep: { type: 'offer', sdp: offerFor(String(feed), medium) } } };
  }
  if (!jsep || jsep.type !== 'offer' || typeof jsep.sdp !== 'string') return refused(400, 'open needs an offer');
  announceIceOf(jsep.sdp);
  const answer = answerTo(jsep.sdp);
  const announced = participant.publications.has(medium);
  participant.publications.add(medium);
  h.out({ event: 'published', room: participant.room, feed: participant.feed, medium });
  if (!announced) setImmediate(() => tellOthers(r, participant, 'feed', feedEvent('new', participant.feed, medium)));
  return { payload: { jsep: { type: 'answer', sdp: answer } } };
}

function answer(request, { socket }) {
  if (!enabled) return null;
  if (!participantOf(socket)) return refused(403, 'not logged in');
  const { feed, medium, jsep } = request.payload || {};
  if (!jsep || jsep.type !== 'answer' || typeof jsep.sdp !== 'string') return refused(400, 'answer needs an answer');
  announceIceOf(jsep.sdp);
  h.out({ event: 'answered', feed, medium });
  return { payload: {} };
}

function trickle(request, { socket }) {
  if (!enabled) return null;
  if (!participantOf(socket)) return refused(403, 'not logged in');
  const { medium, feed, candidate } = request.payload || {};
  if (!candidate || typeof candidate !== 'object') return refused(400, 'trickle needs a candidate');
  h.out({ event: 'trickled', medium, feed: feed === undefined ? null : feed, completed: candidate.completed === true });
  return { payload: {} };
}

function close(request, { socket }) {
  if (!enabled) return null;
  const participant = participantOf(socket);
  if (!participant) return refused(403, 'not logged in');
  const { medium, feed } = request.payload || {};
  if (typeof medium !== 'string') return refused(400, 'close needs a medium');
  if (feed === undefined) unpublish(participant, medium);
  else h.out({ event: 'unsubscribed', feed: String(feed), medium, subscriber: participant.feed });
  return { payload: {} };
}

module.exports = {
  requests: { login, logout, open, answer, trickle, close },
  commands: {
    room: (command) => {
      room(command.room).token = command.token;
    },
    destroy: (command) => {
      const r = rooms.get(command.room);
      if (!r) throw new Error(`no room ${command.room}`);
      rooms.delete(command.room);
      for (const participant of r.participants.values()) {
        participant.socket.data.participant = null;
        if (participant.socket.connected) participant.socket.emit('destroyed', { room: command.room });
      }
    },
    publishers: (command) => {
      const r = rooms.get(command.room);
      const feeds = [];
      if (r) for (const p of r.participants.values()) for (const medium of p.publications) feeds.push({ feed: p.feed, medium });
      h.out({ event: 'publishers', room: command.room, feeds });
    },
  },
  reset: () => {
    rooms = new Map();
    nextFeed = 1;
  },
};
