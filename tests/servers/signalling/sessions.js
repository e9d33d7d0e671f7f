'use strict';
// Signalling sessions: "login" and "logout", and the server's own "ping" requests.
//
// A login {"payload": {"username", "token"}} needs both as non-empty strings (else 400) and is
// answered with {"token", "username", "id"}; the user is then reachable by name until it logs out
// or logs in again from another connection. Logout answers {} and forgets the user.
//
// Commands:
//   {"cmd":"ping","username"?:name}   a {"request":"ping","requestID":uuid} to that user (or to every
//                                      logged-in user); prints {"event":"pingSent","username","requestID"}
// Lines: {"event":"login","client","username"}, {"event":"logout","client","username"},
// {"event":"pingAnswer","client","username","requestID"} for each ping answer a client writes.

const crypto = require('crypto');
const h = require('../lib/harness');

// username -> {client, send}
const users = new Map();

function userOfClient(client) {
  for (const [username, user] of users) if (user.client === client) return username;
  return null;
}

// Sends `message` to the connection of `username`; false when that user is not logged in.
function sendToUser(username, message) {
  const user = users.get(username);
  if (!user) return false;
  user.send(message);
  return true;
}

module.exports.users = users;
module.exports.userOfClient = userOfClient;
module.exports.sendToUser = sendToUser;

module.exports.handlers = {
  login: (message, context) => {
    const payload = message.payload || {};
    const { username, token } = payload;
    if (typeof username !== 'string' || username.length === 0 || typeof token !== 'string' || token.length === 0) {
      return { error: 400 };
    }
    users.set(username, { client: context.client, send: context.send });
    context.out({ event: 'login', client: context.client, username });
    const sessionToken = crypto.randomBytes(16).toString('hex');
    h.secret('signalling login token', token);
    h.secret('signalling session token', sessionToken);
    return { payload: { token: sessionToken, username, id: `peer-${context.client}` } };
  },
  logout: (message, context) => {
    const username = userOfClient(context.client);
    if (username !== null) users.delete(username);
    context.out({ event: 'logout', client: context.client, username });
    return { payload: {} };
  },
};

module.exports.commands = {
  ping: (command, context) => {
    const names = typeof command.username === 'string' ? [command.username] : [...users.keys()];
    for (const username of names) {
      const requestID = crypto.randomUUID();
      if (!sendToUser(username, { request: 'ping', requestID })) throw new Error(`${username} is not logged in`);
      context.out({ event: 'pingSent', username, requestID });
    }
  },
};

module.exports.onFrame = (message, context) => {
  if (message.answer === 'ping') {
    context.out({ event: 'pingAnswer', client: context.client, username: userOfClient(context.client),
                  requestID: message.requestID });
  }
};

module.exports.reset = () => users.clear();
