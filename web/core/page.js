// What tests and the benchmark read (window.roverPage): the latest values,
// and for every message drawn the time it was read by roverd and the time
// it was shown.

const MARKS_KEEP = 20000;

export const page = {
  ready: false,
  describe: null,
  latest: new Map(),       // "device/name" -> message
  lines: {},
  lineEvents: {},          // line -> how many stream events it has had
  camera: null,
  access: 'write',         // 'write', 'read-only', 'token' (a request was refused for want of one)
  refused: 0,              // answers 401 (token missing or wrong) so far
  marks: [],               // {key, time (roverd, s), shown (epoch ms)}
  lastReply: null,
  streamOpen: false,
  waitingForToken: false,  // the stream was refused (401); the token field reopens it
};
window.roverPage = page;

function now() { return performance.timeOrigin + performance.now(); }

export function mark(msg) {
  if (page.marks.length >= MARKS_KEEP) page.marks.splice(0, MARKS_KEEP / 2);
  page.marks.push({ key: msg.device + '/' + msg.name, tag: msg.tag, time: msg.time, shown: now() });
}
