'use strict';
// Contacts of each user, with the owner's connections told of every change:
//   created         "/contacts"              post  the contact
//   created in bulk "/contacts/insert_many"  post  the contacts
//   updated         "/contacts/<id>"         put   the contact
//   deleted         "/contacts/<id>"         del   {}
// GET /contacts reads the query items source (["a", "b"]), deviceId, name, limit and offset.
// DELETE /contacts needs a deviceId (400 without one).
// Commands:
//   {"cmd":"deleteContact","name"}   deletes the contacts of that name, as another device of their
//                                    owner would, pushing the deletion to the owner
// Lines: {"event":"contactDeleted","id","user"} per contact the command deleted.

const { withUser, pushTo } = require('./resolver.js');

let contacts = new Map();  // id -> contact
let nextId = 1;

function reset() {
  contacts = new Map();
  nextId = 1;
}

function stored(body, userId, source) {
  const contact = { ...body, id: `contact-${nextId++}`, user: userId };
  if (source !== undefined) contact.source = source;
  contacts.set(contact.id, contact);
  return contact;
}

function own(userId) {
  return [...contacts.values()].filter((contact) => contact.user === userId);
}

function find(context, userId) {
  const contact = contacts.get(context.params.id);
  return contact && contact.user === userId ? contact : null;
}

module.exports = { reset };

module.exports.routes = [
  { method: 'post', path: '/contacts/insert_many', handler: withUser((request, context, userId) => {
    const body = request.body || {};
    if (!Array.isArray(body.contacts)) return { status: 400, body: {} };
    const created = body.contacts.map((contact) => stored(contact, userId, body.source));
    pushTo(userId, { pathname: '/contacts/insert_many', method: 'post', body: created });
    return { status: 200, body: { inserted: created.length } };
  }) },
  { method: 'post', path: '/contacts', handler: withUser((request, context, userId) => {
    const contact = stored(request.body || {}, userId);
    pushTo(userId, { pathname: '/contacts', method: 'post', body: contact });
    return { status: 200, body: contact };
  }) },
  { method: 'get', path: '/contacts', handler: withUser((request, context, userId) => {
    const query = context.query;
    let found = own(userId);
    if (query.source !== undefined) {
      let sources;
      try { sources = JSON.parse(query.source); } catch (error) { sources = [query.source]; }
      found = found.filter((contact) => sources.includes(contact.source));
    }
    if (query.deviceId !== undefined) found = found.filter((contact) => contact.deviceId === query.deviceId);
    if (query.name !== undefined) found = found.filter((contact) => contact.name === query.name);
    const offset = Number(query.offset || 0);
    const limit = query.limit === undefined ? found.length : Number(query.limit);
    return { status: 200, body: found.slice(offset, offset + limit) };
  }) },
  { method: 'delete', path: '/contacts', handler: withUser((request, context, userId) => {
    if (!context.query.deviceId) return { status: 400, body: { message: 'deviceId required' } };
    for (const contact of own(userId)) if (contact.deviceId === context.query.deviceId) contacts.delete(contact.id);
    return { status: 200, body: {} };
  }) },
  { method: 'get', path: '/contacts/:id', handler: withUser((request, context, userId) => {
    const contact = find(context, userId);
    return contact ? { status: 200, body: contact } : { status: 404, body: {} };
  }) },
  { method: 'put', path: '/contacts/:id', handler: withUser((request, context, userId) => {
    const contact = find(context, userId);
    if (!contact) return { status: 404, body: {} };
    const updated = { ...contact, ...(request.body || {}), id: contact.id, user: userId };
    contacts.set(contact.id, updated);
    pushTo(userId, { pathname: `/contacts/${contact.id}`, method: 'put', body: updated });
    return { status: 200, body: updated };
  }) },
  { method: 'delete', path: '/contacts/:id', handler: withUser((request, context, userId) => {
    const contact = find(context, userId);
    if (!contact) return { status: 404, body: {} };
    contacts.delete(contact.id);
    pushTo(userId, { pathname: `/contacts/${contact.id}`, method: 'del', body: {} });
    return { status: 200, body: {} };
  }) },
];

module.exports.commands = {
  deleteContact: (command, context) => {
    for (const contact of [...contacts.values()].filter((c) => c.name === command.name)) {
      contacts.delete(contact.id);
      pushTo(contact.user, { pathname: `/contacts/${contact.id}`, method: 'del', body: {} });
      context.out({ event: 'contactDeleted', id: contact.id, user: contact.user });
    }
  },
};
