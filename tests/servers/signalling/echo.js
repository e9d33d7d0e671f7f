'use strict';
// Generic actions of the transport tests: "echo" answers with the request's "payload" (an empty
// object when it has none), "fail" with the numeric error the request names under "code".

module.exports.handlers = {
  echo: (message) => ({ payload: message.payload === undefined ? {} : message.payload }),
  fail: (message) => ({ error: typeof message.code === 'number' ? message.code : 500 }),
};
