// Talking to roverd: reads of the JSON API, writes as POSTs with JSON
// bodies and, when a token was given, an Authorization header; and the
// page's access mode, which a refused write changes.
import { $ } from './dom.js';
import { page } from './page.js';

const TOKEN_KEY = 'roverd.token';

// The token kept for this browser tab, or ''.
export function token() {
  try { return sessionStorage.getItem(TOKEN_KEY) || ''; } catch (e) { return ''; }
}

export function keepToken(t) {
  try { sessionStorage.setItem(TOKEN_KEY, t); } catch (e) { /* storage off: nothing kept */ }
}

export function forgetToken() {
  try { sessionStorage.removeItem(TOKEN_KEY); } catch (e) { /* nothing kept */ }
}

export async function getJson(path) {
  const res = await fetch(path, { cache: 'no-store', credentials: 'same-origin' });
  if (!res.ok) throw new Error(path + ': HTTP ' + res.status);
  return res.json();
}

// POSTs body as JSON; always resolves with {status, body}.
export async function post(path, body) {
  const headers = { 'Content-Type': 'application/json' };
  const t = token();
  if (t) headers.Authorization = 'Bearer ' + t;
  let res;
  try {
    res = await fetch(path, { method: 'POST', headers, body: JSON.stringify(body), credentials: 'same-origin' });
  } catch (e) {
    return { status: 0, body: { error: 'roverd cannot be reached: ' + e.message } };
  }
  let data;
  try { data = await res.json(); } catch (e) { data = { error: 'the answer is not JSON (HTTP ' + res.status + ')' }; }
  noteAccess(res.status, data);
  return { status: res.status, body: data };
}

function noteAccess(status, data) {
  if (status === 403 && /read.?only/i.test((data && data.error) || '')) setAccess('read-only');
  else if (status === 401) setAccess('token');
  else if (status >= 200 && status < 300 && page.access === 'token') setAccess('write');
}

export function setAccess(mode) {
  page.access = mode;
  const pill = $('access-state');
  pill.dataset.access = mode;
  pill.textContent = { write: 'controls on', 'read-only': 'read-only', token: 'token needed' }[mode];
  const off = mode === 'read-only';
  document.body.classList.toggle('read-only', off);
  for (const c of document.querySelectorAll('.write, #console-fields input, #console-request')) c.disabled = off;
  if (mode === 'token') $('token-input').focus();
}

// A write's outcome beside its control: "sent", or roverd's reason.
export function showResult(id, r) {
  const e = $(id);
  e.dataset.status = String(r.status);
  e.classList.toggle('error', r.status < 200 || r.status >= 300);
  e.textContent = r.status >= 200 && r.status < 300 ? 'sent' : (r.body.error || 'HTTP ' + r.status);
}
