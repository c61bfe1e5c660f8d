// The camera dial: where the camera stands on a pan-tilt dial (direction
// is pan, the middle looks straight up, the ring is level, the shaded part
// is out of reach); a click points the camera there, "home" homes it.
import { $, sv, polar, wedge } from '../core/dom.js';
import { page } from '../core/page.js';
import { post, showResult } from '../core/api.js';

// The camera's reach in its own frame, thousandths of a radian, from the
// description ({panMin, panMax, tiltMin, tiltMax}); null until it is there.
let reach = null;

function tiltToR(t) { return (100 * (reach.tiltMax - t)) / (reach.tiltMax - reach.tiltMin); }
function dialPoint(pan, tilt) { return polar(tiltToR(tilt), (pan / 1000) * (180 / Math.PI)); }

export function buildDial() {
  $('camera-dial').addEventListener('click', dialClick);
  $('camera-home').addEventListener('click', async () => {
    showResult('camera-result', await post('/api/camera', { camera: 'home' }));
  });
}

// Draws the dial for the camera's reach (the description's "camera");
// once, before any position is shown.
export function drawDial(cameraReach) {
  if (reach || !cameraReach) return;
  reach = cameraReach;
  const dial = $('camera-dial');
  const right = (reach.panMax / 1000) * (180 / Math.PI);
  const left = 360 + (reach.panMin / 1000) * (180 / Math.PI);
  dial.dataset.reach = [reach.panMin, reach.panMax, reach.tiltMin, reach.tiltMax].join(' ');
  dial.append(
    sv('circle', { class: 'dial-face', r: 100 }),
    // behind the camera's reach
    sv('path', { class: 'dial-out', d: wedge(0.01, 100, right, left) }),
    sv('circle', { class: 'dial-ring', r: tiltToR(0) }),
    sv('circle', { class: 'dial-ring faint', r: tiltToR(reach.tiltMax / 2) }),
    sv('line', { class: 'dial-ring faint', x1: 0, y1: 0, x2: 0, y2: -100 }),
    // below the level ring, where the camera never points
    sv('text', { class: 'dial-label', x: 0, y: tiltToR(0) + 8, text: 'level' }),
    sv('text', { class: 'dial-label', x: 0, y: 4, text: 'up' }),
    sv('text', { class: 'dial-label', x: 0, y: -102, text: 'front' }),
    sv('path', { id: 'camera-target', class: 'dial-target', d: 'M-5 -5L5 5M-5 5L5 -5', visibility: 'hidden' }),
    sv('circle', { id: 'camera-spot', class: 'dial-spot', r: 5, visibility: 'hidden' }));
}

// A click on the dial: direction is pan, distance from the middle is tilt
// (the middle looks straight up, the level ring looks ahead).
function dialClick(ev) {
  if (page.access === 'read-only' || !reach) return;
  const dial = $('camera-dial');
  const pt = new DOMPoint(ev.clientX, ev.clientY).matrixTransform(dial.getScreenCTM().inverse());
  const r = Math.hypot(pt.x, pt.y);
  const pan = Math.max(reach.panMin, Math.min(reach.panMax, Math.atan2(pt.x, -pt.y) * 1000));
  const tilt = Math.max(reach.tiltMin, Math.min(reach.tiltMax,
    reach.tiltMax - (r / 100) * (reach.tiltMax - reach.tiltMin)));
  pointCamera(Math.round(pan / 2), Math.round(tilt / 2));
}

// Points the camera at pan, tilt in camera units. roverd takes the
// position in the camera's own frame (units doubled, as the camera reports
// it) and turns it into the camera client's angles.
async function pointCamera(panUnits, tiltUnits) {
  const pan = 2 * panUnits, tilt = 2 * tiltUnits;
  const dial = $('camera-dial');
  dial.dataset.targetPan = String(pan);
  dial.dataset.targetTilt = String(tilt);
  const [x, y] = dialPoint(pan, tilt);
  const target = $('camera-target');
  target.setAttribute('transform', `translate(${x.toFixed(1)} ${y.toFixed(1)})`);
  target.setAttribute('visibility', 'visible');
  const r = await post('/api/camera', { camera: 'panTilt', cameraPan: pan, cameraTilt: tilt });
  showResult('camera-result', r);
}

// The position in the camera's own frame (what it reports, in mrad).
export function showCamera(c) {
  if (!c || !reach || typeof c.cameraPan !== 'number' || typeof c.cameraTilt !== 'number') return;
  page.camera = c;
  const pan = c.cameraPan, tilt = c.cameraTilt;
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
