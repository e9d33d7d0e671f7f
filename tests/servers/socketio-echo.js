'use strict';
// A Socket.IO v4 server that echoes, reports what it receives and obeys the test's commands.
//
// Options:
//   --path=/socket.io            endpoint path
//   --namespaces=/,/kapi         namespaces served (others are refused by the server itself)
//   --auth-token=T               a namespace CONNECT must carry {"token": T}
//   --ping-interval=ms --ping-timeout=ms --connect-timeout=ms
//   --max-payload=bytes          the frame limit (default: socket.io's own, 1 MB)
//   --tls-cert=pem --tls-key=pem serve HTTPS
//   --quiet                      no line per event or heartbeat (for benchmarks: the server then
//                                spends nothing on reporting, and nobody has to read it)
//
// Every event is printed as {"event":"received",...}; the event "echo" is sent back with the same
// items (see the "reply" command). Binary items print as {"$binary": base64} (large ones by length
// and digest).
//
// Commands (stdin, one JSON object a line):
//   {"cmd":"emit","nsp":"/","event":"e","args":[...]}     send to every socket of the namespace
//   {"cmd":"drop","mode":"terminate"|"close"}            end every connection: cut the TCP
//                                                        connection, or close the Engine.IO session
//   {"cmd":"disconnect","nsp":"/"}                       server-side namespace disconnect
//   {"cmd":"raw","frames":["text" | {"$binary":b64}]}    write raw WebSocket frames to every client
//   {"cmd":"freeze"}                                     stop pinging (and stop expecting pongs)
//   {"cmd":"reply","mode":"echo"|"refuse"|"delay","ms":N} how "echo" is answered from now on

const { Server } = require('socket.io');
const h = require('./lib/harness');

const namespaces = h.list('namespaces', ['/']);
const authToken = h.options['auth-token'];

const httpServer = h.createServer();
const io = new Server(httpServer, {
  path: h.options.path || '/socket.io',
  transports: ['websocket'],
  pingInterval: h.number('ping-interval', 25000),
  pingTimeout: h.number('ping-timeout', 20000),
  maxHttpBufferSize: h.number('max-payload', 1e6),
  connectTimeout: h.number('connect-timeout', 45000),
  serveClient: false,
});

const quiet = h.options.quiet === true;
let replyMode = { mode: 'echo', ms: 0 };
const engineSockets = new Set();

io.engine.on('connection', (conn) => {
  engineSockets.add(conn);
  h.out({ event: 'engineConnection', engineId: conn.id, query: conn.request._query });
  if (!quiet) conn.on('heartbeat', () => h.out({ event: 'heartbeat', engineId: conn.id }));
  conn.on('close', (reason) => {
    engineSockets.delete(conn);
    h.out({ event: 'engineClose', engineId: conn.id, reason });
  });
});

for (const name of namespaces) {
  const nsp = io.of(name);
  if (authToken !== undefined) {
    nsp.use((socket, next) => {
      const auth = socket.handshake.auth || {};
      if (auth.token === authToken) return next();
      const error = new Error('not authorized');
      error.data = { hint: 'send auth.token' };
      h.out({ event: 'refused', nsp: name, engineId: socket.conn.id });
      next(error);
    });
  }
  nsp.on('connection', (socket) => {
    // The auth payload is reported by its keys only: tests check what arrived, not secrets.
    h.out({ event: 'connection', nsp: name, sid: socket.id, engineId: socket.conn.id,
            authKeys: Object.keys(socket.handshake.auth || {}).sort() });
    socket.onAny((event, ...args) => {
      if (!quiet) h.out({ event: 'received', nsp: name, sid: socket.id, name: event, args: h.toWire(args) });
      if (event !== 'echo') return;
      if (replyMode.mode === 'refuse') return;
      if (replyMode.mode === 'delay') setTimeout(() => socket.emit('echo', ...args), replyMode.ms);
      else socket.emit('echo', ...args);
    });
    socket.on('disconnect', (reason) => h.out({ event: 'disconnect', nsp: name, sid: socket.id, reason }));
  });
}

h.onCommand('emit', (command) => {
  io.of(command.nsp || '/').emit(command.event, ...h.fromWire(command.args || []));
});

h.onCommand('drop', (command) => {
  for (const conn of [...engineSockets]) {
    if (command.mode === 'close') conn.close(true);
    else conn.transport.socket._socket.destroy();
  }
});

h.onCommand('disconnect', (command) => {
  io.of(command.nsp || '/').disconnectSockets(true === command.close);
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

h.onCommand('freeze', () => {
  for (const conn of engineSockets) {
    const send = conn.sendPacket.bind(conn);
    conn.sendPacket = (type, ...rest) => { if (type !== 'ping') send(type, ...rest); };
    conn.resetPingTimeout = () => {};
    clearTimeout(conn.pingTimeoutTimer);
  }
});

h.onCommand('reply', (command) => {
  replyMode = { mode: command.mode || 'echo', ms: command.ms || 0 };
});

h.listen(httpServer);
