'use strict';
// Shared files: POST /filesharing {key} registers a file the file server stored and answers
// {id, owner, key, publicUrl}; GET lists the user's files as [{url: public URL}]; DELETE {url}
// unshares by public URL.

const { withUser } = require('./resolver.js');

let files = [];
let nextId = 1;

function reset() {
  files = [];
  nextId = 1;
}

module.exports = { reset };

module.exports.routes = [
  { method: 'post', path: '/filesharing', handler: withUser((request, context, userId) => {
    const key = (request.body || {}).key;
    if (typeof key !== 'string' || key === '') return { status: 400, body: {} };
    const file = { id: `file-${nextId++}`, owner: userId, key, publicUrl: `https://files.example.org/shared/${encodeURIComponent(key)}` };
    files.push(file);
    context.out({ event: 'shared', key });
    return { status: 200, body: file };
  }) },
  { method: 'get', path: '/filesharing', handler: withUser((request, context, userId) => ({
    status: 200, body: files.filter((f) => f.owner === userId).map((f) => ({ url: f.publicUrl })) })) },
  { method: 'delete', path: '/filesharing', handler: withUser((request, context, userId) => {
    const url = (request.body || {}).url;
    files = files.filter((f) => !(f.owner === userId && f.publicUrl === url));
    return { status: 200, body: 'Deleted' };
  }) },
];
