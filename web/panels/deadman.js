// The yellow notice that says when the deadman stopped the robot (or could
// not), for ten seconds.
import { $, clock } from '../core/dom.js';
import { addLog } from './log.js';

export function showDeadman(d) {
  const q = d.request || {};
  const what = [q.device, q.name].filter(Boolean).join(' ');
  const text = d.sent === false
    ? `deadman: the driving client went quiet, the stop could not be sent (${d.error || 'line down'})`
    : `deadman: the driving client went quiet, stop sent${what ? ' (' + what + ')' : ''}`;
  const n = $('deadman-notice');
  n.textContent = text + ' at ' + clock();
  n.dataset.time = String(Date.now());
  n.dataset.request = what;
  n.dataset.sent = d.sent === false ? '0' : '1';
  n.hidden = false;
  clearTimeout(n.hideTimer);
  n.hideTimer = setTimeout(() => { n.hidden = true; }, 10000);
  addLog('deadman', text + ' ' + JSON.stringify(d));
}
