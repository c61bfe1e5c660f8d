// The sonar ring: the sixteen readings around the robot, nearer echoes
// shorter and red, "–" for no echo.
import { $, sv, polar, wedge, clock } from '../core/dom.js';

const SONARS = 16;
const SONAR_RANGE = 3000;   // readings at or beyond this fill the whole track
const NO_ECHO = 65535;      // what a sonar reports when nothing came back
const ROBOT_R = 26;
const TRACK_R = 98;

// Sonar k faces k sixteenths of a turn clockwise from the front; its
// wedge leaves a small gap to each neighbour.
const SONAR_STEP = 360 / SONARS;
function sonarSpan(k) { return [k * SONAR_STEP - SONAR_STEP / 2 + 1.5, k * SONAR_STEP + SONAR_STEP / 2 - 1.5]; }

export function buildSonar() {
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

export function showSonar(m) {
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
