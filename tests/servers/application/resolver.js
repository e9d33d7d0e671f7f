'use strict';
// Address resolution, and the directory of signed-in users that the feature routes share: which
// user a request comes from (its "Authorization" header, learnt from that user's credential
// request) and how to reach each of the user's connections with a server event.
//
// POST /resolver/user with [reference] answers {"resolved": the records whose id, user name, alias,
// e-mail, gateway name or address equals the reference}; GET /resolver/user answers every record.
// Records exist for every user seen signing in and for those added by command.
//
// Commands:
//   {"cmd":"addAddress","record":{id, alias, domain, username, gatewayUsername, email, mobilePhone}}
//   {"cmd":"pushToUser","userId","message":{pathname, method, body}}   a server event to every
//                                      connection of the user; prints {"event":"pushedToUser","reached"}

const users = new Map();      // Authorization header -> user id
const connections = new Map();  // user id -> Map(Authorization header -> push)
let addresses = new Map();    // user id -> address record

function reset() {
  users.clear();
  connections.clear();
  addresses = new Map();
}

function addressRecord(userId) {
  if (addresses.has(userId)) return addresses.get(userId);
  const username = userId.replace(/^u-/, '');
  return { id: userId, alias: username, domain: 'example.org', username, gatewayUsername: `gw-${username}`,
           email: `${username}@example.org`, mobilePhone: [] };
}

function headerOf(request) {
  const header = (request.headers || {}).Authorization;
  return typeof header === 'string' ? header : null;
}

// The id of the user who sent the request (null for an unknown header); the request's connection
// becomes the one that user's events go to under this header.
function userOf(request, context) {
  const header = headerOf(request);
  const userId = header && users.get(header);
  if (!userId) return null;
  connections.get(userId).set(header, context.push);
  return userId;
}

// A route handler for signed-in callers only: the handler gets the caller's user id, anyone else 401.
function withUser(handler) {
  return (request, context) => {
    const userId = userOf(request, context);
    if (!userId) return { status: 401, body: {} };
    return handler(request, context, userId);
  };
}

// Sends a server event ({pathname, method, body}) to every connection of the user; true when
// there was one.
function pushTo(userId, message) {
  const byHeader = connections.get(userId);
  if (!byHeader || byHeader.size === 0) return false;
  for (const push of byHeader.values()) push(message);
  return true;
}

const addressPrefix = 'kor-user:';
const addressOf = (userId) => `${addressPrefix}${userId}`;
const userIdOf = (address) => (typeof address === 'string' && address.startsWith(addressPrefix) ? address.slice(addressPrefix.length) : address);

function userDetail(userId) {
  const record = addressRecord(userId);
  return { alias: record.alias, domain: record.domain, email: record.email, username: record.username, id: record.id,
           mobilePhone: record.mobilePhone };
}

// Observes the credential request of each sign-in (answered by the session routes).
function observeCredentials(request, context) {
  const header = headerOf(request);
  const userId = context.query.user;
  if (header && typeof userId === 'string') {
    users.set(header, userId);
    if (!connections.has(userId)) connections.set(userId, new Map());
    connections.get(userId).set(header, context.push);
    if (!addresses.has(userId)) addresses.set(userId, addressRecord(userId));
  }
  return null;
}

function matches(record, reference) {
  return [record.id, record.username, record.alias, record.email, record.gatewayUsername, addressOf(record.id)].includes(reference);
}

// The user id a participant reference names: any of the user's names or their address; the
// reference itself when no record matches.
function userIdFor(reference) {
  const record = [...addresses.values()].find((r) => matches(r, reference));
  return record ? String(record.id) : userIdOf(reference);
}

function resolve(request, context) {
  if (!userOf(request, context)) return { status: 401, body: {} };
  const references = Array.isArray(request.body) ? request.body : [];
  const records = [...addresses.values()].filter((record) => references.some((reference) => matches(record, reference)));
  return { status: 200, body: { resolved: records } };
}

function resolveAll(request, context) {
  if (!userOf(request, context)) return { status: 401, body: {} };
  return { status: 200, body: { resolved: [...addresses.values()] } };
}

module.exports = { userOf, withUser, pushTo, addressOf, userIdOf, userIdFor, userDetail, reset };

module.exports.routes = [
  { method: 'get', path: '/credentials', handler: observeCredentials },
  { method: 'post', path: '/resolver/user', handler: resolve },
  { method: 'get', path: '/resolver/user', handler: resolveAll },
];

module.exports.commands = {
  pushToUser: (command, context) => {
    context.out({ event: 'pushedToUser', userId: command.userId, reached: pushTo(String(command.userId), command.message || {}) });
  },
  addAddress: (command) => {
    const record = command.record || {};
    addresses.set(String(record.id), record);
  },
};
