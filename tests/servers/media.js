'use strict';
// The media server: Socket.IO v4 on the default namespace. Requests {"request", "id", "payload"}
// arrive on "message"; replies {"response", "id", "payload"} go back on "message" (or, by command,
// on an event named after the request id); the server pushes "feed", "webrtc" and "destroyed".
//
// Options:
//   --path=/socket.io              endpoint path
//   --handlers=dir                 folder of request modules (default: media/ beside this file)
//   --ping-interval=ms --ping-timeout=ms
//   --tls-cert=pem --tls-key=pem   serve HTTPS
//   --rooms                        in-memory media rooms answer login, logout, open, answer,
//                                  trickle and close (media/rooms.js); without it they are unmatched
//   --feeds-by-username            with --rooms: a participant's feed id is its login user name
//                                  (default: a fresh number per login)
//
// Requests are answered by the request modules: every .js file of the handlers folder that
// exports `requests`, a map from request name to handler(request, context) returning (or
// resolving to) {payload} (an error reply carries {"code"} in its payload), a whole message
// {message}, or null to leave the request unmatched. A module may also export `commands`
// ({name: handler(command, context)}) and `reset()`. The context offers {state (a Map shared by
// all modules), out, push(event, message), socket}.
//
// Printed lines: {"event":"connection"|"disconnect",...}, {"event":"request","id","request",
// "payload"} with secret payload members masked, {"event":"received","name","args"} for any other
// event.
//
// Commands (stdin, one JSON object a line):
//   ("id" in a command is the harness's own acknowledgement id.)
//   {"cmd":"unmatched","mode":"echo"|"hold"}       a request no module answers: replied with its own
//                                                  payload (echo, the default) or held
//   {"cmd":"replyOn","event":"message"|"id"|"feed"|...}  where replies go from now on ("id": the
//                                                  event named after the request id)
//   {"cmd":"script","match":{"id"?,"request"?},"action":"reply"|"hold"|"delay","payload"?,
//    "message"?,"on"?,"ms"?,"times"?}              the next matching requests are handled this way
//   {"cmd":"respond","requestId":"...","payload"?,"message"?,"on"?}  answers a held request now
//   {"cmd":"push","event":"feed"|"webrtc"|"destroyed"|"message"|...,"args":[...]}
//                                                  an event with exactly these items on every client
//   {"cmd":"drop","mode":"terminate"|"close"}      ends every connection
//   {"cmd":"raw","frames":["text" | {"$binary":b64}]}  raw WebSocket frames to every client

const fs = require('fs');
const path = require('path');
const { Server } = require('socket.io');
const h = require('./lib/harness');

const handlersDirectory = h.options.handlers || path.join(__dirname, 'media');

const httpServer = h.createServer();
const io = new Server(httpServer, {
  path: h.options.path || '/socket.io',
  transports: ['websocket'],
  pingInterval: h.number('ping-interval', 25000),
  pingTimeout: h.number('ping-timeout', 20000),
  serveClient: false,
});

const handlers = new Map();
const modules = [];
const state = new Map();

function context(socket) {
  return {
    state,
    out: h.out,
    socket,
    push: (event, message) => {
      if (socket) socket.emit(event, message);
      else io.emit(event, message);
    },
  };
}

function loadHandlers() {
  if (!fs.existsSync(handlersDirectory)) return;
  for (const file of fs.readdirSync(handlersDirectory).filter((name) => name.endsWith('.js')).sort()) {
    const module = require(path.join(handlersDirectory, file));
    modules.push(module);
    for (const [name, handler] of Object.entries(module.requests || {})) handlers.set(name, handler);
    for (const [name, handler] of Object.entries(module.commands || {})) {
      h.onCommand(name, (command) => handler(command, context(null)));
    }
  }
}

const secretKey = /token|password|secret|credential|bearer|authorization/i;

function masked(value) {
  if (Array.isArray(value)) return value.map(masked);
  if (value !== null && typeof value === 'object') {
    const result = {};
    for (const [key, member] of Object.entries(value)) result[key] = secretKey.test(key) ? '<redacted>' : masked(member);
    return result;
  }
  return value;
}

// --- Test-driven behaviour

let unmatchedMode = 'echo';
let replyOn = 'message';
let scripts = [];
const held = new Map();  // request id -> {socket, request}

function takeScript(request) {
  const index = scripts.findIndex(({ match }) => !match
    || ((match.id === undefined || match.id === request.id) && (match.request === undefined || match.request === request.request)));
  if (index < 0) return null;
  const script = scripts[index];
  script.times -= 1;
  if (script.times <= 0) scripts.splice(index, 1);
  return script;
}

function replyMessage(request, answer) {
  if (answer.message !== undefined) return h.fromWire(answer.message);
  const message = { response: request.request, id: request.id };
  if (answer.payload !== undefined) message.payload = h.fromWire(answer.payload);
  return message;
}

function replyEvent(request, on) {
  const target = on || replyOn;
  return target === 'id' ? String(request.id) : target;
}

async function answerRequest(socket, request) {
  const script = takeScript(request);
  if (script) {
    if (script.action === 'hold') {
      held.set(request.id, { socket, request });
      return;
    }
    const send = () => socket.emit(replyEvent(request, script.on), replyMessage(request, script));
    if (script.action === 'delay') setTimeout(send, script.ms || 0);
    else send();
    return;
  }
  const handler = handlers.get(request.request);
  if (handler) {
    const answer = await handler(request, context(socket));
    if (answer !== null && answer !== undefined) {
      socket.emit(replyEvent(request, answer.on), replyMessage(request, answer));
      return;
    }
  }
  if (unmatchedMode === 'hold') {
    held.set(request.id, { socket, request });
    return;
  }
  socket.emit(replyEvent(request), replyMessage(request, { payload: request.payload === undefined ? {} : request.payload }));
}

const engineSockets = new Set();

io.engine.on('connection', (conn) => {
  engineSockets.add(conn);
  conn.on('close', (reason) => {
    engineSockets.delete(conn);
    h.out({ event: 'engineClose', engineId: conn.id, reason });
  });
});

io.on('connection', (socket) => {
  h.out({ event: 'connection', sid: socket.id, engineId: socket.conn.id });
  socket.onAny((event, ...items) => {
    const request = items[0];
    if (event !== 'message' || request === null || typeof request !== 'object' || Array.isArray(request)) {
      h.out({ event: 'received', sid: socket.id, name: event, args: h.toWire(masked(items)) });
      return;
    }
    h.out({ event: 'request', sid: socket.id, id: request.id, request: request.request, payload: masked(request.payload) });
    socket.data.queue = (socket.data.queue || Promise.resolve()).then(() => answerRequest(socket, request)).catch((error) => {
      h.out({ event: 'error', message: `handler failed: ${error && error.stack}` });
    });
  });
  socket.on('disconnect', (reason) => h.out({ event: 'disconnect', sid: socket.id, reason }));
});

// --- Commands

h.onCommand('unmatched', (command) => {
  unmatchedMode = command.mode === 'hold' ? 'hold' : 'echo';
});

h.onCommand('replyOn', (command) => {
  replyOn = command.event || 'message';
});

h.onCommand('script', (command) => {
  scripts.push({ match: command.match || null, action: command.action || 'reply', payload: command.payload,
                 message: command.message, on: command.on, ms: command.ms, times: command.times || 1 });
});

h.onCommand('respond', (command) => {
  const entry = held.get(command.requestId);
  held.delete(command.requestId);
  const request = entry ? entry.request : { id: command.requestId };
  const message = replyMessage(request, command);
  const event = replyEvent(request, command.on);
  if (entry && entry.socket.connected) entry.socket.emit(event, message);
  else io.emit(event, message);
});

h.onCommand('push', (command) => {
  io.emit(command.event || 'message', ...h.fromWire(command.args || []));
});

h.onCommand('drop', (command) => {
  for (const conn of [...engineSockets]) {
    if (command.mode === 'close') conn.close(true);
    else conn.transport.socket._socket.destroy();
  }
});

h.onCommand('raw', (command) => {
  for (const conn of engineSockets) {
    const ws = conn.transport.socket;
    for (const frame of command.frames || []) {
      if (typeof frame === 'string') ws.send(frame);
      else ws.send(h.fromWire(frame), { binary: true });
    }
  }
});

h.onCommand('reset', () => {
  unmatchedMode = 'echo';
  replyOn = 'message';
  scripts = [];
  held.clear();
  state.clear();
  for (const module of modules) if (typeof module.reset === 'function') module.reset();
});

loadHandlers();
h.listen(httpServer, { requests: [...handlers.keys()] });
