'use strict';
// Rooms kept in memory: "getRooms", "createRoom", "update" and "leaveRoom", each for a logged-in
// user (401 otherwise). A room is answered as {"room", "owner", "record", "server": {"https"},
// "ice": [...], "token", "participants"}; an unknown room is 404. A change made by one
// participant reaches the others as {"request":"room-update","requestID":uuid,"payload":room}.
//
// Commands:
//   {"cmd":"destroyRoom","room":id}   {"request":"room-destroyed",...,"payload":room} to every
//                                      participant, then the room is gone
//   {"cmd":"setMediaServer","url":u}  rooms created from now on name u as their media server
//                                      (the one a test started); reset goes back to the default
//   {"cmd":"listRooms"}               prints {"event":"rooms","rooms":[{"room","participants"}]}

const crypto = require('crypto');
const sessions = require('./sessions');
const h = require('../lib/harness');

const defaultMediaServer = 'https://127.0.0.1:8443/media';
let mediaServer = defaultMediaServer;
// The standard form ("urls" as a list) next to the single-"url" form.
const iceServers = [
  { urls: ['stun:127.0.0.1:3478', 'stun:127.0.0.1:3479'] },
  { url: 'turn:127.0.0.1:3478?transport=udp', username: 'turn-user', credential: 'turn-credential' },
];

// id -> room record
const rooms = new Map();

function notify(room, action, except) {
  for (const participant of room.participants) {
    if (participant === except) continue;
    sessions.sendToUser(participant, { request: action, requestID: crypto.randomUUID(), payload: room });
  }
}

function withUser(handler) {
  return (message, context) => {
    const username = sessions.userOfClient(context.client);
    if (username === null) return { error: 401 };
    return handler(message, context, username);
  };
}

function roomOf(message) {
  const payload = message.payload || {};
  return typeof payload.room === 'string' ? rooms.get(payload.room) : undefined;
}

module.exports.rooms = rooms;
module.exports.notify = notify;

module.exports.handlers = {
  getRooms: withUser((message, context, username) => ({
    payload: [...rooms.values()].filter((room) => room.participants.includes(username)),
  })),
  createRoom: withUser((message, context, username) => {
    const payload = message.payload || {};
    const room = {
      room: crypto.randomUUID(),
      owner: username,
      record: payload.record === true,
      server: { https: mediaServer },
      ice: iceServers,
      token: crypto.randomBytes(16).toString('hex'),
      participants: [username],
    };
    h.secret('room token', room.token);
    for (const server of iceServers) h.secret('ICE server credential', server.credential);
    rooms.set(room.room, room);
    return { payload: room };
  }),
  update: withUser((message, context, username) => {
    const room = roomOf(message);
    if (!room) return { error: 404 };
    const payload = message.payload;
    const change = payload.participants || {};
    for (const name of Array.isArray(change.add) ? change.add : []) {
      if (!room.participants.includes(name)) room.participants.push(name);
    }
    const removed = Array.isArray(change.remove) ? change.remove : [];
    room.participants = room.participants.filter((name) => !removed.includes(name));
    if (typeof payload.record === 'boolean') room.record = payload.record;
    notify(room, 'room-update', username);
    return { payload: room };
  }),
  leaveRoom: withUser((message, context, username) => {
    const room = roomOf(message);
    if (!room) return { error: 404 };
    room.participants = room.participants.filter((name) => name !== username);
    if (room.participants.length === 0) rooms.delete(room.room);
    else notify(room, 'room-update', username);
    return { payload: {} };
  }),
};

module.exports.commands = {
  destroyRoom: (command) => {
    const room = rooms.get(command.room);
    if (!room) throw new Error(`no room ${command.room}`);
    rooms.delete(room.room);
    notify(room, 'room-destroyed', null);
  },
  listRooms: () => {
    h.out({ event: 'rooms', rooms: [...rooms.values()].map((room) => ({ room: room.room, participants: room.participants })) });
  },
  setMediaServer: (command) => {
    if (typeof command.url !== 'string' || !command.url.startsWith('https://')) throw new Error('an https url is needed');
    mediaServer = command.url;
  },
};

module.exports.reset = () => {
  rooms.clear();
  mediaServer = defaultMediaServer;
};
