// The event stream (/api/stream, server-sent events): each topic's JSON to
// its handler, and the stream's own state to the header's pill. The
// browser reopens a stream that drops; one it gives up on (closed) is the
// caller's to reopen.
import { $ } from './dom.js';
import { page } from './page.js';

function parse(ev) {
  try { return JSON.parse(ev.data); } catch (e) { return null; }
}

// handlers: {open(), down(closed), and a function per topic taking its
// JSON, or null when the event's data is not JSON}.
export function connect(path, handlers) {
  const es = new EventSource(path);
  const stateOf = (s) => { const p = $('stream-state'); p.dataset.state = s; p.textContent = s; };
  es.onopen = () => {
    page.streamOpen = true;
    stateOf('live');
    handlers.open();
  };
  es.onerror = () => {
    page.streamOpen = false;
    const closed = es.readyState === EventSource.CLOSED;
    stateOf(closed ? 'closed' : 'reconnecting');
    handlers.down(closed);
  };
  for (const topic of ['message', 'line', 'camera', 'stats', 'deadman']) {
    es.addEventListener(topic, (ev) => handlers[topic](parse(ev)));
  }
  return es;
}
