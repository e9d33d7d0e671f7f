'use strict';
// Generic routes of the transport tests: "/echo" answers with the request's body, "/status/:code"
// with that status and an empty body.

module.exports.routes = [
  { method: '', path: '/echo', handler: (request) => ({ status: 200, body: request.body === undefined ? {} : request.body }) },
  { method: '', path: '/status/:code', handler: (request, context) => ({ status: Number(context.params.code), body: {} }) },
];
