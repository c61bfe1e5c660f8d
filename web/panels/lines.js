// The line states, and the red banner that stays while a line is lost
// (with roverd's reason and for how long) or the stream to roverd is down
// (or refused until a token is given).
import { $, el } from '../core/dom.js';
import { page } from '../core/page.js';

export function showLine(name, L) {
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

export function showBanner() {
  const banner = $('line-banner');
  const lost = Object.entries(page.lines).filter(([, L]) => L.state === 'lost');
  const parts = lost.map(([name, L]) =>
    `${name} line lost${L.reason ? ': ' + L.reason : ''}; recovering for ${lostFor(L).toFixed(0)} s`);
  if (!page.streamOpen && page.ready) {
    parts.unshift(page.waitingForToken ? 'roverd needs its token: enter it above to reconnect'
                                       : 'no connection to roverd, retrying');
  }
  banner.hidden = parts.length === 0;
  banner.dataset.lines = lost.map(([n]) => n).join(' ');
  banner.textContent = parts.join(' · ');
}

export function buildLines() {
  setInterval(showBanner, 1000);  // the banner counts the seconds lost
}
