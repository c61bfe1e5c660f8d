// Records roverd --sim with --record FILE.mcap, ends it with SIGTERM, and
// checks the file with an MCAP reader written elsewhere (@mcap/core): every
// record in its place, the data section, chunk and summary CRCs, the chunk,
// message and metadata indexes, the statistics, that the summary repeats
// every schema and channel, that reading through the index gives the same
// messages as reading the file through, and that the raw channels hold
// exactly the frames the simulated controller sent and the requests it
// received (from its own log, --sim-log).
//
//   node check_recording.js ROVERD
//
// Exit status 0 when every check passed, 1 otherwise.
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { McapIndexedReader, McapStreamReader } = require("@mcap/core");
const { crc32 } = require("@foxglove/crc");

const MAGIC = Buffer.from([0x89, 0x4d, 0x43, 0x41, 0x50, 0x30, 0x0d, 0x0a]);
const OP = { Header: 1, Footer: 2, Schema: 3, Channel: 4, Message: 5, Chunk: 6, MessageIndex: 7,
  ChunkIndex: 8, Statistics: 0x0b, Metadata: 0x0c, MetadataIndex: 0x0d, SummaryOffset: 0x0e,
  DataEnd: 0x0f };

const hex = (u8) => Buffer.from(u8).toString("hex");
const deadline = (ms) => Date.now() + ms;

async function until(what, test, ms = 30000) {
  const end = deadline(ms);
  for (;;) {
    const got = await test();
    if (got) return got;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function post(port, urlPath, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path: urlPath, method: "POST",
      headers: { "content-type": "application/json" } }, (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => resolve({ status: res.statusCode, text }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

// The text line recording the simulator wrote: its rx and tx records, as hex.
function readSimLog(file) {
  const rx = [], tx = [];
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    if (line === "" || line.startsWith("#")) continue;
    const [, dir, ...bytes] = line.split(" ");
    if (dir === "rx") rx.push(bytes.join(""));
    else if (dir === "tx") tx.push(bytes.join(""));
  }
  return { rx, tx };
}

async function record(roverd, dir) {
  const file = path.join(dir, "robot.mcap");
  const simLog = path.join(dir, "sim.txt");
  const child = spawn(roverd, ["--sim", "--sim-rate", "100", "--http", "127.0.0.1:0",
    "--deadman-ms", "0", "--record", file, "--sim-log", simLog], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  try {
    const port = await until("roverd to listen", () => {
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(err);
      return m && Number(m[1]);
    });
    const answer = await post(port, "/api/request", JSON.stringify({ device: "motion", name: "setDirReq",
      tag: 7, fields: { first: 2, v1: 1, v2: -1, v3: 258, last: 9 } }));
    assert.equal(answer.status, 200, answer.text);
    // A second and more of reports: more than one chunk.
    await until("200 frames from the simulator", () =>
      fs.existsSync(simLog) && readSimLog(simLog).rx.length >= 200);
  } finally {
    child.kill("SIGTERM");
  }
  const { code } = await exited;
  assert.equal(code, 0, "roverd after SIGTERM: " + err);
  assert.match(err, /recorded \d+ record\(s\)/);
  return { file, sim: readSimLog(simLog) };
}

// The top-level records: opcode, offset, whole length, and what @mcap/core
// makes of the record (with a chunk's records after it).
function topLevel(buf) {
  assert.ok(buf.subarray(0, 8).equals(MAGIC), "opening magic");
  assert.ok(buf.subarray(buf.length - 8).equals(MAGIC), "closing magic");
  const out = [];
  // The reader wants the channels before a chunk's messages: each record is
  // read after the schema and channel records before it.
  const known = [];
  for (let at = 8; at < buf.length - 8;) {
    const op = buf[at];
    const length = Number(buf.readBigUInt64LE(at + 1)) + 9;
    assert.ok(at + length <= buf.length - 8, `record at ${at} passes the end`);
    const s = new McapStreamReader({ noMagicPrefix: true, includeChunks: true, validateCrcs: true });
    const body = buf.subarray(at, at + length);
    if (op === OP.Chunk) s.append(Buffer.concat(known));
    s.append(body);
    if (op === OP.Footer) s.append(MAGIC);
    const parsed = [];
    for (let r; (r = s.nextRecord());) parsed.push(r);
    if (op === OP.Chunk) parsed.splice(0, known.length);
    out.push({ op, offset: at, length, record: parsed[0], inner: parsed.slice(1) });
    if ((op === OP.Schema || op === OP.Channel) && out.findIndex((r) => r.op === OP.DataEnd) < 0) known.push(body);
    at += length;
  }
  return out;
}

async function check({ file, sim }) {
  const buf = fs.readFileSync(file);
  const recs = topLevel(buf);
  let passed = 0;
  const ok = (what) => { passed++; if (process.env.VERBOSE) console.log("ok", what); };

  // Order: header, data section, data end, summary grouped by opcode, summary offsets, footer.
  assert.equal(recs[0].op, OP.Header);
  assert.equal(recs[0].record.library.length > 0, true);
  const endAt = recs.findIndex((r) => r.op === OP.DataEnd);
  assert.ok(endAt > 0, "a data end record");
  const footer = recs[recs.length - 1];
  assert.equal(footer.op, OP.Footer);
  assert.equal(footer.offset + footer.length, buf.length - 8);
  const data = recs.slice(1, endAt);
  const summaryRecs = recs.slice(endAt + 1, -1).filter((r) => r.op !== OP.SummaryOffset);
  const offsetRecs = recs.slice(endAt + 1, -1).filter((r) => r.op === OP.SummaryOffset);
  for (const r of data) assert.ok([OP.Schema, OP.Channel, OP.Chunk, OP.MessageIndex, OP.Metadata].includes(r.op),
    `data section record ${r.op} at ${r.offset}`);
  ok("record order");

  // CRCs: data section (from the file's first byte to the data end), summary
  // (from its start to the footer's summary offset start), chunks.
  const dataEnd = recs[endAt];
  assert.notEqual(dataEnd.record.dataSectionCrc, 0);
  assert.equal(crc32(buf.subarray(0, dataEnd.offset)), dataEnd.record.dataSectionCrc, "data section CRC");
  const f = footer.record;
  assert.equal(Number(f.summaryStart), recs[endAt + 1].offset);
  assert.equal(Number(f.summaryOffsetStart), offsetRecs[0].offset);
  assert.notEqual(f.summaryCrc, 0);
  assert.equal(crc32(buf.subarray(Number(f.summaryStart), footer.offset + 1 + 8 + 8 + 8)), f.summaryCrc, "summary CRC");
  ok("data section and summary CRCs");

  // Summary grouped by opcode, each group named by one summary offset.
  const groups = new Map();
  for (const r of summaryRecs) {
    const g = groups.get(r.op);
    if (g) { assert.equal(g.end, r.offset, `summary group ${r.op} is contiguous`); g.end = r.offset + r.length; }
    else groups.set(r.op, { start: r.offset, end: r.offset + r.length });
  }
  assert.equal(offsetRecs.length, groups.size);
  for (const o of offsetRecs) {
    const g = groups.get(o.record.groupOpcode);
    assert.ok(g, `summary offset of opcode ${o.record.groupOpcode}`);
    assert.equal(Number(o.record.groupStart), g.start);
    assert.equal(Number(o.record.groupLength), g.end - g.start);
  }
  ok("summary offsets");

  // Schemas (ids from 1) and channels: the summary repeats every one of the data section.
  const strip = (r) => JSON.stringify(r, (k, v) => (typeof v === "bigint" ? String(v) : v instanceof Map ? [...v] :
    v instanceof Uint8Array ? hex(v) : v));
  const allData = data.flatMap((r) => [r, ...r.inner.map((x) => ({ op: OP[x.type], record: x }))]);
  const dataSchemas = allData.filter((r) => r.op === OP.Schema).map((r) => strip(r.record));
  const dataChannels = allData.filter((r) => r.op === OP.Channel).map((r) => strip(r.record));
  const sumSchemas = summaryRecs.filter((r) => r.op === OP.Schema).map((r) => strip(r.record));
  const sumChannels = summaryRecs.filter((r) => r.op === OP.Channel).map((r) => strip(r.record));
  assert.deepEqual([...new Set(dataSchemas)].sort(), [...sumSchemas].sort());
  assert.deepEqual([...new Set(dataChannels)].sort(), [...sumChannels].sort());
  const schemaIds = summaryRecs.filter((r) => r.op === OP.Schema).map((r) => r.record.id);
  assert.deepEqual(schemaIds, schemaIds.map((_, i) => i + 1), "schema ids from 1");
  const channels = new Map(summaryRecs.filter((r) => r.op === OP.Channel).map((r) => [r.record.id, r.record]));
  for (const c of channels.values()) assert.ok(c.schemaId === 0 || schemaIds.includes(c.schemaId));
  for (const s of summaryRecs.filter((r) => r.op === OP.Schema)) {
    assert.equal(s.record.encoding, "jsonschema");
    JSON.parse(Buffer.from(s.record.data).toString("utf8"));
  }
  ok("schemas and channels");

  // Chunks, each followed by its message indexes; the chunk indexes of the summary.
  const chunkIndexes = summaryRecs.filter((r) => r.op === OP.ChunkIndex).map((r) => r.record);
  const chunks = data.filter((r) => r.op === OP.Chunk);
  assert.ok(chunks.length >= 2, "more than one chunk");
  assert.equal(chunkIndexes.length, chunks.length);
  const streamMessages = [];
  chunks.forEach((c, i) => {
    const chunk = c.record;
    assert.equal(chunk.compression, "");
    assert.equal(Number(chunk.uncompressedSize), chunk.records.length);
    assert.equal(crc32(chunk.records), chunk.uncompressedCrc, "chunk CRC");
    const ci = chunkIndexes[i];
    assert.equal(Number(ci.chunkStartOffset), c.offset);
    assert.equal(Number(ci.chunkLength), c.length);
    assert.equal(Number(ci.compressedSize), chunk.records.length);
    assert.equal(Number(ci.uncompressedSize), chunk.records.length);
    // The message indexes right after the chunk; offsets relative to the chunk's records.
    const at = data.indexOf(c);
    const indexes = [];
    for (let k = at + 1; k < data.length && data[k].op === OP.MessageIndex; k++) indexes.push(data[k]);
    assert.equal(Number(ci.messageIndexLength), indexes.reduce((n, r) => n + r.length, 0));
    assert.deepEqual([...ci.messageIndexOffsets.entries()].map(([id, o]) => [id, Number(o)]),
      indexes.map((r) => [r.record.channelId, r.offset]));
    const messages = c.inner.filter((r) => r.type === "Message");
    const seen = new Set();
    for (const mi of indexes) {
      for (const [logTime, offset] of mi.record.records) {
        const o = Number(offset);
        assert.equal(chunk.records[o], OP.Message, `index entry at ${o} points at a message`);
        const v = new DataView(chunk.records.buffer, chunk.records.byteOffset + o);
        assert.equal(v.getUint16(9, true), mi.record.channelId);
        assert.equal(v.getBigUint64(9 + 6, true), logTime);
        seen.add(o);
      }
    }
    assert.equal(seen.size, messages.length, "every message of the chunk indexed once");
    const times = messages.map((m) => m.logTime);
    const min = times.reduce((a, b) => (b < a ? b : a)), max = times.reduce((a, b) => (b > a ? b : a));
    assert.equal(chunk.messageStartTime, min);
    assert.equal(chunk.messageEndTime, max);
    assert.equal(ci.messageStartTime, min);
    assert.equal(ci.messageEndTime, max);
    streamMessages.push(...messages);
  });
  ok("chunks, chunk indexes and message indexes");

  // Statistics.
  const stats = summaryRecs.find((r) => r.op === OP.Statistics).record;
  assert.equal(Number(stats.messageCount), streamMessages.length);
  assert.equal(stats.schemaCount, schemaIds.length);
  assert.equal(stats.channelCount, channels.size);
  assert.equal(stats.chunkCount, chunks.length);
  assert.equal(stats.attachmentCount, 0);
  assert.equal(stats.metadataCount, data.filter((r) => r.op === OP.Metadata).length);
  const perChannel = new Map();
  for (const m of streamMessages) perChannel.set(m.channelId, (perChannel.get(m.channelId) || 0n) + 1n);
  assert.deepEqual([...stats.channelMessageCounts.entries()].sort((a, b) => a[0] - b[0]),
    [...perChannel.entries()].sort((a, b) => a[0] - b[0]));
  const times = streamMessages.map((m) => m.logTime);
  assert.equal(stats.messageStartTime, times.reduce((a, b) => (b < a ? b : a)));
  assert.equal(stats.messageEndTime, times.reduce((a, b) => (b > a ? b : a)));
  ok("statistics");

  // Metadata through its index.
  const mIndex = summaryRecs.find((r) => r.op === OP.MetadataIndex).record;
  const meta = data.find((r) => r.offset === Number(mIndex.offset));
  assert.ok(meta && meta.op === OP.Metadata && meta.length === Number(mIndex.length));
  assert.equal(meta.record.name, "recording");
  assert.match(meta.record.metadata.get("start_time"), /^\d+$/);
  ok("metadata");

  // The whole file through the stream reader (checks chunk CRCs), and through the index.
  const whole = new McapStreamReader({ validateCrcs: true });
  whole.append(buf);
  let n = 0;
  for (let r; (r = whole.nextRecord());) if (r.type === "Message") n++;
  assert.ok(whole.done(), "stream reader reached the end");
  assert.equal(n, streamMessages.length);
  const reader = await McapIndexedReader.Initialize({ readable: {
    size: async () => BigInt(buf.length),
    read: async (offset, length) => buf.subarray(Number(offset), Number(offset + length)),
  } });
  const indexed = [];
  for await (const m of reader.readMessages({ validateCrcs: true })) indexed.push(m);
  const key = (m) => `${m.logTime}/${m.channelId}/${m.sequence}/${hex(m.data)}`;
  assert.deepEqual(indexed.map(key).sort(), streamMessages.map(key).sort());
  for (let i = 1; i < indexed.length; i++) assert.ok(indexed[i - 1].logTime <= indexed[i].logTime);
  ok("indexed reading equals reading through");

  // The raw channels: exactly what the simulator sent and received.
  const topic = (name) => [...channels.values()].find((c) => c.topic === name);
  const rxId = topic("/controller/rx").id, txId = topic("/controller/tx").id;
  assert.equal(topic("/controller/rx").messageEncoding, "application/octet-stream");
  const inOrder = [...streamMessages].sort((a, b) => (a.logTime < b.logTime ? -1 : a.logTime > b.logTime ? 1 : 0));
  const rx = inOrder.filter((m) => m.channelId === rxId).map((m) => hex(m.data));
  const tx = inOrder.filter((m) => m.channelId === txId).map((m) => hex(m.data));
  assert.ok(rx.length >= 100, `rx messages: ${rx.length}`);
  const start = sim.rx.indexOf(rx[0]);
  assert.ok(start >= 0, "the first recorded frame is one the simulator sent");
  let s = start;
  while (s >= 0 && sim.rx.slice(s, s + rx.length).join() !== rx.join()) s = sim.rx.indexOf(rx[0], s + 1);
  assert.ok(s >= 0, "the recorded rx frames are a run of the frames the simulator sent, byte for byte");
  assert.deepEqual(tx, sim.tx.slice(0, tx.length), "tx: the requests the simulator received");
  assert.ok(tx.some((t) => t.startsWith("1b02010707")), "the direction request (address 1, tag 7, opcode 7)");
  ok("raw channels byte exact");

  // The typed channels: JSON, with a direction reply and sonar scans.
  for (const m of streamMessages) {
    const c = channels.get(m.channelId);
    if (c.messageEncoding === "json") JSON.parse(Buffer.from(m.data).toString("utf8"));
  }
  const count = (t) => streamMessages.filter((m) => m.channelId === topic(t).id).length;
  assert.equal(count("/motion/setDirRpl"), 1);
  assert.ok(count("/sonar/scan") > 0);
  const reply = JSON.parse(Buffer.from(streamMessages.find((m) => m.channelId === topic("/motion/setDirRpl").id).data));
  assert.equal(reply.tag, 7);
  ok("typed channels");
  return passed;
}

async function main() {
  const roverd = process.argv[2];
  if (!roverd) {
    console.error("usage: node check_recording.js ROVERD");
    process.exit(2);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "mcap-check-"));
  try {
    const passed = await check(await record(roverd, dir));
    console.log(`${passed} passed, 0 failed`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  console.log("0 passed, 1 failed");
  process.exit(1);
});
