'use strict';
// Sign-in and session routes of the application server.
//
// POST /login with {"grant_type", "context": {"location"}} and, per grant type:
//   "password":  "username", "domain", "password" of a known user (else 401)
//   "anonymous": nothing more; a new anonymous user each time
//   "oauth2":    "token", "provider" of a known token (else 401)
// answers {"access_token", "token_type": "Bearer", "session": {...}, "capabilities": {"domain", "user"}}.
// GET /credentials?user=<id>&type=ims with the session's "Authorization" header answers the user's
// credential records (403 for another user's id). PUT /sessions/:id with {"registered": credential
// id} renews that session; DELETE /sessions/:id ends it. Requests without a live session's
// header get 401, an unknown session 404.
//
// Commands:
//   {"cmd":"addUser","username","domain","password","capabilities"?,"credentials"?}
//   {"cmd":"addToken","token","provider","username","domain"}
//   {"cmd":"endSessions"}   forgets every session, as a server restart would
//   {"cmd":"anonymousGateway","authserver":url}   the gateway address in the credential of the
//                            anonymous users signed in from now on (default: an unreachable one)
// Lines (never a token or password): {"event":"login","grantType","username","domain","location","sessionId"},
// {"event":"credentials","user"}, {"event":"renew","sessionId","registered"}, {"event":"logout","sessionId"};
// only with --announce-secrets, {"event":"secret","kind","value"} for each access and session token.

const crypto = require('crypto');
const h = require('../lib/harness');

// Seconds since 2001-01-01, the servers' time form.
const referenceDate = Date.UTC(2001, 0, 1) / 1000;
function now() { return Date.now() / 1000 - referenceDate; }

const defaultUsers = () => [
  { username: 'ann', domain: 'example.org', password: 'ann-password', capabilities: { domain: ['chat', 'presence'], user: ['+call-history'] } },
];

let users = [];
let tokens = [];
let sessions = new Map();  // session id -> {accessToken, user, credentialId}
let anonymousCount = 0;
let anonymousGateway = null;

function reset() {
  users = defaultUsers().map((user) => ({ ...user, id: `u-${user.username}` }));
  tokens = [];
  sessions = new Map();
  anonymousCount = 0;
  anonymousGateway = null;
}
reset();

function userRecord(user) {
  return { alias: user.username, domain: user.domain, email: `${user.username}@${user.domain}`,
           username: user.username, id: user.id, mobilePhone: [] };
}

function credentialsOf(user) {
  if (user.credentials) return user.credentials;
  return [{ source: 'kor', user: user.id, lease: 3600, type: 'ims', id: `cred-${user.id}`,
            data: { username: `gw-${user.username}`, authserver: user.gateway || 'wss://127.0.0.1:1/' } }];
}

function signIn(user, grantType, location, context) {
  const sessionId = crypto.randomUUID();
  const accessToken = crypto.randomBytes(24).toString('hex');
  const sessionToken = crypto.randomBytes(16).toString('hex');
  h.secret('access token', accessToken);
  h.secret('session token', sessionToken);
  sessions.set(sessionId, { accessToken, user, credentialId: credentialsOf(user)[0] ? credentialsOf(user)[0].id : null });
  context.out({ event: 'login', grantType, username: user.username, domain: user.domain, location, sessionId });
  const capabilities = user.capabilities || { domain: [], user: [] };
  return {
    status: 200,
    body: {
      access_token: accessToken,
      token_type: 'Bearer',
      session: { userObj: userRecord(user), token: sessionToken, from: now(), id: sessionId,
                 registered: 'registered', to: 3600 },
      capabilities: { domain: capabilities.domain || [], user: capabilities.user || [] },
    },
  };
}

// The live session whose access token the request presents, or null.
function sessionOf(request) {
  const header = (request.headers || {}).Authorization;
  if (typeof header !== 'string' || !header.startsWith('Bearer ')) return null;
  const token = header.slice('Bearer '.length);
  for (const [id, session] of sessions) if (session.accessToken === token) return { id, ...session };
  return null;
}

function login(request, context) {
  const body = request.body || {};
  const location = body.context && body.context.location;
  if (typeof location !== 'string') return { status: 400, body: { message: 'context.location required' } };
  switch (body.grant_type) {
    case 'password': {
      const user = users.find((u) => u.username === body.username && u.domain === body.domain);
      if (!user || user.password !== body.password) return { status: 401, body: { message: 'Wrong credentials' } };
      return signIn(user, 'password', location, context);
    }
    case 'anonymous': {
      if (body.username !== '' || body.password !== '') return { status: 400, body: { message: 'Anonymous sign-in carries no name' } };
      anonymousCount += 1;
      const user = { username: `anonymous-${anonymousCount}`, domain: 'anonymous', id: `anon-${anonymousCount}`,
                     gateway: anonymousGateway };
      return signIn(user, 'anonymous', location, context);
    }
    case 'oauth2': {
      const known = tokens.find((t) => t.token === body.token && t.provider === body.provider);
      const user = known && users.find((u) => u.username === known.username && u.domain === known.domain);
      if (!user) return { status: 401, body: { message: 'Unknown token' } };
      return signIn(user, 'oauth2', location, context);
    }
    default:
      return { status: 400, body: { message: 'Unknown grant type' } };
  }
}

function credentials(request, context) {
  const session = sessionOf(request);
  if (!session) return { status: 401, body: {} };
  if (context.query.user !== session.user.id || context.query.type !== 'ims') return { status: 403, body: {} };
  context.out({ event: 'credentials', user: session.user.id });
  return { status: 200, body: credentialsOf(session.user) };
}

function renew(request, context) {
  const session = sessionOf(request);
  if (!session) return { status: 401, body: {} };
  if (session.id !== context.params.id) return { status: 404, body: {} };
  const registered = (request.body || {}).registered;
  if (registered !== session.credentialId) return { status: 400, body: { message: 'Unknown credential' } };
  context.out({ event: 'renew', sessionId: session.id, registered });
  return { status: 200, body: {} };
}

function logout(request, context) {
  const session = sessionOf(request);
  if (!session) return { status: 401, body: {} };
  if (session.id !== context.params.id) return { status: 404, body: {} };
  sessions.delete(session.id);
  context.out({ event: 'logout', sessionId: session.id });
  return { status: 200, body: 'Session deleted' };
}

module.exports.routes = [
  { method: 'post', path: '/login', handler: login },
  { method: 'get', path: '/credentials', handler: credentials },
  { method: 'put', path: '/sessions/:id', handler: renew },
  { method: 'delete', path: '/sessions/:id', handler: logout },
];

module.exports.commands = {
  addUser: (command) => {
    users = users.filter((u) => !(u.username === command.username && u.domain === command.domain));
    users.push({ username: command.username, domain: command.domain, password: command.password,
                 capabilities: command.capabilities, credentials: command.credentials, id: command.id || `u-${command.username}` });
  },
  addToken: (command) => {
    tokens.push({ token: command.token, provider: command.provider, username: command.username, domain: command.domain });
  },
  endSessions: () => {
    sessions.clear();
  },
  anonymousGateway: (command) => {
    anonymousGateway = typeof command.authserver === 'string' ? command.authserver : null;
  },
};

module.exports.reset = reset;
