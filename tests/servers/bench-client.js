'use strict';
// The reference JavaScript client running the benchmark's workload against a socketio-echo.js
// server, so that the C++ client's figures have something to stand beside.
//
//   node bench-client.js --url=http://127.0.0.1:PORT --round-trips=N --binary-round-trips=M --binary-size=BYTES
//
// Prints one JSON line: {"roundTripsPerSecond":..., "binaryMegabytesPerSecond":...}.

const crypto = require('crypto');
const { io } = require('socket.io-client');

const options = {};
for (const arg of process.argv.slice(2)) {
  const match = /^--([^=]+)=(.*)$/.exec(arg);
  if (match) options[match[1]] = match[2];
}
const url = options.url;
const roundTrips = Number(options['round-trips'] || 2000);
const binaryRoundTrips = Number(options['binary-round-trips'] || 50);
const binarySize = Number(options['binary-size'] || 1024 * 1024);

// Sends `count` echo events one after the other, each when the previous one came back.
function chain(socket, count, makeItems) {
  return new Promise((resolve) => {
    let done = 0;
    const onEcho = () => {
      done += 1;
      if (done === count) {
        socket.off('echo', onEcho);
        resolve();
      } else {
        socket.emit('echo', ...makeItems(done));
      }
    };
    socket.on('echo', onEcho);
    socket.emit('echo', ...makeItems(0));
  });
}

function seconds(start) {
  return Number(process.hrtime.bigint() - start) / 1e9;
}

const socket = io(url, { transports: ['websocket'], forceNew: true, reconnection: false });
socket.on('connect_error', (error) => {
  console.error(`bench-client: ${error.message}`);
  process.exit(1);
});
socket.on('connect', async () => {
  const payload = crypto.randomBytes(binarySize);
  await chain(socket, Math.min(200, roundTrips), (n) => [{ n }]);
  let start = process.hrtime.bigint();
  await chain(socket, roundTrips, (n) => [{ n }]);
  const roundTripsPerSecond = roundTrips / seconds(start);

  await chain(socket, 2, () => [payload]);
  start = process.hrtime.bigint();
  await chain(socket, binaryRoundTrips, () => [payload]);
  const binaryMegabytesPerSecond = (binaryRoundTrips * binarySize) / (1024 * 1024) / seconds(start);

  console.log(JSON.stringify({ roundTripsPerSecond, binaryMegabytesPerSecond }));
  socket.close();
  process.exit(0);
});
