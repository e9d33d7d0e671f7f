'use strict';
// The signalling server: a plain WebSocket server that requires the subprotocol "zx" and carries
// JSON text frames. Requests {"request": action, "requestID": id, ...} are answered with
// {"answer": action, "requestID": id, "payload": ...}, a failed one with a numeric "error" too.
//
// Options:
//   --handlers=dir                 folder of handler modules (default: signalling/ beside this file)
//   --ping-interval=ms             WebSocket pings to every client (default 20000; 0: none)
//   --tls-cert=pem --tls-key=pem   serve HTTPS
//
// Handler modules: every .js file of the handlers folder that exports `handlers`, a map
// {action: handler(message, context)}; a handler returns (or resolves to) {payload} or
// {error, payload?} for the answer, {message} for a whole answer message of its own, or null for
// no answer. A module may also export `commands` ({name: handler(command, context)}) to add test
// commands, `reset()` for its own state, and `onFrame(message, context)` for every JSON object a
// client writes that is no request (answers and cancels of server-initiated requests). The
// context offers {state (a Map shared by all modules), out, send(message) (to the requesting
// client), broadcast(message), client (an id)}.
// An action no module handles is answered with the error 501.
//
// Printed lines: {"event":"connection","protocol","path","client"}, {"event":"refusedUpgrade",
// "offered"}, {"event":"request","client","action","requestID","keys","message"} (the values of
// "token" and "credential" members replaced, at any depth), {"event":"frame","client","text"|
// "binary"} for a frame that is no request, {"event":"pong","client"}, {"event":"close","client",
// "code","reason"}; with --announce-secrets also {"event":"secret","kind","value"} for each login
// and session token, room token and ICE server credential.
//
// Commands (stdin, one JSON object a line):
//   {"cmd":"script","match":{"action"?,"requestID"?},"mode":"answer"|"hold"|"delay"|"error"|"malformed",
//    "payload"?,"error"?,"ms"?,"message"?,"times"?}  the next matching requests (times, default 1) are
//                                                 handled this way before the handler modules
//                                                 ("malformed": a frame that is no JSON instead)
//   {"cmd":"respond","requestID":id,"payload"?,"error"?,"message"?}  answers a held request now
//                                                 (or sends to every client when none is held)
//   {"cmd":"push","message":{...}}                 a message to every client
//   {"cmd":"raw","frames":["text" | {"$binary":b64}]}  raw frames to every client
//   {"cmd":"close","code":N,"reason":"..."}        close handshake from the server
//   {"cmd":"drop"}                                 cut every TCP connection
//   {"cmd":"stall","client"?:N}                    the path to every client (or to that one) goes
//                                                 silent without a close: the server stops reading
//                                                 the connection (so no pong answers a ping) and
//                                                 writes nothing more to it; later connections are
//                                                 served as usual
//   {"cmd":"refuseConnections","on":true|false}    refuse upgrades (HTTP 503) while on
//   {"cmd":"reset"}                                forget scripts, held requests and module state

const fs = require('fs');
const path = require('path');
const { WebSocketServer } = require('ws');
const h = require('./lib/harness');

const handlersDirectory = h.options.handlers || path.join(__dirname, 'signalling');
const pingInterval = h.number('ping-interval', 20000);

const secretKeys = new Set(['token', 'credential', 'password']);

function masked(value) {
  if (Array.isArray(value)) return value.map(masked);
  if (value !== null && typeof value === 'object') {
    const result = {};
    for (const [key, member] of Object.entries(value)) result[key] = secretKeys.has(key) ? '<redacted>' : masked(member);
    return result;
  }
  return value;
}

// --- Handler modules

const handlers = new Map();
const modules = [];
const state = new Map();

function loadHandlers() {
  if (!fs.existsSync(handlersDirectory)) return;
  for (const file of fs.readdirSync(handlersDirectory).filter((name) => name.endsWith('.js')).sort()) {
    const module = require(path.join(handlersDirectory, file));
    modules.push(module);
    for (const [action, handler] of Object.entries(module.handlers || {})) handlers.set(action, handler);
    for (const [name, handler] of Object.entries(module.commands || {})) {
      h.onCommand(name, (command) => handler(command, context(null)));
    }
  }
}

// --- Clients

const clients = new Map();  // client id -> ws
const stalled = new WeakSet();  // connections whose path has gone silent
let nextClient = 1;

function writable(ws) {
  return ws.readyState === ws.OPEN && !stalled.has(ws);
}

function send(ws, message) {
  if (writable(ws)) ws.send(JSON.stringify(message));
}

function broadcast(message) {
  for (const ws of clients.values()) send(ws, message);
}

function context(ws, client) {
  return {
    state,
    out: h.out,
    client,
    send: (message) => { if (ws) send(ws, message); },
    broadcast,
  };
}

// --- Test-driven behaviour

let scripts = [];
let refuseConnections = false;
const held = new Map();  // requestID -> ws

function scriptMatches(match, message) {
  if (!match) return true;
  if (match.action !== undefined && match.action !== message.request) return false;
  if (match.requestID !== undefined && match.requestID !== message.requestID) return false;
  return true;
}

function takeScript(message) {
  const index = scripts.findIndex((script) => scriptMatches(script.match, message));
  if (index < 0) return null;
  const script = scripts[index];
  script.times -= 1;
  if (script.times <= 0) scripts.splice(index, 1);
  return script;
}

function answerMessage(action, requestID, answer) {
  if (answer.message !== undefined) return h.fromWire(answer.message);
  const message = { answer: action, requestID };
  if (answer.payload !== undefined) message.payload = h.fromWire(answer.payload);
  if (answer.error !== undefined) message.error = answer.error;
  return message;
}

async function answerRequest(ws, client, message) {
  const action = message.request;
  const script = takeScript(message);
  if (script) {
    if (script.mode === 'hold') {
      held.set(message.requestID, { ws, action });
      return;
    }
    if (script.mode === 'malformed') {
      ws.send('this is not JSON');
      return;
    }
    const answer = script.mode === 'error'
      ? { error: script.error === undefined ? 500 : script.error, payload: script.payload }
      : { payload: script.payload === undefined ? {} : script.payload, message: script.message };
    const reply = () => send(ws, answerMessage(action, message.requestID, answer));
    if (script.mode === 'delay') setTimeout(reply, script.ms || 0);
    else reply();
    return;
  }
  const handler = handlers.get(action);
  if (!handler) {
    send(ws, { answer: action, requestID: message.requestID, error: 501, payload: { message: 'Unknown action' } });
    return;
  }
  const answer = await handler(message, context(ws, client));
  if (answer === null || answer === undefined) return;
  send(ws, answerMessage(action, message.requestID, answer));
}

// --- Server

const httpServer = h.createServer();
const wss = new WebSocketServer({
  server: httpServer,
  handleProtocols: (offered) => (offered.has('zx') ? 'zx' : false),
  verifyClient: (info, done) => {
    const header = info.req.headers['sec-websocket-protocol'] || '';
    const offered = header.split(',').map((item) => item.trim()).filter((item) => item.length > 0);
    if (!offered.includes('zx')) {
      h.out({ event: 'refusedUpgrade', offered });
      done(false, 400, 'Subprotocol zx required');
    } else if (refuseConnections) {
      h.out({ event: 'refusedUpgrade', offered, reason: 'refusing' });
      done(false, 503, 'Unavailable');
    } else {
      done(true);
    }
  },
});

wss.on('connection', (ws, req) => {
  const client = nextClient++;
  clients.set(client, ws);
  h.out({ event: 'connection', client, protocol: ws.protocol, path: req.url });
  let queue = Promise.resolve();

  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      h.out({ event: 'frame', client, binary: h.toWire(data) });
      return;
    }
    const text = data.toString('utf8');
    let message = null;
    try {
      message = JSON.parse(text);
    } catch (error) {
      message = null;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message) || typeof message.request !== 'string') {
      // Answers to server-initiated requests and anything else the client writes.
      h.out({ event: 'frame', client, text: message === null ? text : JSON.stringify(masked(message)) });
      if (message !== null && typeof message === 'object' && !Array.isArray(message)) {
        for (const module of modules) {
          if (typeof module.onFrame === 'function') module.onFrame(message, context(ws, client));
        }
      }
      return;
    }
    h.out({ event: 'request', client, action: message.request, requestID: message.requestID,
            keys: Object.keys(message).sort(), message: masked(message) });
    // Answered one after the other, so answers keep the order of their requests.
    queue = queue.then(() => answerRequest(ws, client, message)).catch((error) => {
      h.out({ event: 'error', message: `handler failed: ${error && error.stack}` });
      send(ws, { answer: message.request, requestID: message.requestID, error: 500 });
    });
  });
  ws.on('pong', () => h.out({ event: 'pong', client }));
  ws.on('close', (code, reason) => {
    clients.delete(client);
    h.out({ event: 'close', client, code, reason: reason.toString('utf8') });
  });
  ws.on('error', (error) => h.out({ event: 'socketError', client, message: error.message }));
});

if (pingInterval > 0) {
  const timer = setInterval(() => {
    for (const ws of clients.values()) if (writable(ws)) ws.ping();
  }, pingInterval);
  timer.unref();
}

// --- Commands

h.onCommand('script', (command) => {
  scripts.push({ match: command.match || null, mode: command.mode || 'answer', payload: command.payload,
                 error: command.error, ms: command.ms, message: command.message, times: command.times || 1 });
});

h.onCommand('respond', (command) => {
  const entry = held.get(command.requestID);
  held.delete(command.requestID);
  const message = answerMessage(entry ? entry.action : command.action, command.requestID, {
    payload: command.payload === undefined && command.error === undefined ? {} : command.payload,
    error: command.error,
    message: command.message,
  });
  if (entry && entry.ws.readyState === entry.ws.OPEN) send(entry.ws, message);
  else broadcast(message);
});

h.onCommand('push', (command) => {
  broadcast(h.fromWire(command.message || {}));
});

h.onCommand('raw', (command) => {
  for (const ws of clients.values()) {
    if (!writable(ws)) continue;
    for (const frame of command.frames || []) {
      if (typeof frame === 'string') ws.send(frame);
      else ws.send(h.fromWire(frame), { binary: true });
    }
  }
});

h.onCommand('close', (command) => {
  for (const ws of clients.values()) ws.close(command.code, command.reason || '');
});

h.onCommand('drop', () => {
  for (const ws of clients.values()) ws.terminate();
});

h.onCommand('stall', (command) => {
  for (const [client, ws] of clients) {
    if (command.client !== undefined && command.client !== client) continue;
    stalled.add(ws);
    ws._socket.pause();
  }
});

h.onCommand('refuseConnections', (command) => {
  refuseConnections = command.on !== false;
});

h.onCommand('reset', () => {
  scripts = [];
  refuseConnections = false;
  held.clear();
  state.clear();
  for (const module of modules) if (typeof module.reset === 'function') module.reset();
});

loadHandlers();
h.listen(httpServer, { actions: [...handlers.keys()].sort() });
