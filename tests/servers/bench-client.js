'use strict';
// The reference JavaScript client running the benchmark's workload against a socketio-echo.js
// server, so that the C++ client's figures have something to stand beside.
//
//   node bench-client.js --url=http://127.0.0.1:PORT --round-trips=N --warm-up=W
//                        --binary-round-trips=M --binary-warm-up=V --binary-size=BYTES
//
// Prints one JSON line: {"roundTripsPerSecond", "cpuMicrosPerRoundTrip", "userMicrosPerRoundTrip",
// "systemMicrosPerRoundTrip", "binaryMegabytesPerSecond", "binaryCpuMicrosPerRoundTrip"}. CPU is this process's own (user + system) over the timed loops only.

const crypto = require('crypto');
const { io } = require('socket.io-client');

const options = {};
for (const arg of process.argv.slice(2)) {
  const match = /^--([^=]+)=(.*)$/.exec(arg);
  if (match) options[match[1]] = match[2];
}
const url = options.url;
const roundTrips = Number(options['round-trips'] || 2000);
const warmUp = Number(options['warm-up'] || 200);
const binaryRoundTrips = Number(options['binary-round-trips'] || 50);
const binaryWarmUp = Number(options['binary-warm-up'] || 2);
const binarySize = Number(options['binary-size'] || 1024 * 1024);

// Sends `count` echo events one after the other, each when the previous one came back.
function chain(socket, count, makeItems) {
  return new Promise((resolve) => {
    if (count <= 0) {
      resolve();
      return;
    }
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

// Wall seconds and CPU microseconds of one timed chain.
async function timed(socket, count, makeItems) {
  const cpu = process.cpuUsage();
  const start = process.hrtime.bigint();
  await chain(socket, count, makeItems);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const used = process.cpuUsage(cpu);
  return { seconds, cpuMicros: used.user + used.system, userMicros: used.user, systemMicros: used.system };
}

const socket = io(url, { transports: ['websocket'], forceNew: true, reconnection: false });
socket.on('connect_error', (error) => {
  console.error(`bench-client: ${error.message}`);
  process.exit(1);
});
socket.on('connect', async () => {
  const payload = crypto.randomBytes(binarySize);
  await chain(socket, warmUp, (n) => [{ n }]);
  const events = await timed(socket, roundTrips, (n) => [{ n }]);
  await chain(socket, binaryWarmUp, () => [payload]);
  const binary = await timed(socket, binaryRoundTrips, () => [payload]);
  console.log(JSON.stringify({
    roundTripsPerSecond: roundTrips / events.seconds,
    cpuMicrosPerRoundTrip: events.cpuMicros / roundTrips,
    userMicrosPerRoundTrip: events.userMicros / roundTrips,
    systemMicrosPerRoundTrip: events.systemMicros / roundTrips,
    binaryMegabytesPerSecond: (binaryRoundTrips * binarySize) / (1024 * 1024) / binary.seconds,
    binaryCpuMicrosPerRoundTrip: binary.cpuMicros / binaryRoundTrips,
  }));
  socket.close();
  process.exit(0);
});
