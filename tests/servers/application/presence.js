'use strict';
// Presence: subscribing to users' presence, reading it and publishing one's own; a change is
// pushed as "/presence/<address>" put with the presence to every user subscribed to that address.
// Addresses are "kor-user:" and the user id; a user may change only its own presence (403), which
// PUT "/presence/" (no address) names too.

const { withUser, pushTo, addressOf, userIdOf } = require('./resolver.js');

let presences = new Map();    // address -> presence
let subscribers = new Map();  // address -> Set of user ids

function reset() {
  presences = new Map();
  subscribers = new Map();
}

function presenceOf(address) {
  return presences.get(address) || { address, online: false, activity: '', mood: '', note: '', displayName: userIdOf(address) };
}

function subscribe(userId, address) {
  if (!subscribers.has(address)) subscribers.set(address, new Set());
  subscribers.get(address).add(userId);
  return presenceOf(address);
}

// Stores the caller's presence and pushes it to the caller's subscribers.
function publish(userId, request, context) {
  const address = addressOf(userId);
  const presence = { ...(request.body || {}), address };
  presences.set(address, presence);
  for (const subscriber of subscribers.get(address) || []) pushTo(subscriber, { pathname: `/presence/${address}`, method: 'put', body: presence });
  return { status: 200, body: presence };
}

module.exports = { reset };

module.exports.routes = [
  { method: 'post', path: '/presence', handler: withUser((request, context, userId) => {
    const address = (request.body || {}).address;
    if (typeof address !== 'string') return { status: 400, body: {} };
    return { status: 200, body: subscribe(userId, address) };
  }) },
  { method: 'post', path: '/batch/presence', handler: withUser((request, context, userId) => {
    if (!Array.isArray(request.body)) return { status: 400, body: {} };
    return { status: 200, body: request.body.map((address) => subscribe(userId, String(address))) };
  }) },
  { method: 'get', path: '/presence', handler: withUser((request, context) => {
    const withoutAvatar = context.query.withoutAvatar === 'true';
    const all = [...presences.values()].map((p) => (withoutAvatar ? { ...p, avatar: undefined } : p));
    return { status: 200, body: JSON.parse(JSON.stringify(all)) };
  }) },
  { method: 'get', path: '/presence/:address', handler: withUser((request, context) => ({ status: 200, body: presenceOf(context.params.address) })) },
  { method: 'put', path: '/presence/:address', handler: withUser((request, context, userId) => {
    if (context.params.address !== addressOf(userId)) return { status: 403, body: {} };
    return publish(userId, request, context);
  }) },
  // The bare path names the caller's own presence.
  { method: 'put', path: '/presence/', handler: withUser((request, context, userId) => publish(userId, request, context)) },
];
