// The fleet page: asks roverfleet for /api/fleet once a second and draws
// one card per robot: status, line states, the sonar ring, counters and a
// link to the robot's own page. Everything from the broker is shown as
// text (never as markup), and a page link is used only when it is http(s).
'use strict';

const SVG = 'http://www.w3.org/2000/svg';
const NO_ECHO = 65535;
const RING_MAX = 3000;  // readings at or beyond this are drawn at the rim

function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function badge(state, label) {
  const known = ['online', 'offline', 'up', 'lost', 'off'].includes(state) ? state : 'unknown';
  return el('span', { class: 'badge ' + known, title: state }, label);
}

// Sixteen sonars around the robot, sonar 0 ahead, counted clockwise.
function sonarRing(values) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '-60 -60 120 120');
  svg.setAttribute('class', 'sonar');
  const body = document.createElementNS(SVG, 'circle');
  body.setAttribute('r', '8');
  body.setAttribute('fill', '#556');
  svg.appendChild(body);
  for (let k = 0; k < 16; k++) {
    const v = Array.isArray(values) ? values[k] : null;
    const a = (k / 16) * 2 * Math.PI - Math.PI / 2;
    const known = typeof v === 'number';
    const r = known && v !== NO_ECHO ? 10 + 45 * Math.min(v, RING_MAX) / RING_MAX : 55;
    const ray = document.createElementNS(SVG, 'line');
    ray.setAttribute('x1', String(10 * Math.cos(a)));
    ray.setAttribute('y1', String(10 * Math.sin(a)));
    ray.setAttribute('x2', String(r * Math.cos(a)));
    ray.setAttribute('y2', String(r * Math.sin(a)));
    ray.setAttribute('stroke', !known ? '#ccc' : v === NO_ECHO ? '#9bd' : '#d60');
    ray.setAttribute('stroke-width', '3');
    const title = document.createElementNS(SVG, 'title');
    title.textContent = 'sonar ' + k + ': ' + (!known ? 'no reading' : v === NO_ECHO ? 'no echo' : v);
    ray.appendChild(title);
    svg.appendChild(ray);
  }
  return svg;
}

function safePage(url) {
  return typeof url === 'string' && /^https?:\/\//.test(url) ? url : null;
}

function card(robot) {
  const c = el('div', { class: 'robot is-' + robot.state, 'data-robot': robot.id });
  const h = el('h2');
  h.appendChild(el('span', { class: 'id' }, robot.id));
  h.appendChild(badge(robot.state, robot.state));
  if (robot.stale) {
    // Its site's bridge is down or it fell silent: what is shown may be old.
    h.appendChild(el('span', { class: 'badge stale', title: 'not heard from lately' }, 'stale'));
    c.classList.add('stale');
  }
  if (typeof robot.site === 'string') h.appendChild(el('span', { class: 'site' }, robot.site));
  c.appendChild(h);
  const lines = el('div', { class: 'lines' });
  for (const [name, l] of Object.entries(robot.lines || {})) {
    const b = badge(l.state, name + ' ' + l.state);
    if (l.reason) b.title = l.reason;
    b.classList.add('line');
    lines.appendChild(b);
  }
  c.appendChild(lines);
  c.appendChild(sonarRing(robot.sonar));
  const stats = (robot.stats && robot.stats.stats) || {};
  const meta = el('div', { class: 'meta' });
  const seen = robot.lastSeen ? new Date(robot.lastSeen * 1000).toLocaleTimeString() : 'never';
  meta.textContent = 'last heard ' + seen + ' · ' + robot.messages + ' sonar messages' +
      (typeof stats.packets === 'number' ? ' · ' + stats.packets + ' packets' : '');
  c.appendChild(meta);
  const page = safePage(robot.page);
  if (page) {
    const a = el('a', { class: 'open', href: page, target: '_blank', rel: 'noopener noreferrer' },
                 'open ' + robot.id + '’s page');
    c.appendChild(a);
  }
  return c;
}

async function refresh() {
  const broker = document.getElementById('broker');
  try {
    const r = await fetch('api/fleet', { cache: 'no-store' });
    if (!r.ok) throw new Error('HTTP ' + r.status);
    const fleet = await r.json();
    const online = fleet.robots.filter((x) => x.state === 'online').length;
    const down = (fleet.sites || []).filter((x) => x.bridge !== 'up').map((x) => x.name);
    broker.textContent = (fleet.connected ? 'broker connected' : 'broker not reachable') + ' · ' +
        fleet.robots.length + ' robots seen, ' + online + ' online' +
        (down.length ? ' · cut off: ' + down.join(', ') : '');
    broker.className = fleet.connected ? '' : 'down';
    const list = document.getElementById('robots');
    list.replaceChildren(...fleet.robots.map(card));
  } catch (e) {
    broker.textContent = 'fleet view not reachable: ' + e.message;
    broker.className = 'down';
  }
}

refresh();
setInterval(refresh, 1000);
