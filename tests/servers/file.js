'use strict';
// The file server: Socket.IO v4 on the default namespace, speaking the socket.io-file upload
// exchange with the "authentication"/"authenticated" handshake before it and the "file" event
// after it:
//   C "authentication" {map}            S "authenticated"
//   C "socket.io-file::reqSync"         S "socket.io-file::recvSync" settings (binary JSON by default)
//   C "socket.io-file::createFile" {id, name, size, chunkSize, sent, data}
//   S "socket.io-file::request::<id>"   C "socket.io-file::stream::<id>" <binary chunk>   (repeated)
//   S "socket.io-file::request::<id>"   C "socket.io-file::done::<id>"
//   S "socket.io-file::complete::<id>" {...}   S "file" {uploadId, file: {key, originalFileName, owner, size}}
//   C "socket.io-file::abort::<id>"     S "socket.io-file::abort::<id>" {name, size, wrote}
// Written by hand: the published server package sends its settings as a JSON object and knows
// neither the authentication handshake nor the "file" event.
//
// Options:
//   --chunk-size=N                 chunk size announced in the settings (default 10240)
//   --settings=binary|json|none|malformed   how "recvSync" carries the settings (default binary)
//   --bearer=T                     "authenticated" only when the map's "bearer" is T (default: any map)
//   --path=/socket.io              endpoint path
//   --max-payload=bytes            the frame limit (default: socket.io's own, 1 MB; an announcement
//                                  carries the whole file)
//   --tls-cert=pem --tls-key=pem   serve HTTPS
//
// Printed lines (values of the authentication map never leave the server, only its keys):
//   {"event":"connection","sid"}, {"event":"disconnect","sid","reason"},
//   {"event":"authentication","sid","keys","accepted"}, {"event":"reqSync","sid","items"},
//   {"event":"createFile","sid","id","name","size","chunkSize","sent","dataBytes","keys"},
//   {"event":"chunk","sid","id","bytes","binary"}, {"event":"done","sid","id","items"},
//   {"event":"complete","sid","id","wrote","sha256","pattern"} (pattern: the bytes count 0..255 over and over), {"event":"clientAbort","sid","id","items"},
//   {"event":"received","sid","name","args"} for any other event.
//
// Commands (stdin, one JSON object a line):
//   {"cmd":"pace","mode":"auto"|"manual"}          auto (default): a chunk request after the
//                                                  announcement and after every chunk; manual:
//                                                  only on the "request" command
//   (commands name an upload by "upload": "id" is the harness's own command id)
//   {"cmd":"request","upload":id}                  one chunk request for the upload
//   {"cmd":"complete","upload":id}                 the complete event now
//   {"cmd":"autoFile","on":bool}                   send "file" right after "complete" (default on)
//   {"cmd":"file","upload"?,"size"?,"key"?,"payload"?,"items"?}  a "file" event: for upload id (size:
//                                                  bytes received unless given), or exactly
//                                                  `payload` as the one item, or exactly `items`
//   {"cmd":"abort","upload":id} / {"cmd":"error","upload":id,"message"?}  the server ends an upload
//   {"cmd":"answerAborts","on":bool}               answer a client's abort (default on)
//   {"cmd":"disconnectByServer"}                   "socket.io-file::disconnectByServer"
//   {"cmd":"settings","mode"?,"chunkSize"?,"payload"?}  how later "reqSync" are answered
//   {"cmd":"emit","event":"e","args":[...]}        any event to every client
//   {"cmd":"drop","mode":"terminate"|"close"}      ends every connection
//   {"cmd":"disconnect"}                           server-side namespace disconnect

const crypto = require('crypto');
const { Server } = require('socket.io');
const h = require('./lib/harness');

const httpServer = h.createServer();
const io = new Server(httpServer, {
  path: h.options.path || '/socket.io',
  transports: ['websocket'],
  maxHttpBufferSize: h.number('max-payload', 1e6),
  serveClient: false,
});

const bearer = h.options.bearer;
let settings = {
  mode: h.options.settings || 'binary',
  chunkSize: h.number('chunk-size', 10240),
  payload: undefined,
};
let pace = 'auto';
let autoFile = true;
let answerAborts = true;

const uploads = new Map();  // upload id -> {socket, name, size, chunks: [Buffer], wrote}
const engineSockets = new Set();

io.engine.on('connection', (conn) => {
  engineSockets.add(conn);
  conn.on('close', () => engineSockets.delete(conn));
});

function settingsItems() {
  const body = settings.payload !== undefined ? settings.payload
    : { accepts: [], chunkSize: settings.chunkSize, transmissionDelay: 0 };
  switch (settings.mode) {
    case 'json': return [body];
    case 'none': return [];
    case 'malformed': return [Buffer.from('{"chunkSize": "many"', 'utf8')];
    default: return [Buffer.from(JSON.stringify(body), 'utf8')];
  }
}

function requestChunk(id) {
  const upload = uploads.get(id);
  if (upload && upload.socket.connected) upload.socket.emit(`socket.io-file::request::${id}`);
}

function fileEvent(id, size, key) {
  const upload = uploads.get(id);
  return {
    uploadId: id,
    file: {
      key: key || `key-${id}`,
      originalFileName: upload ? upload.name : 'unknown',
      owner: 'owner-1',
      size: size === undefined ? (upload ? upload.wrote : 0) : size,
    },
  };
}

function complete(id) {
  const upload = uploads.get(id);
  if (!upload) return;
  const data = Buffer.concat(upload.chunks);
  h.out({ event: 'complete', sid: upload.socket.id, id, wrote: upload.wrote,
          sha256: crypto.createHash('sha256').update(data).digest('hex'),
          pattern: data.every((byte, index) => byte === (index & 0xff)) });
  upload.socket.emit(`socket.io-file::complete::${id}`, {
    name: upload.name, size: upload.size, wrote: upload.wrote, uploadDir: `uploads/${upload.name}`,
    data: {}, mime: 'application/octet-stream', estimated: 1, uploadId: id,
  });
  if (autoFile) upload.socket.emit('file', fileEvent(id));
}

io.on('connection', (socket) => {
  h.out({ event: 'connection', sid: socket.id });

  socket.on('authentication', (...items) => {
    const map = items[0] !== null && typeof items[0] === 'object' ? items[0] : {};
    const accepted = bearer === undefined || map.bearer === bearer;
    h.out({ event: 'authentication', sid: socket.id, keys: Object.keys(map).sort(), accepted });
    if (accepted) socket.emit('authenticated');
  });

  socket.on('socket.io-file::reqSync', (...items) => {
    h.out({ event: 'reqSync', sid: socket.id, items: h.toWire(items) });
    socket.emit('socket.io-file::recvSync', ...settingsItems());
  });

  socket.on('socket.io-file::createFile', (info) => {
    if (info === null || typeof info !== 'object') {
      h.out({ event: 'createFile', sid: socket.id, malformed: true });
      return;
    }
    const id = String(info.id);
    const data = info.data;
    h.out({ event: 'createFile', sid: socket.id, id, name: info.name, size: info.size, chunkSize: info.chunkSize,
            sent: info.sent, dataBytes: Buffer.isBuffer(data) ? data.length : null, keys: Object.keys(info).sort() });
    uploads.set(id, { socket, name: String(info.name), size: info.size, chunks: [], wrote: 0 });
    if (pace === 'auto') requestChunk(id);
  });

  socket.onAny((event, ...args) => {
    const match = /^socket\.io-file::(stream|done|abort)::(.+)$/.exec(event);
    if (!match) {
      if (!['authentication', 'socket.io-file::reqSync', 'socket.io-file::createFile'].includes(event)) {
        h.out({ event: 'received', sid: socket.id, name: event, args: h.toWire(args) });
      }
      return;
    }
    const [, kind, id] = match;
    const upload = uploads.get(id);
    if (kind === 'stream') {
      const chunk = args[0];
      const binary = Buffer.isBuffer(chunk);
      h.out({ event: 'chunk', sid: socket.id, id, bytes: binary ? chunk.length : null, binary });
      if (!upload || !binary) return;
      upload.chunks.push(chunk);
      upload.wrote += chunk.length;
      if (pace === 'auto') requestChunk(id);
    } else if (kind === 'done') {
      h.out({ event: 'done', sid: socket.id, id, items: h.toWire(args) });
      if (pace === 'auto') complete(id);
    } else {
      h.out({ event: 'clientAbort', sid: socket.id, id, items: h.toWire(args) });
      if (!answerAborts || !upload) return;
      uploads.delete(id);
      socket.emit(`socket.io-file::abort::${id}`, { name: upload.name, size: upload.size, wrote: upload.wrote });
    }
  });

  socket.on('disconnect', (reason) => h.out({ event: 'disconnect', sid: socket.id, reason }));
});

// --- Commands

h.onCommand('pace', (command) => { pace = command.mode === 'manual' ? 'manual' : 'auto'; });
h.onCommand('request', (command) => requestChunk(String(command.upload)));
h.onCommand('complete', (command) => complete(String(command.upload)));
h.onCommand('autoFile', (command) => { autoFile = command.on !== false; });
h.onCommand('answerAborts', (command) => { answerAborts = command.on !== false; });

h.onCommand('file', (command) => {
  let items;
  if (command.items !== undefined) items = h.fromWire(command.items);
  else if (command.payload !== undefined) items = [h.fromWire(command.payload)];
  else items = [fileEvent(String(command.upload), command.size, command.key)];
  io.emit('file', ...items);
});

h.onCommand('abort', (command) => {
  const id = String(command.upload);
  const upload = uploads.get(id);
  uploads.delete(id);
  io.emit(`socket.io-file::abort::${id}`, upload ? { name: upload.name, size: upload.size, wrote: upload.wrote } : {});
});

h.onCommand('error', (command) => {
  const id = String(command.upload);
  uploads.delete(id);
  io.emit(`socket.io-file::error::${id}`, { message: command.message || 'Upload failed' });
});

h.onCommand('disconnectByServer', () => io.emit('socket.io-file::disconnectByServer'));

h.onCommand('settings', (command) => {
  settings = {
    mode: command.mode || settings.mode,
    chunkSize: command.chunkSize === undefined ? settings.chunkSize : command.chunkSize,
    payload: command.payload,
  };
});

h.onCommand('emit', (command) => io.emit(command.event, ...h.fromWire(command.args || [])));

h.onCommand('drop', (command) => {
  for (const conn of [...engineSockets]) {
    if (command.mode === 'close') conn.close(true);
    else conn.transport.socket._socket.destroy();
  }
});

h.onCommand('disconnect', () => io.disconnectSockets(true));

h.listen(httpServer);
