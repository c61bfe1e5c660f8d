// The joystick: its two values on a pad, the button byte as lamps.
import { $, el, sv } from '../core/dom.js';
import { valueFields, widthOf } from '../core/describe.js';

export function buildJoystick() {
  $('joystick-pad').append(
    sv('rect', { class: 'pad-face', x: -100, y: -100, width: 200, height: 200, rx: 14 }),
    sv('line', { class: 'dial-ring faint', x1: -100, y1: 0, x2: 100, y2: 0 }),
    sv('line', { class: 'dial-ring faint', x1: 0, y1: -100, x2: 0, y2: 100 }),
    sv('circle', { id: 'joystick-knob', class: 'dial-spot', r: 9, visibility: 'hidden' }));
}

export function showJoystick(m) {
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
