'use strict';
// Invitations and invitation requests relayed between logged-in users.
//
// "invitation" {"requestID", "from", "to", "mediatypes", "payload": {"room"}, "replyOf"?} reaches
// the invitee as {"request":"invitation", same requestID, "from", "to", "mediatypes", "payload":
// the room record, "replyOf"?}; "invitationRequest" {"requestID", "from", "to", "mediatypes"}
// reaches the other user as {"request":"invitationRequest", ...}. Neither is answered at once:
// the answer of the other user decides:
//   {"answer": action, "requestID", "from"}            -> the sender's request is answered with
//                                                         {"from", "to", "whoAccepted"} (an accepted
//                                                         invitation adds the invitee to the room)
//   {"answer": action, "requestID", "from", "error"}  -> the sender's request fails with that error
// A cancel from the sender {"cancel": action, "requestID", "from", "error"} reaches the other user
// as it is, and the sender's request fails with the error (487 when it names none). An unknown
// room or a user who is not logged in is 404 at once.
//
// Lines: {"event":"relayed","action","requestID","to"}, {"event":"answered","action","requestID",
// "error"?}, {"event":"cancelled","action","requestID"}, {"event":"strayFrame","requestID"} for an
// answer or cancel that matches nothing pending.

const sessions = require('./sessions');
const { rooms } = require('./rooms');

// requestID -> {action, from, to, room?, replyToSender(message)}
const pending = new Map();

function relay(action, message, context, forwarded) {
  if (typeof message.to !== 'string' || !sessions.users.has(message.to)) return { error: 404 };
  pending.set(message.requestID, {
    action,
    from: message.from,
    to: message.to,
    room: forwarded.payload ? forwarded.payload.room : undefined,
    replyToSender: context.send,
  });
  sessions.sendToUser(message.to, forwarded);
  context.out({ event: 'relayed', action, requestID: message.requestID, to: message.to });
  return null;
}

module.exports.handlers = {
  invitation: (message, context) => {
    const room = rooms.get((message.payload || {}).room);
    if (!room) return { error: 404 };
    const forwarded = { request: 'invitation', requestID: message.requestID, from: message.from, to: message.to,
                        mediatypes: message.mediatypes, payload: room };
    if (message.replyOf !== undefined) forwarded.replyOf = message.replyOf;
    return relay('invitation', message, context, forwarded);
  },
  invitationRequest: (message, context) => relay('invitationRequest', message, context, {
    request: 'invitationRequest', requestID: message.requestID, from: message.from, to: message.to,
    mediatypes: message.mediatypes,
  }),
};

module.exports.onFrame = (message, context) => {
  const action = message.answer !== undefined ? message.answer : message.cancel;
  if (action !== 'invitation' && action !== 'invitationRequest') return;
  const entry = pending.get(message.requestID);
  if (!entry || entry.action !== action) {
    context.out({ event: 'strayFrame', requestID: message.requestID });
    return;
  }
  pending.delete(message.requestID);
  if (message.cancel !== undefined) {
    sessions.sendToUser(entry.to, message);
    const error = typeof message.error === 'number' ? message.error : 487;
    entry.replyToSender({ answer: action, requestID: message.requestID, error });
    context.out({ event: 'cancelled', action, requestID: message.requestID });
    return;
  }
  if (typeof message.error === 'number') {
    entry.replyToSender({ answer: action, requestID: message.requestID, error: message.error });
    context.out({ event: 'answered', action, requestID: message.requestID, error: message.error });
    return;
  }
  if (action === 'invitation' && entry.room !== undefined) {
    const room = rooms.get(entry.room);
    if (room && !room.participants.includes(entry.to)) room.participants.push(entry.to);
  }
  entry.replyToSender({ answer: action, requestID: message.requestID,
                        payload: { from: entry.from, to: entry.to, whoAccepted: message.from } });
  context.out({ event: 'answered', action, requestID: message.requestID });
};

module.exports.reset = () => pending.clear();
