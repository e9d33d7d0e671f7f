'use strict';
// The local server stack for the example application: starts the application, signalling, media
// and file servers of this folder on free loopback ports, signs up the demo users, prints one
// JSON line with what a client needs, and stops every server it started when its stdin closes,
// on SIGINT or SIGTERM, or when one of the servers ends by itself.
//
// Options:
//   --tls-cert=pem --tls-key=pem   the certificate the application, media and file servers serve
//                                  (required: the kit verifies every secure connection)
//   --users=alice,bob              the demo users (default alice,bob), all in --domain
//   --domain=example.org
//   --verbose                      copy every server line to stderr, prefixed with its name
// Environment:
//   VELMO_DEMO_PASSWORD            the demo users' password (required; never printed)
//
// Printed line, once everything is up:
//   {"event":"ready","korUrl","fileSharingUrl","signallingUrl","mediaUrl","domain","users":[...]}
// On a failure: {"event":"error","message"} on stdout, then exit status 1.

const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');
const h = require('./lib/harness');

const startDeadlineMs = 30000;
const commandDeadlineMs = 15000;
const stopDeadlineMs = 5000;

const servers = [];
let stopping = false;

function fail(message) {
  h.out({ event: 'error', message });
  stop(1);
}

// One server script of this folder as a child process that speaks the harness's line protocol.
function startServer(name, script, args) {
  const child = spawn(process.execPath, [path.join(__dirname, script), ...args], {
    cwd: __dirname,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const server = { name, child, waiters: [], nextId: 1, ended: false };
  servers.push(server);

  readline.createInterface({ input: child.stdout }).on('line', (text) => {
    if (h.options.verbose) process.stderr.write(`[${name}] ${text}\n`);
    let line;
    try {
      line = JSON.parse(text);
    } catch (error) {
      return;
    }
    if (line.event === 'error' && line.id === undefined) server.lastError = line.message;
    server.waiters = server.waiters.filter((waiter) => !waiter(line));
  });
  child.on('exit', (code, signal) => {
    server.ended = true;
    if (!stopping) {
      const why = server.lastError ? `: ${server.lastError.split('\n')[0]}` : '';
      fail(`the ${name} server ended by itself (${signal || `status ${code}`})${why}`);
    }
  });
  // A write to a server that has just ended must not take this process down before it reports.
  child.stdin.on('error', () => {});
  return server;
}

// The first line after now that `matches`, within `deadlineMs`.
function waitForLine(server, matches, deadlineMs, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the ${server.name} server did not ${what} within ${deadlineMs} ms`)),
      deadlineMs);
    server.waiters.push((line) => {
      if (!matches(line)) return false;
      clearTimeout(timer);
      resolve(line);
      return true;
    });
  });
}

function send(server, command) {
  server.child.stdin.write(JSON.stringify(command) + '\n');
}

// Sends a command with an acknowledgement id and waits for its answer.
async function command(server, body) {
  const id = `stack-${server.nextId++}`;
  const answer = waitForLine(server, (line) => (line.event === 'ack' || line.event === 'error') && line.id === id,
    commandDeadlineMs, `answer ${body.cmd}`);
  send(server, { ...body, id });
  const line = await answer;
  if (line.event === 'error') throw new Error(`the ${server.name} server refused ${body.cmd}: ${line.message}`);
}

async function listening(name, script, args) {
  const server = startServer(name, script, args);
  const line = await waitForLine(server, (l) => l.event === 'listening', startDeadlineMs, 'start listening');
  server.port = line.port;
  return server;
}

// Closing a server's stdin ends it; one that lingers is killed.
function stop(status) {
  if (stopping) return;
  stopping = true;
  const running = servers.filter((server) => !server.ended);
  for (const server of running) server.child.stdin.end();
  const killer = setTimeout(() => {
    for (const server of running) if (!server.ended) server.child.kill('SIGKILL');
  }, stopDeadlineMs);
  Promise.all(running.map((server) => new Promise((resolve) => {
    if (server.ended) resolve();
    else server.child.on('exit', resolve);
  }))).then(() => {
    clearTimeout(killer);
    process.exit(status);
  });
}

async function main() {
  const password = process.env.VELMO_DEMO_PASSWORD;
  if (!password) throw new Error('VELMO_DEMO_PASSWORD must hold the demo users\' password');
  if (!h.options['tls-cert'] || !h.options['tls-key']) throw new Error('--tls-cert and --tls-key are required');
  // The servers run in this folder: paths relative to the caller's folder would not reach them.
  const tls = [`--tls-cert=${path.resolve(h.options['tls-cert'])}`, `--tls-key=${path.resolve(h.options['tls-key'])}`];
  const domain = typeof h.options.domain === 'string' ? h.options.domain : 'example.org';
  const users = h.list('users', ['alice', 'bob']);

  const [application, signalling, media, files] = await Promise.all([
    listening('application', 'application.js', tls),
    listening('signalling', 'signalling.js', []),
    // Feeds named after their users: the kit tells whose video a feed is by its name.
    listening('media', 'media.js', ['--rooms', '--feeds-by-username', ...tls]),
    listening('file', 'file.js', tls),
  ]);
  const url = (scheme, server, suffix = '') => `${scheme}://127.0.0.1:${server.port}${suffix}`;
  const gatewayUrl = url('ws', signalling, '/zim');
  const mediaUrl = url('https', media, '/socket.io');

  // Rooms created on the signalling server point at this media server.
  await command(signalling, { cmd: 'setMediaServer', url: mediaUrl });
  for (const username of users) {
    // Sent without an acknowledgement id: the application server takes a command's "id" for the
    // user id. The users may chat, see presences and keep a conference log.
    send(application, {
      cmd: 'addUser', username, domain, password,
      capabilities: { domain: ['chat', 'presence'], user: ['+call-history'] },
      credentials: [{ source: 'kor', user: `u-${username}`, lease: 3600, type: 'ims', id: `cred-${username}`,
                      data: { username: `gw-${username}`, authserver: gatewayUrl } }],
    });
  }
  // Commands run in order: this one's acknowledgement means the users are in.
  await command(application, { cmd: 'unmatched', mode: 'notFound' });

  h.out({
    event: 'ready',
    korUrl: url('https', application),
    fileSharingUrl: url('https', files, '/socket.io'),
    signallingUrl: gatewayUrl,
    mediaUrl,
    domain,
    users,
  });
}

process.on('SIGINT', () => stop(130));
process.on('SIGTERM', () => stop(143));
readline.createInterface({ input: process.stdin }).on('close', () => stop(0));
main().catch((error) => fail(error.message));
