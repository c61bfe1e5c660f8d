// Load for roverd's Foxglove side: N clients of the published protocol
// client (@foxglove/ws-protocol over ws), each subscribed to every channel.
// Prints "ready" once all are subscribed, and at SIGTERM the messages each
// received, one line: "messages MIN MAX".
//   NODE_PATH=tests/node/foxglove/node_modules node clients.js N ws://127.0.0.1:PORT/
"use strict";
const { FoxgloveClient } = require("@foxglove/ws-protocol");
const WebSocket = require("ws");

const n = Number(process.argv[2]);
const url = process.argv[3];
const counts = new Array(n).fill(0);
let subscribed = 0;
for (let i = 0; i < n; ++i) {
  const client = new FoxgloveClient({ ws: new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]) });
  client.on("advertise", (channels) => {
    for (const ch of channels) client.subscribe(ch.id);
    if (++subscribed === n) console.log("ready");
  });
  client.on("message", () => ++counts[i]);
  client.on("error", (e) => {
    console.error(`client ${i}: ${e.message}`);
    process.exit(1);
  });
}
process.on("SIGTERM", () => {
  console.log(`messages ${Math.min(...counts)} ${Math.max(...counts)}`);
  process.exit(0);
});
