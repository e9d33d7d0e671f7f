'use strict';
// A plain WebSocket server that echoes every frame and obeys the test's commands.
//
// Options:
//   --protocols=zx,other   subprotocols the server accepts (it picks the first one the client offers)
//   --select=name          answer with this subprotocol whatever the client offered
//   --reject-path=/p       refuse the upgrade on this path with HTTP 403
//   --tls-cert=pem --tls-key=pem   serve HTTPS
//
// Lines: {"event":"connection","protocol","path","servername"}, {"event":"message","text"|"binary"},
// {"event":"ping"} (answered with a pong unless stalled), {"event":"close","code","reason"}.
//
// Commands:
//   {"cmd":"close","code":N,"reason":"..."}   close handshake from the server
//   {"cmd":"terminate"}                        cut the TCP connection
//   {"cmd":"send","text":"..."} / {"cmd":"send","binary":{"$binary":b64}}
//   {"cmd":"ping"}                             ping the client (also while stalled)
//   {"cmd":"pong","data":"..."}                a pong nobody asked for (a heartbeat), carrying `data`
//   {"cmd":"stall"}                            stop reading (also a throttled connection): a ping or a
//                                              close from the client stays unanswered
//   {"cmd":"throttle","bytesPerSecond":N}      read at most N bytes a second, in small steady steps,
//                                              and echo nothing: a peer that takes a large upload
//                                              slowly and says nothing meanwhile (pings are answered
//                                              once read)
//   {"cmd":"resume"}                           read freely and echo again

const { WebSocketServer } = require('ws');
const h = require('./lib/harness');

const accepted = h.list('protocols', []);
const forced = h.options.select;
const rejectPath = h.options['reject-path'];

const httpServer = h.createServer();
const wss = new WebSocketServer({
  server: httpServer,
  maxPayload: 64 * 1024 * 1024,
  handleProtocols: (offered) => {
    if (typeof forced === 'string') return forced;
    for (const protocol of offered) if (accepted.includes(protocol)) return protocol;
    return false;
  },
  verifyClient: (info, done) => {
    if (rejectPath && info.req.url.split('?')[0] === rejectPath) done(false, 403, 'Forbidden');
    else done(true);
  },
});

const clients = new Set();
let echoing = true;
const throttles = new Map();  // connection -> interval timer of its throttled reading

// Reads from a paused socket by hand. Each read hands the WebSocket receiver less than its buffer
// limit, so its back-pressure never resumes the socket behind the throttle's back; what is not read
// stays in the kernel, whose window then holds the client back.
function throttle(ws, bytesPerSecond) {
  unthrottle(ws);
  const socket = ws._socket;
  socket.pause();
  const step = 8 * 1024;
  let budget = 0;
  let last = Date.now();
  throttles.set(ws, setInterval(() => {
    const now = Date.now();
    budget = Math.min(budget + (bytesPerSecond * (now - last)) / 1000, bytesPerSecond / 10);
    last = now;
    while (budget >= 1) {
      if (socket.readableLength === 0) {
        socket.read(0);  // asks the kernel for more
        break;
      }
      const chunk = socket.read(Math.min(step, Math.floor(budget), socket.readableLength));
      if (chunk === null) break;
      budget -= chunk.length;
    }
  }, 5));
}

function unthrottle(ws) {
  clearInterval(throttles.get(ws));
  throttles.delete(ws);
}

wss.on('connection', (ws, req) => {
  clients.add(ws);
  h.out({ event: 'connection', protocol: ws.protocol, path: req.url,
          servername: req.socket.servername === undefined ? null : req.socket.servername });
  ws.on('message', (data, isBinary) => {
    if (isBinary) h.out({ event: 'message', binary: h.toWire(data) });
    else h.out({ event: 'message', text: data.toString('utf8') });
    if (echoing) ws.send(data, { binary: isBinary });
  });
  ws.on('ping', () => h.out({ event: 'ping' }));
  ws.on('close', (code, reason) => {
    clients.delete(ws);
    unthrottle(ws);
    h.out({ event: 'close', code, reason: reason.toString('utf8') });
  });
  ws.on('error', (error) => h.out({ event: 'socketError', message: error.message }));
});

h.onCommand('close', (command) => {
  for (const ws of clients) ws.close(command.code, command.reason || '');
});
h.onCommand('terminate', () => {
  for (const ws of clients) ws.terminate();
});
h.onCommand('send', (command) => {
  for (const ws of clients) {
    if (command.binary !== undefined) ws.send(h.fromWire(command.binary), { binary: true });
    else ws.send(String(command.text));
  }
});
h.onCommand('ping', () => {
  for (const ws of clients) ws.ping();
});
h.onCommand('pong', (command) => {
  for (const ws of clients) ws.pong(String(command.data === undefined ? '' : command.data));
});
h.onCommand('stall', () => {
  for (const ws of clients) {
    unthrottle(ws);
    ws._socket.pause();
  }
});
h.onCommand('throttle', (command) => {
  const rate = Number(command.bytesPerSecond);
  if (!(rate > 0)) throw new Error('bytesPerSecond must be a positive number');
  echoing = false;
  for (const ws of clients) throttle(ws, rate);
});
h.onCommand('resume', () => {
  echoing = true;
  for (const ws of clients) {
    unthrottle(ws);
    ws._socket.resume();
  }
});

h.listen(httpServer);
