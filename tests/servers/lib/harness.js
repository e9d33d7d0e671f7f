'use strict';
// Common plumbing of the test servers: options from the command line, one JSON object per line on
// stdout for the test to read, JSON commands from stdin, an HTTP or HTTPS server on a free
// loopback port. The process ends when its stdin closes, so a test that dies takes its servers along.

const fs = require('fs');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const readline = require('readline');

// "--name=value" and "--flag" arguments; numbers stay text, use number() to read them.
function parseOptions(argv) {
  const options = {};
  for (const arg of argv) {
    const match = /^--([^=]+)(?:=(.*))?$/.exec(arg);
    if (match) options[match[1]] = match[2] === undefined ? true : match[2];
  }
  return options;
}

const options = parseOptions(process.argv.slice(2));

function number(name, fallback) {
  const value = options[name];
  if (value === undefined || value === true) return fallback;
  const parsed = Number(value);
  if (!Number.isFinite(parsed)) throw new Error(`--${name} must be a number`);
  return parsed;
}

function list(name, fallback) {
  const value = options[name];
  if (value === undefined || value === true) return fallback;
  return String(value).split(',').filter((item) => item.length > 0);
}

function out(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

// A secret the server made or received (a token, an ICE credential), printed as
// {"event":"secret","kind","value"} only when the server was started with --announce-secrets: for
// tests that look for every credential of a run in what the client wrote. Otherwise never printed.
function secret(kind, value) {
  if (options['announce-secrets'] && typeof value === 'string' && value.length > 0) out({ event: 'secret', kind, value });
}

// Binary values travel in JSON lines as {"$binary": base64}. Large ones are reported by length and
// digest only, so that a megabyte upload does not turn into a megabyte of stdout.
const inlineBinaryLimit = 64 * 1024;

function toWire(value) {
  if (Buffer.isBuffer(value) || value instanceof ArrayBuffer || ArrayBuffer.isView(value)) {
    const buffer = Buffer.isBuffer(value) ? value
      : value instanceof ArrayBuffer ? Buffer.from(value)
        : Buffer.from(value.buffer, value.byteOffset, value.byteLength);
    if (buffer.length <= inlineBinaryLimit) return { $binary: buffer.toString('base64') };
    return { $binary: null, length: buffer.length, sha256: crypto.createHash('sha256').update(buffer).digest('hex') };
  }
  if (Array.isArray(value)) return value.map(toWire);
  if (value !== null && typeof value === 'object') {
    const result = {};
    for (const [key, member] of Object.entries(value)) result[key] = toWire(member);
    return result;
  }
  return value;
}

// The reverse for commands: {"$binary": base64} becomes a Buffer, {"$zeros": n} n zero bytes and
// {"$pattern": n} n bytes counting 0..255 (so a test can ask for a large buffer in a short line).
function fromWire(value) {
  if (Array.isArray(value)) return value.map(fromWire);
  if (value !== null && typeof value === 'object') {
    if (typeof value.$binary === 'string') return Buffer.from(value.$binary, 'base64');
    if (typeof value.$zeros === 'number') return Buffer.alloc(value.$zeros);
    if (typeof value.$pattern === 'number') {
      const buffer = Buffer.alloc(value.$pattern);
      for (let i = 0; i < buffer.length; i++) buffer[i] = i & 0xff;
      return buffer;
    }
    const result = {};
    for (const [key, member] of Object.entries(value)) result[key] = fromWire(member);
    return result;
  }
  return value;
}

const commands = new Map();

// Does nothing: its answer comes after every line printed before the command was read, so a test
// that waits for it has read all of them (the test's NodeServer::sync()).
commands.set('sync', () => {});

// Registers the handler of a command; it may return a promise. Every command is answered with
// {"event":"ack","cmd":name,"id":id} once handled (or {"event":"error",...} when it failed), so a
// test can wait until its command has taken effect.
function onCommand(name, handler) {
  commands.set(name, handler);
}

function startCommandReader() {
  const reader = readline.createInterface({ input: process.stdin });
  reader.on('line', async (line) => {
    if (line.trim().length === 0) return;
    let command;
    try {
      command = JSON.parse(line);
    } catch (error) {
      out({ event: 'error', message: `unreadable command: ${error.message}` });
      return;
    }
    const handler = commands.get(command.cmd);
    if (!handler) {
      out({ event: 'error', cmd: command.cmd, id: command.id, message: 'unknown command' });
      return;
    }
    try {
      await handler(command);
      out({ event: 'ack', cmd: command.cmd, id: command.id });
    } catch (error) {
      out({ event: 'error', cmd: command.cmd, id: command.id, message: String(error && error.message) });
    }
  });
  reader.on('close', () => process.exit(0));
}

// HTTPS when --tls-cert and --tls-key name PEM files, plain HTTP otherwise.
function createServer(handler) {
  if (options['tls-cert'] && options['tls-key']) {
    return https.createServer({
      cert: fs.readFileSync(options['tls-cert']),
      key: fs.readFileSync(options['tls-key']),
    }, handler);
  }
  return http.createServer(handler);
}

// Listens on a free loopback port, then announces {"event":"listening","port":N,"tls":bool} and
// starts reading commands.
function listen(server, extra = {}) {
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  server.listen(0, '127.0.0.1', () => {
    out({ event: 'listening', port: server.address().port, tls: server instanceof https.Server, ...extra });
    startCommandReader();
  });
  return sockets;
}

process.on('uncaughtException', (error) => {
  out({ event: 'error', message: `uncaught: ${error && error.stack}` });
});

module.exports = { options, number, list, out, secret, toWire, fromWire, onCommand, createServer, listen };
