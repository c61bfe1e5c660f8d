// The event stream (/api/stream, server-sent events): each topic's JSON to
// its handler, and the stream's own state to the header's pill. A stream
// the browser gave up on is reopened after 2 s.
import { $ } from './dom.js';
import { page } from './page.js';

function parse(ev) {
  try { return JSON.parse(ev.data); } catch (e) { return null; }
}

// handlers: {open(), down(), and a function per topic taking its JSON, or
// null when the event's data is not JSON}.
export function connect(handlers) {
  const es = new EventSource('/api/stream');
  const stateOf = (s) => { const p = $('stream-state'); p.dataset.state = s; p.textContent = s; };
  es.onopen = () => {
    page.streamOpen = true;
    stateOf('live');
    handlers.open();
  };
  es.onerror = () => {
    page.streamOpen = false;
    stateOf(es.readyState === EventSource.CLOSED ? 'closed' : 'reconnecting');
    handlers.down();
    if (es.readyState === EventSource.CLOSED) setTimeout(() => connect(handlers), 2000);
  };
  for (const topic of ['message', 'line', 'camera', 'stats', 'deadman']) {
    es.addEventListener(topic, (ev) => handlers[topic](parse(ev)));
  }
}
