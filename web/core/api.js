// Talking to roverd: reads of the JSON API and writes as POSTs with JSON
// bodies, each with an Authorization header when a token was given; and
// the page's access mode, which a refusal changes.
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

function withToken(headers = {}) {
  const t = token();
  if (t) headers.Authorization = 'Bearer ' + t;
  return headers;
}

// The stream's address: an EventSource sends no headers, so the token, when
// there is one, goes in the query.
export function streamPath() {
  const t = token();
  return t ? '/api/stream?token=' + encodeURIComponent(t) : '/api/stream';
}

// A read; throws an Error with the HTTP status (0: roverd not reached). A
// read refused for want of the token (401) turns the page to asking for it.
export async function getJson(path) {
  let res;
  try {
    res = await fetch(path, { cache: 'no-store', credentials: 'same-origin', headers: withToken() });
  } catch (e) {
    throw Object.assign(new Error(path + ': roverd cannot be reached: ' + e.message), { status: 0 });
  }
  if (res.status === 401) {
    page.refused += 1;
    setAccess('token');
  }
  if (!res.ok) throw Object.assign(new Error(path + ': HTTP ' + res.status), { status: res.status });
  return res.json();
}

// POSTs body as JSON; always resolves with {status, body}.
export async function post(path, body) {
  const headers = withToken({ 'Content-Type': 'application/json' });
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
  else if (status === 401) { page.refused += 1; setAccess('token'); }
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
