// roverd's page: reads /api/describe and /api/state once, then follows
// /api/stream (server-sent events) and draws every message as it comes.
// Writes (requests, camera, command bytes) are POSTs with JSON bodies.
// When a token was given, every request carries it (the stream in its
// query); when roverd asks for one, the page waits for it in the header's
// field, then loads. Nothing here knows a
// device's messages by heart beyond what each panel shows: the request
// console, the lamps and the field tables are built from the description.
//
// This module wires the panels (panels/, one module each) to what roverd
// says; core/ holds what they share: DOM helpers, the API calls, the event
// stream and the page's state that tests read.
import { $ } from './core/dom.js';
import { page, mark } from './core/page.js';
import { infoOf } from './core/describe.js';
import { getJson, setAccess, streamPath } from './core/api.js';
import { connect } from './core/stream.js';
import { buildSonar, showSonar } from './panels/sonar.js';
import { buildDial, drawDial, showCamera } from './panels/camera.js';
import { showDio } from './panels/dio.js';
import { showReport, showText } from './panels/system.js';
import { buildJoystick, showJoystick } from './panels/joystick.js';
import { buildBeacon, buildAsks } from './panels/motion.js';
import { buildConsole } from './panels/console.js';
import { buildLines, showLine, showBanner } from './panels/lines.js';
import { buildStats, showStats } from './panels/stats.js';
import { buildLog, addLog } from './panels/log.js';
import { showDeadman } from './panels/deadman.js';
import { buildTokenForm } from './panels/token.js';

// The log's line for a message: roverd gives each decoded message its one
// formatted line; a packet nothing decodes has its opcode and payload.
function logLine(m) {
  if (typeof m.text === 'string') return m.text;
  return `${m.device} ${m.name} opcode=${m.opcode} tag=${m.tag} payload=[${m.payload}]`;
}

// Every message lands here, from the state at start and from the stream.
function showMessage(m) {
  if (!m || !m.device || !m.name) return;
  page.latest.set(m.device + '/' + m.name, m);
  let shown = false;
  if (m.device === 'sonar') shown = showSonar(m);
  else if (m.device === 'dio') shown = showDio(m);
  else if (m.device === 'joystick') shown = showJoystick(m);
  else if (m.device === 'system') {
    shown = showText(m);
    if (!shown) { showReport(m); shown = true; }
  } else if (m.device === 'motion') {
    const info = infoOf(m.device, m.name);
    if ((info && info.kind === 'report') || /Rpt$/.test(m.name)) { showReport(m); shown = true; }
  }
  if (shown) mark(m);
}

async function loadState() {
  // A line event that arrives while the state is on its way is newer than
  // what the state says about that line.
  const eventsBefore = Object.assign({}, page.lineEvents);
  const st = await getJson('/api/state');
  for (const m of Object.values(st.messages || {})) showMessage(m);
  for (const [name, L] of Object.entries(st.lines || {})) {
    if ((page.lineEvents[name] || 0) === (eventsBefore[name] || 0)) showLine(name, L);
  }
  showCamera(st.camera);
  if (st.stats) showStats(st.stats);
  if (st.readOnly === true || (st.access && st.access.readOnly === true)) setAccess('read-only');
}

let stream = null;

function openStream() {
  if (stream) stream.close();
  stream = connect(streamPath(), streamHandlers);
}

// A stream the browser gave up on: refused for want of the token, it waits
// for one (the token field reopens it) and the banner says so; otherwise it
// is tried again.
function streamClosed() {
  setTimeout(async () => {
    try {
      await getJson('/api/describe');
    } catch (e) {
      if (e.status === 401) {
        page.waitingForToken = true;
        showBanner();
        return;
      }
    }
    openStream();
  }, 2000);
}

const streamHandlers = {
  open() {
    page.waitingForToken = false;
    // what happened while the stream was away
    loadState().catch((e) => addLog('page', e.message));
    showBanner();
  },
  down(closed) {
    showBanner();
    if (closed) streamClosed();
  },
  message(m) {
    if (!m) return;
    showMessage(m);
    addLog('message', logLine(m), m.time, { device: m.device, name: m.name });
  },
  line(L) {
    if (!L || !L.line) return;
    page.lineEvents[L.line] = (page.lineEvents[L.line] || 0) + 1;
    showLine(L.line, L);
    addLog('line', `${L.line} ${L.state}${L.reason ? ' (' + L.reason + ')' : ''}`);
  },
  camera(c) { if (c) showCamera(c); },
  stats(s) { if (s) showStats(s); },
  deadman(d) { showDeadman(d || {}); },
};

// The description, the state, then the stream; true once they are there.
// Refused for want of the token, it waits for one (tokenGiven loads again).
// One load at a time: a second call while one runs gets its outcome.
let loading = null;
function load() {
  if (!loading) loading = loadOnce().finally(() => { loading = null; });
  return loading;
}

async function loadOnce() {
  try {
    if (!page.describe) {
      page.describe = await getJson('/api/describe');
      drawDial(page.describe.camera);
      buildConsole();
      buildAsks();
    }
    await loadState();
  } catch (e) {
    if (e.status === 401) return false;
    const b = $('line-banner');
    b.hidden = false;
    b.textContent = 'cannot load the robot: ' + e.message;
    return false;
  }
  openStream();
  page.ready = true;
  document.body.dataset.ready = '1';
  return true;
}

// A token entered: a page that waits for one loads (or reopens its
// stream); one that was refused a write for want of it takes writes again.
async function tokenGiven() {
  if (page.ready && page.streamOpen) {
    if (page.access === 'token') setAccess('write');
    return;
  }
  if (await load() && page.access === 'token') setAccess('write');
}

function start() {
  buildSonar();
  buildDial();
  buildJoystick();
  buildBeacon();
  buildTokenForm(tokenGiven);
  buildLog();
  buildLines();
  buildStats();
  load();
}

start();
