// The link's counters: per second over the last two minutes on a chart
// (only those that moved; a click on the legend hides or shows one), and
// their values in a table.
import { $, el } from '../core/dom.js';

const CHART_SAMPLES = 120;
const COLOURS = ['#2a7fde', '#e0533b', '#2fa36b', '#c98a00', '#8a4fd0', '#d04f9a', '#17a2b8', '#6c757d'];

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

export function showStats(stats) {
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

export function drawChart() {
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

export function buildStats() {
  window.addEventListener('resize', drawChart);
}
