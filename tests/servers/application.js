'use strict';
// The application server: Socket.IO v4 on the namespace "/kapi", requests and replies on "msgrest",
// the connection handshake on "control".
//
// Options:
//   --path=/socket.io              endpoint path
//   --routes=dir                   folder of route modules (default: application/ beside this file)
//   --ping-interval=ms --ping-timeout=ms
//   --tls-cert=pem --tls-key=pem   serve HTTPS
//
// Requests ({"id", "method", "pathname", "headers", "body", "version"} on "msgrest") are answered
// by the route modules: every .js file of the routes folder that exports `routes`, a list of
// {method, path, handler}. `path` is "/name/:param" (":param" matches one segment) or a RegExp;
// `handler(request, context)` returns (or resolves to) {status, body} or a whole reply message
// {message}, or null to leave the request unmatched. A module may also export `commands`
// ({name: handler(command, context)}) to add test commands, and `reset()` for its own state.
// The context offers {state (a Map shared by all modules), out, push(message), params, query}.
//
// Connection ids: the "connect" answer gives each connection a "kapiId"; a later connection that
// presents it with "resume" takes its place, so server events meant for the first connection go
// to the resuming one (a connection that never presents the id again gets none of them:
// {"event":"pushLost","kapiId"}).
//
// Printed lines: {"event":"connection"|"disconnect",...}, {"event":"control","action",...} and
// {"event":"request","id","method","pathname","path","body","version","keys","headerKeys"} ("keys":
// the request's own member names, sorted). Header values never leave the server: only their
// names are printed.
//
// Commands (stdin, one JSON object a line):
//   ("id" in a command is the harness's own acknowledgement id.)
//   {"cmd":"unmatched","mode":"notFound"|"hold"}   what happens to a request no route answers
//                                                  (notFound, the default: status 404)
//   {"cmd":"script","match":{"id"?,"method"?,"path"?},"action":"reply"|"hold"|"holdForRoute"|"delay",
//    "status"?,"body"?,"message"?,"ms"?,"times"?}  the next matching requests (times, default 1)
//                                                  are handled this way before the routes
//                                                  ("holdForRoute": printed as {"event":"held","id",
//                                                  "method","path"}, kept for "release")
//   {"cmd":"respond","requestId":N,"status"?,"body"?,"message"?}  answers a held request now (or sends
//                                                  the message to every client when none is held)
//   {"cmd":"release","requestId":N}                the routes answer a request held for them now
//                                                  (acknowledged once the answer is sent)
//   {"cmd":"push","message":{...}}                 a server event: "msgrest" with "id": -1
//   {"cmd":"emit","event":"e","args":[...]}        any event with any items on every client
//   {"cmd":"control","mode":"answer"|"silent"|"reply","items":[...],"times"?}
//                                                  how "control" is answered from now on
//                                                  ("reply": exactly these items)
//   {"cmd":"drop","mode":"terminate"|"close"}      ends every connection (cut TCP, or close the
//                                                  Engine.IO session)
//   {"cmd":"refuseConnections","on":true|false}    refuse (cut) new connections while on
//   {"cmd":"raw","frames":["text" | {"$binary":b64}]}  raw WebSocket frames to every client

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { Server } = require('socket.io');
const h = require('./lib/harness');

const namespaceName = '/kapi';
const routesDirectory = h.options.routes || path.join(__dirname, 'application');

const httpServer = h.createServer();
const io = new Server(httpServer, {
  path: h.options.path || '/socket.io',
  transports: ['websocket'],
  pingInterval: h.number('ping-interval', 25000),
  pingTimeout: h.number('ping-timeout', 20000),
  serveClient: false,
});

// --- Routes

function compilePath(pattern) {
  if (pattern instanceof RegExp) return { regex: pattern, names: null };
  const names = [];
  const source = pattern.split('/').map((segment) => {
    if (segment.startsWith(':')) {
      names.push(segment.slice(1));
      return '([^/]+)';
    }
    return segment.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }).join('/');
  return { regex: new RegExp(`^${source}$`), names };
}

const routes = [];
const modules = [];
const state = new Map();

function loadRoutes() {
  if (!fs.existsSync(routesDirectory)) return;
  for (const file of fs.readdirSync(routesDirectory).filter((name) => name.endsWith('.js')).sort()) {
    const module = require(path.join(routesDirectory, file));
    modules.push(module);
    for (const route of module.routes || []) {
      routes.push({ ...route, method: String(route.method || '').toLowerCase(), compiled: compilePath(route.path), file });
    }
    for (const [name, handler] of Object.entries(module.commands || {})) {
      h.onCommand(name, (command) => handler(command, context()));
    }
  }
}

function splitPathname(pathname) {
  const text = typeof pathname === 'string' ? pathname : '';
  const mark = text.indexOf('?');
  const pathPart = mark < 0 ? text : text.slice(0, mark);
  const query = {};
  if (mark >= 0) {
    for (const [key, value] of new URLSearchParams(text.slice(mark + 1))) query[key] = value;
  }
  return { path: pathPart, query };
}

const kapiSockets = new Map();  // kapiId -> the connection that holds it now

// The connection that now stands for `socket`: the one that last presented its kapiId.
function currentSocket(socket) {
  const kapiId = socket.data.kapiId;
  return kapiId && kapiSockets.has(kapiId) ? kapiSockets.get(kapiId) : socket;
}

function context(socket, extra = {}) {
  return {
    state,
    out: h.out,
    push: (message) => {
      const event = { ...message, id: -1 };
      if (!socket) {
        io.of(namespaceName).emit('msgrest', event);
        return;
      }
      const target = currentSocket(socket);
      if (target.connected) target.emit('msgrest', event);
      else h.out({ event: 'pushLost', kapiId: socket.data.kapiId || null });
    },
    ...extra,
  };
}

function findRoute(request) {
  const { path: pathPart, query } = splitPathname(request.pathname);
  const method = String(request.method || '').toLowerCase();
  const found = [];
  for (const route of routes) {
    if (route.method && route.method !== method) continue;
    const match = route.compiled.regex.exec(pathPart);
    if (!match) continue;
    const params = {};
    if (route.compiled.names) {
      route.compiled.names.forEach((name, index) => { params[name] = decodeURIComponent(match[index + 1]); });
    } else {
      Object.assign(params, match.groups || {});
    }
    found.push({ route, params, query });
  }
  return found;
}

// --- Test-driven behaviour

let unmatchedMode = 'notFound';
let scripts = [];
let controlMode = { mode: 'answer', items: [], times: Infinity };
let refuseConnections = false;
const held = new Map();  // request id -> socket
const heldForRoute = new Map();  // request id -> {socket, request}

function scriptMatches(match, request) {
  if (!match) return true;
  if (match.id !== undefined && match.id !== request.id) return false;
  if (match.method !== undefined && String(match.method).toLowerCase() !== String(request.method).toLowerCase()) return false;
  if (match.path !== undefined && match.path !== splitPathname(request.pathname).path) return false;
  return true;
}

function takeScript(request) {
  const index = scripts.findIndex((script) => scriptMatches(script.match, request));
  if (index < 0) return null;
  const script = scripts[index];
  script.times -= 1;
  if (script.times <= 0) scripts.splice(index, 1);
  return script;
}

function replyMessage(id, answer) {
  if (answer.message !== undefined) return h.fromWire(answer.message);
  const message = { id };
  if (answer.status !== undefined) message.status = answer.status;
  message.body = answer.body === undefined ? {} : h.fromWire(answer.body);
  return message;
}

async function answerRequest(socket, request) {
  const script = takeScript(request);
  if (script) {
    if (script.action === 'hold') {
      held.set(request.id, socket);
      return;
    }
    if (script.action === 'holdForRoute') {
      heldForRoute.set(request.id, { socket, request });
      h.out({ event: 'held', id: request.id, method: request.method, path: splitPathname(request.pathname).path });
      return;
    }
    const send = () => socket.emit('msgrest', replyMessage(request.id, script));
    if (script.action === 'delay') setTimeout(send, script.ms || 0);
    else send();
    return;
  }
  await answerByRoutes(socket, request);
}

async function answerByRoutes(socket, request) {
  for (const { route, params, query } of findRoute(request)) {
    const answer = await route.handler(request, context(socket, { params, query }));
    if (answer === null || answer === undefined) continue;
    socket.emit('msgrest', replyMessage(request.id, answer));
    return;
  }
  if (unmatchedMode === 'hold') {
    held.set(request.id, socket);
    return;
  }
  socket.emit('msgrest', { id: request.id, status: 404, body: { message: 'No route' } });
}

function controlAnswer(socket, action) {
  if (action.action === 'connect') {
    const kapiId = crypto.randomUUID();
    state.set(`kapi:${kapiId}`, true);
    socket.data.kapiId = kapiId;
    kapiSockets.set(kapiId, socket);
    return { action: 'connect', kapiId };
  }
  if (action.action === 'resume') {
    const kapiId = String(action.kapiId || '');
    if (kapiSockets.has(kapiId)) {
      socket.data.kapiId = kapiId;
      kapiSockets.set(kapiId, socket);
    }
    return { action: 'resume', kapiId };
  }
  return { action: String(action.action || '') };
}

const engineSockets = new Set();

io.engine.on('connection', (conn) => {
  if (refuseConnections) {
    h.out({ event: 'refusedConnection', engineId: conn.id });
    conn.transport.socket._socket.destroy();
    return;
  }
  engineSockets.add(conn);
  conn.on('close', (reason) => {
    engineSockets.delete(conn);
    h.out({ event: 'engineClose', engineId: conn.id, reason });
  });
});

const kapi = io.of(namespaceName);
kapi.on('connection', (socket) => {
  h.out({ event: 'connection', sid: socket.id, engineId: socket.conn.id });

  socket.on('control', (...items) => {
    let action = null;
    try {
      action = typeof items[0] === 'string' ? JSON.parse(items[0]) : null;
    } catch (error) {
      action = null;
    }
    h.out({ event: 'control', sid: socket.id, action: action && action.action, kapiId: action && action.kapiId,
            raw: action === null ? h.toWire(items) : undefined });
    if (controlMode.times <= 0) controlMode = { mode: 'answer', items: [], times: Infinity };
    const mode = controlMode;
    mode.times -= 1;
    if (mode.mode === 'silent') return;
    if (mode.mode === 'reply') {
      socket.emit('control', ...h.fromWire(mode.items));
      return;
    }
    if (action === null || typeof action !== 'object') return;
    socket.emit('control', JSON.stringify(controlAnswer(socket, action)));
  });

  socket.on('msgrest', (...items) => {
    const request = items[0];
    if (request === null || typeof request !== 'object' || Array.isArray(request)) {
      h.out({ event: 'malformedRequest', sid: socket.id, items: h.toWire(items) });
      return;
    }
    const { path: pathPart } = splitPathname(request.pathname);
    h.out({ event: 'request', sid: socket.id, id: request.id, method: request.method, pathname: request.pathname,
            path: pathPart, body: request.body, version: request.version, keys: Object.keys(request).sort(),
            headerKeys: Object.keys(request.headers || {}).sort() });
    // Answered one after the other, so replies keep the order of their requests.
    socket.data.queue = (socket.data.queue || Promise.resolve()).then(() => answerRequest(socket, request)).catch((error) => {
      h.out({ event: 'error', message: `route failed: ${error && error.stack}` });
      socket.emit('msgrest', { id: request.id, status: 500, body: { message: 'Route failed' } });
    });
  });

  socket.on('disconnect', (reason) => h.out({ event: 'disconnect', sid: socket.id, reason }));
});

// --- Commands

h.onCommand('unmatched', (command) => {
  unmatchedMode = command.mode === 'hold' ? 'hold' : 'notFound';
});

h.onCommand('script', (command) => {
  scripts.push({ match: command.match || null, action: command.action || 'reply', status: command.status,
                 body: command.body, message: command.message, ms: command.ms, times: command.times || 1 });
});

h.onCommand('respond', (command) => {
  const message = replyMessage(command.requestId, command);
  const socket = held.get(command.requestId);
  held.delete(command.requestId);
  if (socket && socket.connected) socket.emit('msgrest', message);
  else kapi.emit('msgrest', message);
});

h.onCommand('release', async (command) => {
  const entry = heldForRoute.get(command.requestId);
  if (!entry) throw new Error(`no request ${command.requestId} held for the routes`);
  heldForRoute.delete(command.requestId);
  await answerByRoutes(entry.socket, entry.request);
});

h.onCommand('push', (command) => {
  kapi.emit('msgrest', { ...h.fromWire(command.message || {}), id: -1 });
});

h.onCommand('emit', (command) => {
  kapi.emit(command.event, ...h.fromWire(command.args || []));
});

h.onCommand('control', (command) => {
  controlMode = { mode: command.mode || 'answer', items: command.items || [],
                  times: command.times === undefined ? Infinity : command.times };
});

h.onCommand('drop', (command) => {
  for (const conn of [...engineSockets]) {
    if (command.mode === 'close') conn.close(true);
    else conn.transport.socket._socket.destroy();
  }
});

h.onCommand('refuseConnections', (command) => {
  refuseConnections = command.on !== false;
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
  unmatchedMode = 'notFound';
  scripts = [];
  controlMode = { mode: 'answer', items: [], times: Infinity };
  refuseConnections = false;
  held.clear();
  heldForRoute.clear();
  state.clear();
  kapiSockets.clear();
  for (const module of modules) if (typeof module.reset === 'function') module.reset();
});

loadRoutes();
h.listen(httpServer, { routes: routes.map((route) => `${route.method || '*'} ${route.path}`) });
