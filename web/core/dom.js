// DOM helpers every panel uses: an element by id, elements and SVG
// elements with attributes and children, the ring geometry of the round
// panels, and a clock time for what the page shows.

const SVG = 'http://www.w3.org/2000/svg';

export const $ = (id) => document.getElementById(id);

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  setAttrs(e, attrs);
  for (const c of children) e.append(c);
  return e;
}

export function sv(tag, attrs = {}, ...children) {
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

// A point r from the middle, deg clockwise from straight up.
export function polar(r, deg) {
  const a = (deg * Math.PI) / 180;
  return [r * Math.sin(a), -r * Math.cos(a)];
}

// The path of a ring's piece between radii r0 and r1, angles d0 and d1.
export function wedge(r0, r1, d0, d1) {
  const [x0, y0] = polar(r0, d0), [x1, y1] = polar(r1, d0);
  const [x2, y2] = polar(r1, d1), [x3, y3] = polar(r0, d1);
  const f = (n) => n.toFixed(2);
  return `M${f(x0)} ${f(y0)}L${f(x1)} ${f(y1)}A${r1} ${r1} 0 0 1 ${f(x2)} ${f(y2)}` +
         `L${f(x3)} ${f(y3)}A${r0} ${r0} 0 0 0 ${f(x0)} ${f(y0)}Z`;
}

export function clock(t) {
  const d = t ? new Date(t * 1000) : new Date();
  return d.toTimeString().slice(0, 8) + '.' + String(d.getMilliseconds()).padStart(3, '0');
}
