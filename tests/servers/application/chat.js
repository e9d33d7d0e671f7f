'use strict';
// Chats: creation, listing, joining, participants, leaving, messages and deletion, each announced
// to the chat's other participants as server events:
//   a chat the user was added to          "/chat"        post  the chat
//   a chat deleted                        "/chat"        delete the chat
//   a chat's detail changed               "/chat/<id>"   put   the chat
//   a message posted                      "/chat/<id>"   post  {id, from, text, ts}
// Participants are user ids; creating, adding and removing also take a user's address or any
// of their names. Requests of unknown users get 401, unknown chats 404.
//
// Commands:
//   {"cmd":"composing","chat":id,"users":[ids]}    the chat's writers change (announced as put)
//   {"cmd":"invite","chat":id,"users":[ids]}       the chat's invited users (listed to them,
//                                                  not announced; joining makes them participants)

const { withUser, pushTo, addressOf, userIdFor } = require('./resolver.js');

let chats = new Map();
let nextId = 1;

function reset() {
  chats = new Map();
  nextId = 1;
}

function announce(chat, method, pathname, body, except) {
  for (const userId of chat.participants) if (userId !== except) pushTo(userId, { pathname, method, body });
}

function chatOf(context) {
  return chats.get(context.params.id) || null;
}

function create(request, context, userId) {
  const body = request.body || {};
  if (typeof body.name !== 'string' || !Array.isArray(body.participants)) return { status: 400, body: {} };
  const chat = { id: `chat-${nextId++}`, name: body.name, owner: userId, type: String(body.type || ''), isPublic: false,
                 createdAt: Date.now(), invited: [], composing: [],
                 participants: [userId, ...body.participants.map(userIdFor).filter((p) => p !== userId)] };
  chats.set(chat.id, chat);
  announce(chat, 'post', '/chat', chat, userId);
  return { status: 200, body: chat };
}

function list(request, context, userId) {
  return { status: 200, body: [...chats.values()].filter((chat) => chat.participants.includes(userId) || chat.invited.includes(userId)) };
}

function retrieve(request, context) {
  const chat = chatOf(context);
  return chat ? { status: 200, body: chat } : { status: 404, body: {} };
}

function remove(request, context, userId) {
  const chat = chatOf(context);
  if (!chat) return { status: 404, body: {} };
  chats.delete(chat.id);
  announce(chat, 'delete', '/chat', chat, userId);
  return { status: 200, body: 'Chat deleted' };
}

function join(request, context, userId) {
  if (context.query.action !== 'joinChat') return null;
  const chat = chats.get((request.body || {}).id);
  if (!chat) return { status: 404, body: {} };
  if (!chat.participants.includes(userId)) {
    chat.participants.push(userId);
    chat.invited = chat.invited.filter((invited) => invited !== userId);
    announce(chat, 'put', `/chat/${chat.id}`, chat, userId);
  }
  return { status: 200, body: chat };
}

function change(request, context, userId) {
  const chat = chatOf(context);
  if (!chat) return { status: 404, body: {} };
  // Participants are named as the users know each other (gateway names, user names...).
  const given = ((request.body || {}).participants || []).map(userIdFor);
  switch (context.query.action) {
    case 'addParticipants': {
      const added = (given || []).filter((p) => !chat.participants.includes(p));
      chat.participants.push(...added);
      for (const participant of added) pushTo(participant, { pathname: '/chat', method: 'post', body: chat });
      break;
    }
    case 'removeParticipants':
      chat.participants = chat.participants.filter((p) => !(given || []).includes(p));
      break;
    case 'leaveChat':
      chat.participants = chat.participants.filter((p) => p !== userId);
      break;
    default:
      return { status: 400, body: {} };
  }
  announce(chat, 'put', `/chat/${chat.id}`, chat, userId);
  return { status: 200, body: chat };
}

function post(request, context, userId) {
  const chat = chatOf(context);
  if (!chat) return { status: 404, body: {} };
  if (!chat.participants.includes(userId)) return { status: 403, body: {} };
  const text = (request.body || {}).text;
  if (typeof text !== 'string') return { status: 400, body: {} };
  const message = { id: chat.id, from: addressOf(userId), text, ts: Date.now() };
  context.out({ event: 'chatMessage', chat: chat.id, from: userId });
  announce(chat, 'post', `/chat/${chat.id}`, message, userId);
  return { status: 200, body: message };
}

module.exports = { reset };

module.exports.routes = [
  { method: 'post', path: '/chat', handler: withUser(create) },
  { method: 'get', path: '/chat', handler: withUser(list) },
  { method: 'put', path: '/chat', handler: withUser(join) },
  { method: 'get', path: '/chat/:id', handler: withUser(retrieve) },
  { method: 'delete', path: '/chat/:id', handler: withUser(remove) },
  { method: 'put', path: '/chat/:id', handler: withUser(change) },
  { method: 'post', path: '/chat/:id', handler: withUser(post) },
];

module.exports.commands = {
  invite: (command) => {
    const chat = chats.get(command.chat);
    if (chat) chat.invited = command.users || [];
  },
  composing: (command) => {
    const chat = chats.get(command.chat);
    if (!chat) return;
    chat.composing = command.users || [];
    announce(chat, 'put', `/chat/${chat.id}`, chat, null);
  },
};
