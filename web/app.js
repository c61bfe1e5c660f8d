// roverd's page: reads /api/describe and /api/state once, then follows
// /api/stream (server-sent events) and draws every message as it comes.
// Writes (requests, camera, command bytes) are POSTs with JSON bodies and,
// when a token was given, an Authorization header. Nothing here knows a
// device's messages by heart beyond what each panel shows: the request
// console, the lamps and the field tables are built from the description.
'use strict';

(() => {
  const TOKEN_KEY = 'roverd.token';
  const SVG = 'http://www.w3.org/2000/svg';
  const SONARS = 16;
  const SONAR_RANGE = 3000;   // readings at or beyond this fill the whole track
  const NO_ECHO = 65535;      // what a sonar reports when nothing came back
  // The camera's reach in its own frame, thousandths of a radian (twice its
  // units: pan -890..890, tilt -267..800).
  const PAN_LIMIT = 1780;
  const TILT_MIN = -534;
  const TILT_MAX = 1600;
  const TILT_LEVEL = 1571;    // the tilt angle that is camera tilt 0
  const LOG_KEEP = 1000;
  const LOG_SHOW = 200;
  const CHART_SAMPLES = 120;
  const MARKS_KEEP = 20000;
  const COLOURS = ['#2a7fde', '#e0533b', '#2fa36b', '#c98a00', '#8a4fd0', '#d04f9a', '#17a2b8', '#6c757d'];

  const $ = (id) => document.getElementById(id);

  function el(tag, attrs = {}, ...children) {
    const e = document.createElement(tag);
    setAttrs(e, attrs);
    for (const c of children) e.append(c);
    return e;
  }
  function sv(tag, attrs = {}, ...children) {
    const e = document.createElementNS(SVG, tag);
    setAttrs(e, attrs);
    for (const c of children) e.append(c);
    return e;
  }
  function setAttrs(e, attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null) continue;
      if (k === 'text') e.textContent = v;
      else e.setAttribute(k, String(v));
    }
  }

  // What tests and the benchmark read: the latest values, and for every
  // message drawn the time it was read by roverd and the time it was shown.
  const page = {
    ready: false,
    describe: null,
    latest: new Map(),       // "device/name" -> message
    lines: {},
    lineEvents: {},          // line -> how many stream events it has had
    camera: null,
    access: 'write',         // 'write', 'read-only', 'token' (a write was refused for want of one)
    marks: [],               // {key, time (roverd, s), shown (epoch ms)}
    lastReply: null,
    streamOpen: false,
  };
  window.roverPage = page;

  function now() { return performance.timeOrigin + performance.now(); }
  function mark(msg) {
    if (page.marks.length >= MARKS_KEEP) page.marks.splice(0, MARKS_KEEP / 2);
    page.marks.push({ key: msg.device + '/' + msg.name, tag: msg.tag, time: msg.time, shown: now() });
  }

  // ---- talking to roverd ---------------------------------------------

  function token() {
    try { return sessionStorage.getItem(TOKEN_KEY) || ''; } catch (e) { return ''; }
  }

  async function getJson(path) {
    const res = await fetch(path, { cache: 'no-store', credentials: 'same-origin' });
    if (!res.ok) throw new Error(path + ': HTTP ' + res.status);
    return res.json();
  }

  // POSTs body as JSON; always resolves with {status, body}.
  async function post(path, body) {
    const headers = { 'Content-Type': 'application/json' };
    const t = token();
    if (t) headers.Authorization = 'Bearer ' + t;
    let res;
    try {
      res = await fetch(path, { method: 'POST', headers, body: JSON.stringify(body), credentials: 'same-origin' });
    } catch (e) {
      return { status: 0, body: { error: 'roverd cannot be reached: ' + e.message } };
    }
    let data;
    try { data = await res.json(); } catch (e) { data = { error: 'the answer is not JSON (HTTP ' + res.status + ')' }; }
    noteAccess(res.status, data);
    return { status: res.status, body: data };
  }

  function noteAccess(status, data) {
    if (status === 403 && /read.?only/i.test((data && data.error) || '')) setAccess('read-only');
    else if (status === 401) setAccess('token');
    else if (status >= 200 && status < 300 && page.access === 'token') setAccess('write');
  }

  function setAccess(mode) {
    page.access = mode;
    const pill = $('access-state');
    pill.dataset.access = mode;
    pill.textContent = { write: 'controls on', 'read-only': 'read-only', token: 'token needed' }[mode];
    const off = mode === 'read-only';
    document.body.classList.toggle('read-only', off);
    for (const c of document.querySelectorAll('.write, #console-fields input, #console-request')) c.disabled = off;
    if (mode === 'token') $('token-input').focus();
  }

  function showResult(id, r) {
    const e = $(id);
    e.dataset.status = String(r.status);
    e.classList.toggle('error', r.status < 200 || r.status >= 300);
    e.textContent = r.status >= 200 && r.status < 300 ? 'sent' : (r.body.error || 'HTTP ' + r.status);
  }

  // ---- formatting ------------------------------------------------------

  function formatMessage(m) {
    const parts = [m.device, m.name];
    if (m.opcode !== undefined) parts.push('opcode=' + m.opcode);
    if (m.tag !== undefined) parts.push('tag=' + m.tag);
    if (m.payload !== undefined) parts.push('payload=[' + m.payload + ']');
    for (const [k, v] of orderedFields(m)) {
      if (Array.isArray(v)) parts.push(k + '=[' + v.map((r) => r.id + ':' + r.value).join(' ') + ']');
      else if (typeof v === 'string') parts.push(k + '=' + JSON.stringify(v));
      else parts.push(k + '=' + v);
    }
    return parts.join(' ');
  }

  function clock(t) {
    const d = t ? new Date(t * 1000) : new Date();
    return d.toTimeString().slice(0, 8) + '.' + String(d.getMilliseconds()).padStart(3, '0');
  }

  // The description's view of a message: its fields by name, or null.
  function infoOf(device, name) {
    if (!page.describe) return null;
    const dev = page.describe.devices.find((d) => d.name === device);
    if (!dev) return null;
    return dev.messages.find((m) => m.name === name) || dev.requests.find((m) => m.name === name) || null;
  }
  function widthOf(device, name, field, value) {
    const info = infoOf(device, name);
    const f = info && info.fields.find((x) => x.name === field);
    if (f && f.width) return f.width;
    return value <= 0xff && value >= 0 ? 1 : value <= 0xffff && value >= 0 ? 2 : 4;
  }
  // A message's fields in payload order (the description's), whatever order
  // the JSON object came in.
  function orderedFields(m) {
    const fields = m.fields || {};
    const info = infoOf(m.device, m.name);
    if (!info) return Object.entries(fields);
    const known = info.fields.map((f) => f.name).filter((n) => n in fields);
    const rest = Object.keys(fields).filter((n) => !known.includes(n));
    return [...known, ...rest].map((n) => [n, fields[n]]);
  }
  // Fields that carry the robot's values, not the link's bookkeeping.
  function valueFields(m) {
    return orderedFields(m).filter(([k, v]) => k !== 'retval' && k !== 'timeStamp' && typeof v === 'number');
  }

  // ---- sonar ring ---------------------------------------------------

  const ROBOT_R = 26;
  const TRACK_R = 98;
  function polar(r, deg) {
    const a = (deg * Math.PI) / 180;
    return [r * Math.sin(a), -r * Math.cos(a)];
  }
  function wedge(r0, r1, d0, d1) {
    const [x0, y0] = polar(r0, d0), [x1, y1] = polar(r1, d0);
    const [x2, y2] = polar(r1, d1), [x3, y3] = polar(r0, d1);
    const f = (n) => n.toFixed(2);
    return `M${f(x0)} ${f(y0)}L${f(x1)} ${f(y1)}A${r1} ${r1} 0 0 1 ${f(x2)} ${f(y2)}` +
           `L${f(x3)} ${f(y3)}A${r0} ${r0} 0 0 0 ${f(x0)} ${f(y0)}Z`;
  }

  // Sonar k faces k sixteenths of a turn clockwise from the front; its
  // wedge leaves a small gap to each neighbour.
  const SONAR_STEP = 360 / SONARS;
  function sonarSpan(k) { return [k * SONAR_STEP - SONAR_STEP / 2 + 1.5, k * SONAR_STEP + SONAR_STEP / 2 - 1.5]; }

  function buildSonar() {
    const ring = $('sonar-ring');
    for (let k = 0; k < SONARS; k++) {
      const [d0, d1] = sonarSpan(k);
      const [tx, ty] = polar(TRACK_R - 10, k * SONAR_STEP);
      const g = sv('g', { class: 'sonar', 'data-sonar': k, 'data-value': '' },
        sv('path', { class: 'track', d: wedge(ROBOT_R + 2, TRACK_R, d0, d1) }),
        sv('path', { class: 'echo', d: '' }),
        sv('text', { x: tx.toFixed(1), y: (ty + 2.5).toFixed(1), class: 'sonar-label', text: '' }),
        sv('title', { text: 'sonar ' + k }));
      ring.append(g);
    }
    ring.append(sv('circle', { class: 'robot', r: ROBOT_R }),
      sv('path', { class: 'robot-front', d: 'M0 -20L8 -6L-8 -6Z' }));
  }

  function showSonar(m) {
    const readings = m.fields && m.fields.readings;
    if (!Array.isArray(readings)) return false;
    for (const r of readings) {
      if (!(r.id >= 0 && r.id < SONARS)) continue;
      const g = document.querySelector(`#sonar-ring [data-sonar="${r.id}"]`);
      const echo = g.querySelector('.echo');
      const label = g.querySelector('text');
      g.dataset.value = String(r.value);
      const none = r.value === NO_ECHO;
      g.classList.toggle('none', none);
      if (none) {
        echo.setAttribute('d', '');
        label.textContent = '–';
      } else {
        const share = Math.min(r.value, SONAR_RANGE) / SONAR_RANGE;
        const [d0, d1] = sonarSpan(r.id);
        echo.setAttribute('d', wedge(ROBOT_R + 2, ROBOT_R + 2 + share * (TRACK_R - ROBOT_R - 2), d0, d1));
        g.classList.toggle('near', share < 0.25);
        label.textContent = String(r.value);
      }
      g.querySelector('title').textContent = `sonar ${r.id}: ${none ? 'no echo' : r.value}`;
    }
    $('sonar-age').dataset.time = String(m.time || '');
    $('sonar-age').textContent = `${m.name} at ${clock(m.time)}`;
    return true;
  }

  // ---- camera dial --------------------------------------------------

  function tiltToR(t) { return (100 * (TILT_MAX - t)) / (TILT_MAX - TILT_MIN); }
  function dialPoint(pan, tilt) { return polar(tiltToR(tilt), (pan / 1000) * (180 / Math.PI)); }

  function buildDial() {
    const dial = $('camera-dial');
    const reach = (PAN_LIMIT / 1000) * (180 / Math.PI);
    dial.append(
      sv('circle', { class: 'dial-face', r: 100 }),
      // behind the camera's reach
      sv('path', { class: 'dial-out', d: wedge(0.01, 100, reach, 360 - reach) }),
      sv('circle', { class: 'dial-ring', r: tiltToR(0) }),
      sv('circle', { class: 'dial-ring faint', r: tiltToR(800) }),
      sv('line', { class: 'dial-ring faint', x1: 0, y1: 0, x2: 0, y2: -100 }),
      // below the level ring, where the camera never points
      sv('text', { class: 'dial-label', x: 0, y: tiltToR(0) + 8, text: 'level' }),
      sv('text', { class: 'dial-label', x: 0, y: 4, text: 'up' }),
      sv('text', { class: 'dial-label', x: 0, y: -102, text: 'front' }),
      sv('path', { id: 'camera-target', class: 'dial-target', d: 'M-5 -5L5 5M-5 5L5 -5', visibility: 'hidden' }),
      sv('circle', { id: 'camera-spot', class: 'dial-spot', r: 5, visibility: 'hidden' }));
    dial.addEventListener('click', dialClick);
  }

  // A click on the dial: direction is pan, distance from the middle is tilt
  // (the middle looks straight up, the level ring looks ahead).
  function dialClick(ev) {
    if (page.access === 'read-only') return;
    const dial = $('camera-dial');
    const pt = new DOMPoint(ev.clientX, ev.clientY).matrixTransform(dial.getScreenCTM().inverse());
    const r = Math.hypot(pt.x, pt.y);
    const pan = Math.max(-PAN_LIMIT, Math.min(PAN_LIMIT, Math.atan2(pt.x, -pt.y) * 1000));
    const tilt = Math.max(TILT_MIN, Math.min(TILT_MAX, TILT_MAX - (r / 100) * (TILT_MAX - TILT_MIN)));
    pointCamera(Math.round(pan / 2), Math.round(tilt / 2));
  }

  // Points the camera at pan, tilt in camera units. roverd takes angles as
  // the camera client does, with pan counted the other way and tilt offset
  // by a quarter turn; these angles halve to exactly the units asked for.
  async function pointCamera(panUnits, tiltUnits) {
    const panAngle = -2 * panUnits;
    const tiltAngle = 2 * tiltUnits + TILT_LEVEL;
    const dial = $('camera-dial');
    dial.dataset.targetPan = String(2 * panUnits);
    dial.dataset.targetTilt = String(2 * tiltUnits);
    const [x, y] = dialPoint(2 * panUnits, 2 * tiltUnits);
    const target = $('camera-target');
    target.setAttribute('transform', `translate(${x.toFixed(1)} ${y.toFixed(1)})`);
    target.setAttribute('visibility', 'visible');
    const r = await post('/api/camera', { camera: 'panTilt', pan: panAngle, tilt: tiltAngle });
    showResult('camera-result', r);
  }

  // The position in the camera's own frame (what it reports, in mrad), or
  // derived from the angles roverd also gives.
  function showCamera(c) {
    if (!c || typeof c.pan !== 'number') return;
    page.camera = c;
    const pan = typeof c.cameraPan === 'number' ? c.cameraPan : -c.pan;
    const tilt = typeof c.cameraTilt === 'number' ? c.cameraTilt : c.tilt - TILT_LEVEL;
    const spot = $('camera-spot');
    const [x, y] = dialPoint(pan, tilt);
    spot.setAttribute('cx', x.toFixed(1));
    spot.setAttribute('cy', y.toFixed(1));
    spot.setAttribute('visibility', 'visible');
    const dial = $('camera-dial');
    dial.dataset.pan = String(pan);
    dial.dataset.tilt = String(tilt);
    $('camera-pan').textContent = String(pan);
    $('camera-tilt').textContent = String(tilt);
    const done = $('camera-done');
    done.dataset.done = c.done ? '1' : '0';
    done.textContent = c.done ? 'on target' : 'off target';
  }

  // ---- lamps, tables, joystick ------------------------------------------

  function lampRow(key, label, value, width) {
    let row = document.querySelector(`#dio-lamps [data-dio="${CSS.escape(key)}"]`);
    const bits = width * 8;
    if (!row || row.querySelectorAll('.lamp').length !== bits) {
      if (row) row.remove();
      row = el('div', { class: 'lamp-row', 'data-dio': key },
        el('span', { class: 'lamp-label', text: label }), el('span', { class: 'lamps' }),
        el('code', { class: 'lamp-value' }));
      for (let b = bits - 1; b >= 0; b--) {
        row.children[1].append(el('span', { class: 'lamp', 'data-bit': b, title: 'bit ' + b }));
        if (b % 8 === 0 && b) row.children[1].append(el('span', { class: 'lamp-gap' }));
      }
      $('dio-lamps').append(row);
    }
    const v = BigInt.asUintN(bits, BigInt(value));
    row.dataset.value = v.toString();
    for (const lamp of row.querySelectorAll('.lamp')) {
      lamp.dataset.on = (v >> BigInt(lamp.dataset.bit)) & 1n ? '1' : '0';
    }
    row.children[2].textContent = '0x' + v.toString(16).toUpperCase().padStart(width * 2, '0');
  }

  function showDio(m) {
    for (const [field, value] of valueFields(m)) {
      lampRow(`${m.name}/${field}`, `${m.name} ${field}`, value, widthOf(m.device, m.name, field, value));
    }
    return true;
  }

  function showFieldTable(tableId, m) {
    const table = $(tableId);
    const key = m.device + '/' + m.name;
    let body = table.querySelector(`tbody[data-message="${CSS.escape(key)}"]`);
    if (!body) {
      body = el('tbody', { 'data-message': key }, el('tr', {}, el('th', { colspan: 2, text: `${m.device} ${m.name}` })));
      table.append(body);
    }
    for (const [field, value] of orderedFields(m)) {
      if (typeof value === 'object') continue;
      let row = body.querySelector(`tr[data-field="${CSS.escape(field)}"]`);
      if (!row) {
        row = el('tr', { 'data-field': field }, el('td', { text: field }), el('td'));
        body.append(row);
      }
      row.children[1].textContent = typeof value === 'string' ? JSON.stringify(value) : String(value);
    }
  }

  function showText(m) {
    for (const v of Object.values(m.fields || {})) {
      if (typeof v === 'string') {
        const lcd = $('lcd-text');
        lcd.textContent = v.length ? v : '\u00a0';
        lcd.dataset.message = m.device + '/' + m.name;
        return true;
      }
    }
    return false;
  }

  function showJoystick(m) {
    const nums = valueFields(m);
    if (nums.length < 2) return false;
    const [[xn, x], [yn, y]] = nums;
    const pad = $('joystick-pad');
    const range = Math.max(1000, Math.abs(x), Math.abs(y));
    const knob = $('joystick-knob');
    knob.setAttribute('cx', ((x / range) * 90).toFixed(1));
    knob.setAttribute('cy', ((-y / range) * 90).toFixed(1));
    knob.setAttribute('visibility', 'visible');
    pad.dataset.x = String(x);
    pad.dataset.y = String(y);
    $('joystick-values').textContent = `${xn} ${x}, ${yn} ${y}`;
    const box = $('joystick-buttons');
    box.replaceChildren();
    for (const [name, v] of nums.slice(2)) {
      const w = widthOf(m.device, m.name, name, v) * 8;
      box.append(el('span', { class: 'lamp-label', text: name }));
      for (let b = w - 1; b >= 0; b--) box.append(el('span', { class: 'lamp', 'data-bit': b, 'data-on': (v >> b) & 1 ? '1' : '0' }));
    }
    return true;
  }

  function buildJoystick() {
    $('joystick-pad').append(
      sv('rect', { class: 'pad-face', x: -100, y: -100, width: 200, height: 200, rx: 14 }),
      sv('line', { class: 'dial-ring faint', x1: -100, y1: 0, x2: 100, y2: 0 }),
      sv('line', { class: 'dial-ring faint', x1: 0, y1: -100, x2: 0, y2: 100 }),
      sv('circle', { id: 'joystick-knob', class: 'dial-spot', r: 9, visibility: 'hidden' }));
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
      if (!shown) { showFieldTable('system-report', m); shown = true; }
    } else if (m.device === 'motion') {
      const info = infoOf(m.device, m.name);
      if ((info && info.kind === 'report') || /Rpt$/.test(m.name)) { showFieldTable('system-report', m); shown = true; }
    }
    if (shown) mark(m);
  }

  // ---- command bytes, brake, asks -------------------------------------

  function buildBeacon() {
    // The bytes the command-byte device is known to take; any other goes
    // through the field beside them.
    for (const ch of ['r', 'd']) {
      const b = el('button', { class: 'write', type: 'button', 'data-beacon': ch, text: `${ch} (0x${ch.charCodeAt(0).toString(16)})` });
      b.addEventListener('click', () => sendBeacon(ch));
      $('beacon-buttons').append(b);
    }
    $('beacon-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const ch = $('beacon-byte').value;
      if (!/^[\x21-\x7e]$/.test(ch)) {
        $('beacon-result').textContent = 'one printable character';
        $('beacon-result').classList.add('error');
        return;
      }
      sendBeacon(ch);
    });
  }
  async function sendBeacon(ch) {
    showResult('beacon-result', await post('/api/beacon', { beacon: ch }));
  }
  // A button per request without fields of the devices whose panel shows
  // the answer, so a person can ask for the LCD text or the joystick.
  function buildAsks() {
    for (const [device, box] of [['system', 'system-asks'], ['joystick', 'joystick-asks']]) {
      const dev = page.describe.devices.find((d) => d.name === device);
      if (!dev) continue;
      for (const r of dev.requests.filter((q) => q.fields.length === 0)) {
        const b = el('button', { class: 'write', type: 'button', 'data-ask': `${device}/${r.name}`, text: r.name, title: r.doc || '' });
        b.addEventListener('click', () => post('/api/request?wait=1000', { device, name: r.name, fields: {} }));
        $(box).append(b);
      }
    }
    const motion = page.describe.devices.find((d) => d.name === 'motion');
    const brake = motion && motion.requests.find((q) => q.name === 'brakeSetReq');
    $('brake').hidden = !brake;
    $('brake').addEventListener('click', async () => {
      showResult('brake-result', await post('/api/request?wait=1000', { device: 'motion', name: 'brakeSetReq', fields: {} }));
    });
  }

  // ---- request console ---------------------------------------------------

  // The values a request field takes, as the description gives them.
  function fieldRange(f) {
    return [f.min, f.max];
  }

  function buildConsole() {
    const select = $('console-request');
    select.replaceChildren();
    for (const dev of page.describe.devices) {
      const group = el('optgroup', { label: `${dev.name} (port ${dev.port})` });
      for (const r of dev.requests) group.append(el('option', { value: `${dev.name}/${r.name}`, text: r.name }));
      if (group.children.length) select.append(group);
    }
    select.addEventListener('change', consoleFields);
    $('console-form').addEventListener('submit', consoleSend);
    consoleFields();
  }

  function consoleRequest() {
    const [device, name] = $('console-request').value.split('/');
    return { device, info: infoOf(device, name) };
  }

  function consoleFields() {
    const box = $('console-fields');
    box.replaceChildren();
    const { info } = consoleRequest();
    $('console-doc').textContent = info ? `${info.doc || ''} (opcode ${info.opcode})` : '';
    if (!info) return;
    for (const f of info.fields) {
      const id = 'console-field-' + f.name;
      let input;
      if (f.type === 'text' || f.width === 0) {
        input = el('input', { id, type: 'text', 'data-field': f.name, 'data-kind': f.type || 'text' });
      } else {
        const [lo, hi] = fieldRange(f);
        input = el('input', { id, type: 'number', step: 1, min: lo, max: hi, value: 0, required: '', 'data-field': f.name });
      }
      input.disabled = page.access === 'read-only';
      box.append(el('label', { for: id, class: 'console-field' },
        el('span', { text: f.name }), input, el('small', { text: f.type + (f.width ? ` ${f.width * 8} bits` : '') })));
    }
    if (!info.fields.length) box.append(el('p', { class: 'hint', text: 'no fields' }));
  }

  async function consoleSend(ev) {
    ev.preventDefault();
    const { device, info } = consoleRequest();
    if (!info) return;
    const fields = {};
    let bad = null;
    for (const f of info.fields) {
      const input = $('console-field-' + f.name);
      input.classList.remove('bad');
      if (input.type === 'number') {
        const v = Number(input.value);
        const [lo, hi] = fieldRange(f);
        if (input.value.trim() === '' || !Number.isInteger(v) || v < lo || v > hi) {
          input.classList.add('bad');
          bad = bad || `${f.name}: a whole number from ${lo} to ${hi}`;
          continue;
        }
        fields[f.name] = v;
      } else if (f.type === 'readings') {
        // "id:value id:value ..."
        const list = input.value.trim() ? input.value.trim().split(/[\s,]+/) : [];
        fields[f.name] = list.map((p) => { const [id, value] = p.split(':').map(Number); return { id, value }; });
      } else {
        fields[f.name] = input.value;
      }
    }
    const tag = $('console-tag').value.trim();
    if (tag !== '' && (!/^\d+$/.test(tag) || Number(tag) < 1 || Number(tag) > 255)) {
      bad = bad || 'tag: a whole number from 1 to 255, or empty for roverd to pick one';
      $('console-tag').classList.add('bad');
    } else $('console-tag').classList.remove('bad');
    const waitText = $('console-wait').value.trim();
    const wait = waitText === '' ? 1000 : Number(waitText);
    if (!Number.isInteger(wait) || wait < 0 || wait > 10000) {
      bad = bad || 'wait ms: a whole number from 0 to 10000';
      $('console-wait').classList.add('bad');
    } else $('console-wait').classList.remove('bad');
    const out = $('console-reply');
    if (bad) {
      out.dataset.status = 'invalid';
      out.textContent = bad;
      return;
    }
    const body = { device, name: info.name, fields };
    if (tag !== '') body.tag = Number(tag);
    out.dataset.status = 'sending';
    out.textContent = 'sending…';
    const r = await post(`/api/request?wait=${wait}`, body);
    page.lastReply = r;
    out.dataset.status = String(r.status);
    const reply = r.body && r.body.reply;
    const note = reply && reply.decoded === false
      ? `reply arrived (opcode ${reply.opcode}), not decoded: payload ${reply.payload || '(empty)'}\n` : '';
    out.textContent = `HTTP ${r.status}\n` + note + JSON.stringify(r.body, null, 2);
  }

  // ---- lines and banner ----------------------------------------------------

  function showLine(name, L) {
    if (!L || !L.state) return;
    L = Object.assign({}, L, { seen: Date.now() });
    page.lines[name] = L;
    const box = $('lines');
    let row = box.querySelector(`[data-line="${CSS.escape(name)}"]`);
    if (!row) {
      row = el('div', { class: 'line', 'data-line': name });
      box.append(row);
    }
    row.dataset.state = L.state;
    row.textContent = `${name}: ${L.state}` + (L.reason ? ` (${L.reason})` : '');
    showBanner();
  }

  // "since" is how long the line has been in its state when roverd said so
  // (seconds), or an epoch time; either way the banner counts on from it.
  function lostFor(L) {
    const since = Number(L.since) || 0;
    if (since > 1e9) return Math.max(0, Date.now() / 1000 - since);
    return since + (Date.now() - L.seen) / 1000;
  }

  function showBanner() {
    const banner = $('line-banner');
    const lost = Object.entries(page.lines).filter(([, L]) => L.state === 'lost');
    const parts = lost.map(([name, L]) =>
      `${name} line lost${L.reason ? ': ' + L.reason : ''}; recovering for ${lostFor(L).toFixed(0)} s`);
    if (!page.streamOpen && page.ready) parts.unshift('no connection to roverd, retrying');
    banner.hidden = parts.length === 0;
    banner.dataset.lines = lost.map(([n]) => n).join(' ');
    banner.textContent = parts.join(' · ');
  }

  // ---- counters chart --------------------------------------------------------

  // Byte counts and the core's own event count dwarf the packet counters;
  // they start hidden and a click on the legend shows them.
  const chart = { samples: [], prev: null, names: '', hidden: new Set(), seen: new Set() };
  const startsHidden = (k) => /bytes|events/i.test(k);

  function flatten(obj, prefix = '', out = {}) {
    for (const [k, v] of Object.entries(obj || {})) {
      if (!prefix && k === 'time') continue;
      const key = prefix ? `${prefix}.${k}` : k;
      if (typeof v === 'number') out[key] = v;
      else if (v && typeof v === 'object') flatten(v, key, out);
    }
    return out;
  }

  function showStats(stats) {
    const flat = flatten(stats);
    const t = typeof stats.time === 'number' ? stats.time : Date.now() / 1000;
    // The state at load and the stream's first event come close together:
    // a rate over so short a span would only be noise.
    const soon = chart.prev && t - chart.prev.t < 0.5;
    if (chart.prev && !soon) {
      const dt = Math.max(0.001, t - chart.prev.t);
      const rates = {};
      for (const [k, v] of Object.entries(flat)) {
        if (k in chart.prev.v) rates[k] = Math.max(0, (v - chart.prev.v[k]) / dt);
      }
      chart.samples.push(rates);
      if (chart.samples.length > CHART_SAMPLES) chart.samples.shift();
    }
    if (!soon) chart.prev = { t, v: flat };
    const table = $('stats-table');
    for (const [k, v] of Object.entries(flat)) {
      let row = table.querySelector(`tr[data-stat="${CSS.escape(k)}"]`);
      if (!row) {
        row = el('tr', { 'data-stat': k }, el('td', { text: k }), el('td'));
        table.append(row);
      }
      row.children[1].textContent = String(v);
    }
    drawChart();
  }

  function drawChart() {
    const canvas = $('stats-chart');
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(200, canvas.clientWidth), h = canvas.clientHeight || 160;
    if (canvas.width !== Math.round(w * dpr)) { canvas.width = Math.round(w * dpr); canvas.height = Math.round(h * dpr); }
    const ctx = canvas.getContext('2d');
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    // Only the counters that moved in the window are drawn.
    const moving = new Set();
    for (const s of chart.samples) for (const [k, v] of Object.entries(s)) if (v > 0) moving.add(k);
    const names = [...moving].sort();
    for (const k of names) {
      if (!chart.seen.has(k)) { chart.seen.add(k); if (startsHidden(k)) chart.hidden.add(k); }
    }
    const drawn = names.filter((k) => !chart.hidden.has(k));
    let top = 1;
    for (const s of chart.samples) for (const k of drawn) top = Math.max(top, s[k] || 0);
    const style = getComputedStyle(canvas);
    ctx.strokeStyle = style.getPropertyValue('--grid') || '#ccc';
    ctx.fillStyle = style.color;
    ctx.font = '11px sans-serif';
    ctx.lineWidth = 1;
    for (const f of [0, 0.5, 1]) {
      const y = 6 + (h - 18) * (1 - f);
      ctx.beginPath(); ctx.moveTo(34, y); ctx.lineTo(w, y); ctx.stroke();
      ctx.fillText((top * f).toFixed(top * f < 10 ? 1 : 0), 0, y + 4);
    }
    ctx.fillText('per second, last ' + CHART_SAMPLES + ' s', 40, h - 2);
    const n = chart.samples.length;
    names.forEach((k, i) => {
      if (chart.hidden.has(k)) return;
      ctx.strokeStyle = COLOURS[i % COLOURS.length];
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      chart.samples.forEach((s, j) => {
        const x = 34 + ((w - 34) * (j + CHART_SAMPLES - n)) / (CHART_SAMPLES - 1);
        const y = 6 + (h - 18) * (1 - (s[k] || 0) / top);
        if (j === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
      });
      ctx.stroke();
    });
    const legendKey = names.map((k) => k + (chart.hidden.has(k) ? '-' : '+')).join();
    if (legendKey !== chart.names) {
      chart.names = legendKey;
      $('stats-legend').replaceChildren(...names.map((k, i) => {
        const swatch = el('i', { class: 'swatch' });
        // colours through the CSSOM, which the page's policy allows
        swatch.style.background = COLOURS[i % COLOURS.length];
        const item = el('button', { type: 'button', class: 'legend-item', 'data-stat': k,
          'aria-pressed': chart.hidden.has(k) ? 'false' : 'true' }, swatch, k);
        item.addEventListener('click', () => {
          if (chart.hidden.has(k)) chart.hidden.delete(k); else chart.hidden.add(k);
          drawChart();
        });
        return item;
      }));
    }
  }

  // ---- log -------------------------------------------------------------------

  // The list shows the newest matching entries first. New entries are put
  // on top as they come (a full rebuild at every tick would hold the page
  // up for longer than a report takes to show); a new filter rebuilds it.
  const log = { entries: [], seq: 0, shown: 0, full: true };

  function addLog(topic, text, time, extra = {}) {
    const e = Object.assign({ seq: ++log.seq, topic, text, time }, extra);
    e.hay = (topic + ' ' + text).toLowerCase();
    log.entries.push(e);
    if (log.entries.length > LOG_KEEP) log.entries.splice(0, log.entries.length - LOG_KEEP);
  }

  function logRow(e) {
    return el('li', { 'data-topic': e.topic, 'data-device': e.device, 'data-name': e.name },
      el('time', { text: clock(e.time) }), ' ', el('span', { text: e.text }));
  }

  function renderLog() {
    if ($('log-pause').checked || (!log.full && log.shown === log.seq)) return;
    const words = $('log-filter').value.toLowerCase().split(/\s+/).filter(Boolean);
    const list = $('log');
    const rows = [];
    for (let i = log.entries.length - 1; i >= 0 && rows.length < LOG_SHOW; i--) {
      const e = log.entries[i];
      if (!log.full && e.seq <= log.shown) break;
      if (words.every((w) => e.hay.includes(w))) rows.push(logRow(e));
    }
    if (log.full) list.replaceChildren(...rows);
    else list.prepend(...rows);
    while (list.children.length > LOG_SHOW) list.lastChild.remove();
    log.full = false;
    log.shown = log.seq;
    $('log-count').textContent = `${list.children.length} shown of ${log.entries.length} kept`;
  }

  // ---- stream ----------------------------------------------------------------

  function parse(ev) {
    try { return JSON.parse(ev.data); } catch (e) { return null; }
  }

  function connect() {
    const es = new EventSource('/api/stream');
    const stateOf = (s) => { const p = $('stream-state'); p.dataset.state = s; p.textContent = s; };
    es.onopen = () => {
      page.streamOpen = true;
      stateOf('live');
      // what happened while the stream was away
      loadState().catch((e) => addLog('page', e.message));
      showBanner();
    };
    es.onerror = () => {
      page.streamOpen = false;
      stateOf(es.readyState === EventSource.CLOSED ? 'closed' : 'reconnecting');
      showBanner();
      if (es.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
    };
    es.addEventListener('message', (ev) => {
      const m = parse(ev);
      if (!m) return;
      showMessage(m);
      addLog('message', formatMessage(m), m.time, { device: m.device, name: m.name });
    });
    es.addEventListener('line', (ev) => {
      const L = parse(ev);
      if (!L || !L.line) return;
      page.lineEvents[L.line] = (page.lineEvents[L.line] || 0) + 1;
      showLine(L.line, L);
      addLog('line', `${L.line} ${L.state}${L.reason ? ' (' + L.reason + ')' : ''}`);
    });
    es.addEventListener('camera', (ev) => {
      const c = parse(ev);
      if (!c) return;
      showCamera(c);
    });
    es.addEventListener('stats', (ev) => {
      const s = parse(ev);
      if (s) showStats(s);
    });
    es.addEventListener('deadman', (ev) => {
      const d = parse(ev) || {};
      const q = d.request || {};
      const what = [q.device, q.name].filter(Boolean).join(' ');
      const text = d.sent === false
        ? `deadman: the driving client went quiet, the stop could not be sent (${d.error || 'line down'})`
        : `deadman: the driving client went quiet, stop sent${what ? ' (' + what + ')' : ''}`;
      const n = $('deadman-notice');
      n.textContent = text + ' at ' + clock();
      n.dataset.time = String(Date.now());
      n.dataset.request = what;
      n.dataset.sent = d.sent === false ? '0' : '1';
      n.hidden = false;
      clearTimeout(n.hideTimer);
      n.hideTimer = setTimeout(() => { n.hidden = true; }, 10000);
      addLog('deadman', text + ' ' + JSON.stringify(d));
    });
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

  // ---- start -----------------------------------------------------------------

  function tokenForm() {
    $('token-input').value = token() ? '••••••••' : '';
    $('token-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const v = $('token-input').value.trim();
      if (v && v !== '••••••••') {
        try { sessionStorage.setItem(TOKEN_KEY, v); } catch (e) { /* storage off: nothing kept */ }
        $('token-input').value = '••••••••';
        if (page.access === 'token') setAccess('write');
      }
    });
    $('token-clear').addEventListener('click', () => {
      try { sessionStorage.removeItem(TOKEN_KEY); } catch (e) { /* nothing kept */ }
      $('token-input').value = '';
    });
  }

  async function start() {
    buildSonar();
    buildDial();
    buildJoystick();
    buildBeacon();
    tokenForm();
    $('camera-home').addEventListener('click', async () => {
      showResult('camera-result', await post('/api/camera', { camera: 'home' }));
    });
    $('log-filter').addEventListener('input', () => { log.full = true; renderLog(); });
    $('log-pause').addEventListener('change', () => { log.full = true; renderLog(); });
    $('log-clear').addEventListener('click', () => { log.entries = []; log.full = true; renderLog(); });
    setInterval(renderLog, 200);
    setInterval(showBanner, 1000);
    window.addEventListener('resize', drawChart);
    try {
      page.describe = await getJson('/api/describe');
      buildConsole();
      buildAsks();
      await loadState();
    } catch (e) {
      const b = $('line-banner');
      b.hidden = false;
      b.textContent = 'cannot load the robot: ' + e.message;
      return;
    }
    connect();
    page.ready = true;
    document.body.dataset.ready = '1';
  }

  document.addEventListener('DOMContentLoaded', start);
})();
