'use strict';
// One-to-one call records. POST /calls {caller, callee, context} creates a queued record and
// announces it to the callee ("/calls" post); PUT /calls/<id> {state, context} changes it and
// announces it to both sides ("/calls/<id>" put). Callers and callees are user addresses.

const { withUser, pushTo, userIdOf } = require('./resolver.js');

let calls = new Map();
let nextId = 1;

function reset() {
  calls = new Map();
  nextId = 1;
}

function record(call) {
  return { id: call.id, callee: call.callee, context: call.context, state: call.state };
}

module.exports = { reset };

module.exports.routes = [
  { method: 'post', path: '/calls', handler: withUser((request) => {
    const body = request.body || {};
    if (typeof body.callee !== 'string' || typeof body.caller !== 'string') return { status: 400, body: {} };
    const call = { id: `call-${nextId++}`, caller: body.caller, callee: body.callee, context: body.context || {}, state: 'queued' };
    calls.set(call.id, call);
    pushTo(userIdOf(call.callee), { pathname: '/calls', method: 'post', body: record(call) });
    return { status: 200, body: record(call) };
  }) },
  { method: 'put', path: '/calls/:id', handler: withUser((request, context) => {
    const call = calls.get(context.params.id);
    if (!call) return { status: 404, body: {} };
    const body = request.body || {};
    call.state = String(body.state);
    const text = {};
    for (const [key, value] of Object.entries(body.context || {})) text[key] = typeof value === 'string' ? value : JSON.stringify(value);
    call.context = text;
    for (const side of [call.caller, call.callee]) pushTo(userIdOf(side), { pathname: `/calls/${call.id}`, method: 'put', body: record(call) });
    return { status: 200, body: record(call) };
  }) },
];
