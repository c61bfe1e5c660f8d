// The request console: every request of the description, a field per
// request field with its range, a tag and a wait; the answer as roverd
// gave it.
import { $, el } from '../core/dom.js';
import { page } from '../core/page.js';
import { infoOf } from '../core/describe.js';
import { post } from '../core/api.js';

// The values a request field takes, as the description gives them.
function fieldRange(f) {
  return [f.min, f.max];
}

export function buildConsole() {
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
