'use strict';
// The conference log. GET /conferences?limit=N[&createdAt=ms] answers at most N entries created
// at or after createdAt (milliseconds since 1970), newest first.
//
// Commands:
//   {"cmd":"addConference","entry":{...},"users":[user ids]}   logs the entry for these users and
//                                                              announces it ("/conferences" post)

const { userOf, pushTo } = require('./resolver.js');

let entries = [];  // {entry, users}

function reset() {
  entries = [];
}

module.exports = { reset };

module.exports.routes = [
  { method: 'get', path: '/conferences', handler: (request, context) => {
    const userId = userOf(request, context);
    if (!userId) return { status: 401, body: {} };
    const since = context.query.createdAt === undefined ? -Infinity : Number(context.query.createdAt);
    const limit = Number(context.query.limit);
    if (!Number.isInteger(limit)) return { status: 400, body: {} };
    const own = entries.filter((e) => e.users.includes(userId) && e.entry.createdAt >= since).map((e) => e.entry);
    own.sort((a, b) => b.createdAt - a.createdAt);
    return { status: 200, body: own.slice(0, Math.max(limit, 0)) };
  } },
];

module.exports.commands = {
  addConference: (command) => {
    const users = command.users || [];
    entries.push({ entry: command.entry, users });
    for (const userId of users) pushTo(userId, { pathname: '/conferences', method: 'post', body: command.entry });
  },
};
