// Motion and command bytes: brake, the command bytes the command-byte
// device is known to take, any other printable byte; and the ask buttons
// of the panels that show an answer (the LCD text, the joystick).
import { $, el } from '../core/dom.js';
import { deviceOf } from '../core/describe.js';
import { post, showResult } from '../core/api.js';

export function buildBeacon() {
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
// the answer, so a person can ask for the LCD text or the joystick; and
// brake, when the controller takes it. Needs the description.
export function buildAsks() {
  for (const [device, box] of [['system', 'system-asks'], ['joystick', 'joystick-asks']]) {
    const dev = deviceOf(device);
    if (!dev) continue;
    for (const r of dev.requests.filter((q) => q.fields.length === 0)) {
      const b = el('button', { class: 'write', type: 'button', 'data-ask': `${device}/${r.name}`, text: r.name, title: r.doc || '' });
      b.addEventListener('click', () => post('/api/request?wait=1000', { device, name: r.name, fields: {} }));
      $(box).append(b);
    }
  }
  const motion = deviceOf('motion');
  const brake = motion && motion.requests.find((q) => q.name === 'brakeSetReq');
  $('brake').hidden = !brake;
  $('brake').addEventListener('click', async () => {
    showResult('brake-result', await post('/api/request?wait=1000', { device: 'motion', name: 'brakeSetReq', fields: {} }));
  });
}
