// The messages log: the last thousand events, newest first; the filter
// keeps lines holding every word typed, pause holds the list.
import { $, el, clock } from '../core/dom.js';

const LOG_KEEP = 1000;
const LOG_SHOW = 200;

// The list shows the newest matching entries first. New entries are put
// on top as they come (a full rebuild at every tick would hold the page
// up for longer than a report takes to show); a new filter rebuilds it.
const log = { entries: [], seq: 0, shown: 0, full: true };

export function addLog(topic, text, time, extra = {}) {
  const e = Object.assign({ seq: ++log.seq, topic, text, time }, extra);
  e.hay = (topic + ' ' + text).toLowerCase();
  log.entries.push(e);
  if (log.entries.length > LOG_KEEP) log.entries.splice(0, log.entries.length - LOG_KEEP);
}

function logRow(e) {
  return el('li', { 'data-topic': e.topic, 'data-device': e.device, 'data-name': e.name },
    el('time', { text: clock(e.time) }), ' ', el('span', { text: e.text }));
}

export function renderLog() {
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

export function buildLog() {
  $('log-filter').addEventListener('input', () => { log.full = true; renderLog(); });
  $('log-pause').addEventListener('change', () => { log.full = true; renderLog(); });
  $('log-clear').addEventListener('click', () => { log.entries = []; log.full = true; renderLog(); });
  setInterval(renderLog, 200);
}
