// roverd's live Foxglove side against the published client of the protocol
// (@foxglove/ws-protocol over the ws package): a real `roverd --sim
// --foxglove`, every channel subscribed, values checked against what the
// simulator sends, commands published on /cmd and the simulated
// controller's received bytes compared byte for byte.
//
//   node live_test.js PATH/TO/roverd
// Exit status: 0 passed, 1 failed, 77 skipped (the npm packages are not
// installed and CI is not set; `./check --install` installs them).
"use strict";

const { spawn } = require("child_process");
const http = require("http");
const path = require("path");

let FoxgloveClient, WebSocket;
try {
  ({ FoxgloveClient } = require("@foxglove/ws-protocol"));
  WebSocket = require("ws");
} catch (e) {
  console.log(`npm packages missing in ${__dirname} (${e.message.split("\n")[0]}): run ./check --install`);
  process.exit(process.env.CI ? 1 : 77);
}

const roverdPath = process.argv[2];
if (!roverdPath) {
  console.error("usage: node live_test.js PATH/TO/roverd");
  process.exit(2);
}

const failures = [];
function check(ok, what) {
  if (!ok) {
    failures.push(what);
    console.log(`FAIL: ${what}`);
  }
}

// Waits for cond() to hold, checking at each event and at least every 50 ms.
function until(cond, what, ms = 20000) {
  return new Promise((resolve, reject) => {
    const start = Date.now();
    const tick = async () => {
      let v;
      try {
        v = await cond();
      } catch (e) {
        return reject(e);
      }
      if (v) return resolve(v);
      if (Date.now() - start > ms) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

function getJson(port, urlPath) {
  return new Promise((resolve, reject) => {
    http
      .get({ host: "127.0.0.1", port, path: urlPath }, (res) => {
        let body = "";
        res.on("data", (d) => (body += d));
        res.on("end", () => resolve(JSON.parse(body)));
      })
      .on("error", reject);
  });
}

// The subset of JSON Schema the channels use; every key of a message must be
// described (additionalProperties, when given, describes the rest).
function mismatch(schema, value, where = "$") {
  const typeOk = (t) =>
    t === "object" ? value !== null && typeof value === "object" && !Array.isArray(value)
    : t === "array" ? Array.isArray(value)
    : t === "string" ? typeof value === "string"
    : t === "boolean" ? typeof value === "boolean"
    : t === "null" ? value === null
    : t === "integer" ? Number.isInteger(value)
    : t === "number" ? typeof value === "number"
    : false;
  if (schema.type !== undefined) {
    const types = Array.isArray(schema.type) ? schema.type : [schema.type];
    if (!types.some(typeOk)) return `${where}: ${JSON.stringify(value)} is not ${schema.type}`;
  }
  if (schema.const !== undefined && schema.const !== value) return `${where}: not ${schema.const}`;
  if (typeof value === "number") {
    if (schema.minimum !== undefined && value < schema.minimum) return `${where}: below minimum`;
    if (schema.maximum !== undefined && value > schema.maximum) return `${where}: above maximum`;
  }
  if (value !== null && typeof value === "object" && !Array.isArray(value)) {
    for (const k of schema.required || []) if (!(k in value)) return `${where}: no key ${k}`;
    for (const [k, v] of Object.entries(value)) {
      const s = (schema.properties || {})[k] || schema.additionalProperties;
      if (s === undefined) return `${where}.${k}: not in the schema`;
      const m = mismatch(s, v, `${where}.${k}`);
      if (m) return m;
    }
  }
  if (Array.isArray(value) && schema.items)
    for (let i = 0; i < value.length; ++i) {
      const m = mismatch(schema.items, value[i], `${where}[${i}]`);
      if (m) return m;
    }
  return "";
}

// A controller frame's line bytes from the wire rules (XOR checksum over
// address, tag, opcode, length and payload; 1b escaped as 1b 00, 7c as
// 7c 1b 01; framed by 1b 02 ... 1b 03), built here, not by roverd.
function frameHex(address, tag, opcode, payload) {
  const fields = [address, tag, opcode, payload.length, ...payload];
  fields.push(fields.reduce((a, b) => a ^ b, 0));
  const line = [0x1b, 0x02];
  for (const b of fields) {
    if (b === 0x1b) line.push(0x1b, 0x00);
    else if (b === 0x7c) line.push(0x7c, 0x1b, 0x01);
    else line.push(b);
  }
  line.push(0x1b, 0x03);
  return line.map((b) => b.toString(16).padStart(2, "0")).join(" ");
}

function be32(v) {
  return [(v >>> 24) & 255, (v >>> 16) & 255, (v >>> 8) & 255, v & 255];
}

async function main() {
  const roverd = spawn(
    roverdPath,
    ["--sim", "--sim-rate", "100", "--http", "127.0.0.1:0", "--foxglove", "127.0.0.1:0", "--deadman-ms", "400"],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  let stderr = "";
  let exited = null;
  roverd.stderr.on("data", (d) => (stderr += d));
  const exitedPromise = new Promise((resolve) =>
    roverd.on("exit", (code, signal) => {
      exited = { code, signal };
      resolve(exited);
    }),
  );
  const killer = setTimeout(() => roverd.kill("SIGKILL"), 120000);
  try {
    const ports = await until(() => {
      if (exited) throw new Error(`roverd ended early: ${JSON.stringify(exited)}\n${stderr}`);
      const h = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(stderr);
      const f = /Foxglove on ws:\/\/127\.0\.0\.1:(\d+)\/ \(commands on \/cmd\)/.exec(stderr);
      return h && f ? { http: Number(h[1]), ws: Number(f[1]) } : null;
    }, "roverd to listen");

    const ws = new WebSocket(`ws://127.0.0.1:${ports.ws}/`, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
    const client = new FoxgloveClient({ ws });
    const order = [];
    let serverInfo = null;
    const channels = new Map(); // channel id -> channel
    const bySub = new Map(); // subscription id -> channel
    const got = new Map(); // topic -> [{time, data}]
    const statuses = [];
    client.on("error", (e) => failures.push(`client error: ${e.message}`));
    client.on("serverInfo", (info) => {
      order.push("serverInfo");
      serverInfo = info;
    });
    client.on("status", (s) => statuses.push(s));
    client.on("advertise", (list) => {
      order.push("advertise");
      for (const ch of list) {
        channels.set(ch.id, ch);
        bySub.set(client.subscribe(ch.id), ch);
      }
    });
    client.on("message", ({ subscriptionId, timestamp, data }) => {
      const ch = bySub.get(subscriptionId);
      check(ch !== undefined, `a message for unknown subscription ${subscriptionId}`);
      if (!ch) return;
      const text = Buffer.from(data.buffer, data.byteOffset, data.byteLength).toString("utf8");
      if (!got.has(ch.topic)) got.set(ch.topic, []);
      got.get(ch.topic).push({ time: timestamp, data: JSON.parse(text) });
    });

    await until(() => channels.size > 0, "the advertisement");
    check(order[0] === "serverInfo" && order[1] === "advertise", `serverInfo, then advertise: ${order}`);
    check(ws.protocol === "foxglove.websocket.v1", `subprotocol answered: ${ws.protocol}`);
    check(serverInfo.name === "roverd", "serverInfo names roverd");
    check(serverInfo.capabilities.includes("clientPublish"), "clientPublish offered on loopback");
    check(JSON.stringify(serverInfo.supportedEncodings) === '["json"]', "json commands");

    // One channel per described message, named /<device>/<name>.
    const describe = await getJson(ports.http, "/api/describe");
    const topics = new Set([...channels.values()].map((c) => c.topic));
    for (const d of describe.devices)
      for (const m of d.messages) check(topics.has(`/${d.name}/${m.name}`), `a channel for /${d.name}/${m.name}`);
    for (const t of ["/line/controller", "/camera/position", "/stats", "/deadman", "/sonar/scan", "/tf"])
      check(topics.has(t), `a channel ${t}`);
    const schemas = new Map();
    for (const ch of channels.values()) {
      check(ch.encoding === "json" && ch.schemaEncoding === "jsonschema", `${ch.topic}: json, jsonschema`);
      schemas.set(ch.topic, JSON.parse(ch.schema));
    }
    check(channels.get([...channels.keys()].find((id) => channels.get(id).topic === "/sonar/scan")).schemaName ===
      "foxglove.LaserScan", "the ring is a foxglove.LaserScan");

    // The sonar report: sonar k reads 400 + 150 k, sonar 15 no echo (65535).
    const sonarReport = describe.devices
      .find((d) => d.name === "sonar")
      .messages.find((m) => m.kind === "report" && m.fields.some((f) => f.type === "readings"));
    const reportTopic = `/sonar/${sonarReport.name}`;
    await until(
      () => ["/stats", "/camera/position", "/tf", "/sonar/scan", reportTopic].every((t) => got.has(t)),
      "stats, camera, transforms, the ring and a sonar report",
    );
    const report = got.get(reportTopic)[0].data;
    const readings = Object.values(report.fields).find(Array.isArray);
    const want = [];
    for (let k = 0; k < 16; ++k) want.push({ id: k, value: k === 15 ? 65535 : 400 + 150 * k });
    check(JSON.stringify(readings) === JSON.stringify(want), `sonar readings as sent: ${JSON.stringify(readings)}`);
    const scan = got.get("/sonar/scan").at(-1).data;
    const ranges = want.map((r) => (r.value === 65535 ? 0 : r.value * 0.001));
    check(
      scan.ranges.length === 16 && scan.ranges.every((r, k) => Math.abs(r - ranges[k]) < 1e-9),
      `ring ranges in metres: ${JSON.stringify(scan.ranges)}`,
    );
    check(scan.start_angle === 0 && Math.abs(scan.end_angle - (15 * 22.5 * Math.PI) / 180) < 1e-12, "ring angles");
    check(scan.frame_id === "base_link", "ring frame");

    // Time stamps: the time roverd read the packet, in nanoseconds.
    for (const [topic, list] of got)
      for (const m of list) {
        if (typeof m.data.time === "number")
          check(
            m.time === BigInt(Math.round(m.data.time * 1e9)) ||
              Math.abs(Number(m.time) - m.data.time * 1e9) < 1000,
            `${topic}: frame time ${m.time} is the event's ${m.data.time}`,
          );
        check(Math.abs(Number(m.time) / 1e6 - Date.now()) < 600000, `${topic}: a time stamp of now`);
      }

    // A malformed command and a refused one: a status each, nothing sent.
    const before = (await getJson(ports.http, "/api/sim")).controller.requestCount;
    const cmd = client.advertise({ topic: "/cmd", encoding: "json", schemaName: "roverd.command" });
    const send = (obj) =>
      client.sendMessage(cmd, new TextEncoder().encode(typeof obj === "string" ? obj : JSON.stringify(obj)));
    send("{not json");
    await until(() => statuses.length >= 1, "a status for malformed JSON");
    check(statuses[0].level === 2 && statuses[0].message === "a command must be JSON", `status: ${statuses[0].message}`);
    send({ device: "motion", name: "fly", fields: {} });
    await until(() => statuses.length >= 2, "a status for an unknown request");
    check(
      statuses[1].level === 2 && statuses[1].message.includes('unknown request "fly"'),
      `status: ${statuses[1].message}`,
    );
    check((await getJson(ports.http, "/api/sim")).controller.requestCount === before, "nothing sent for refusals");

    // A direction request, escapes in its payload: the controller gets it byte exact.
    const v1 = 0x1b7c;
    send({ device: "motion", name: "setDirReq", tag: 7, fields: { first: 2, v1, v2: 0, v3: 124, last: 9 } });
    const wantBytes = frameHex(1, 7, 7, [2, ...be32(v1), ...be32(0), ...be32(124), 9]);
    await until(async () => {
      const s = await getJson(ports.http, "/api/sim");
      return s.controller.requests.some((q) => q.bytes === wantBytes);
    }, `the controller to receive ${wantBytes}`);
    await until(() => (got.get("/motion/setDirRpl") || []).some((m) => m.data.tag === 7), "the direction reply");

    // The client is now driving and falls silent: the deadman stops it.
    await until(() => got.has("/deadman"), "the deadman event");
    const stop = got.get("/deadman")[0].data;
    check(stop.client.startsWith("foxglove:127.0.0.1:") || stop.client.startsWith("foxglove:"), `deadman client ${stop.client}`);
    check(stop.sent === true && stop.request.name === "brakeSetReq", "deadman sent the stop");

    // The camera: its transforms follow its position.
    const cams = got.get("/camera/position").length;
    send({ camera: "panTilt", pan: 500, tilt: 1800 });
    await until(() => {
      const list = got.get("/camera/position");
      return list.length > cams && list.at(-1).data.done && list.at(-1).data.pan !== 0;
    }, "the camera to move");
    const cam = got.get("/camera/position").at(-1).data;
    const tfs = got.get("/tf").slice(-2).map((m) => m.data);
    const pan = tfs.find((t) => t.child_frame_id === "camera_pan");
    const tilt = tfs.find((t) => t.child_frame_id === "camera");
    check(pan && Math.abs(pan.rotation.z - Math.sin(cam.pan / 2000)) < 1e-9, "pan transform follows the camera");
    check(tilt && Math.abs(tilt.rotation.y + Math.sin((cam.tilt - 1571) / 2000)) < 1e-9, "tilt transform follows");

    // Every message held against its channel's schema.
    for (const [topic, list] of got)
      for (const m of list) {
        const why = mismatch(schemas.get(topic), m.data);
        check(why === "", `${topic} matches its schema: ${why}`);
      }
    check(statuses.length === 2, `no other status: ${JSON.stringify(statuses.slice(2))}`);

    client.close();
    roverd.kill("SIGTERM");
    const end = await exitedPromise;
    check(end.code === 0, `roverd ends with 0 on SIGTERM: ${JSON.stringify(end)}`);
    check(/roverd: foxglove: 1 clients/.test(stderr), "roverd's summary counts the client");
  } finally {
    clearTimeout(killer);
    if (!exited) roverd.kill("SIGKILL");
  }
  if (failures.length) {
    console.log(`${failures.length} failed; roverd said:\n${stderr}`);
    process.exit(1);
  }
  console.log(`passed (${path.basename(__filename)})`);
}

main().catch((e) => {
  console.log(`FAIL: ${e.stack || e}`);
  process.exit(1);
});
