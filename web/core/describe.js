// The description (/api/describe) as the panels ask it: a message's
// fields, their widths and their payload order.
import { page } from './page.js';

// The description's view of a message: its fields by name, or null.
export function infoOf(device, name) {
  if (!page.describe) return null;
  const dev = page.describe.devices.find((d) => d.name === device);
  if (!dev) return null;
  return dev.messages.find((m) => m.name === name) || dev.requests.find((m) => m.name === name) || null;
}

export function deviceOf(name) {
  return page.describe ? page.describe.devices.find((d) => d.name === name) : undefined;
}

export function widthOf(device, name, field, value) {
  const info = infoOf(device, name);
  const f = info && info.fields.find((x) => x.name === field);
  if (f && f.width) return f.width;
  return value <= 0xff && value >= 0 ? 1 : value <= 0xffff && value >= 0 ? 2 : 4;
}

// A message's fields in payload order (the description's), whatever order
// the JSON object came in.
export function orderedFields(m) {
  const fields = m.fields || {};
  const info = infoOf(m.device, m.name);
  if (!info) return Object.entries(fields);
  const known = info.fields.map((f) => f.name).filter((n) => n in fields);
  const rest = Object.keys(fields).filter((n) => !known.includes(n));
  return [...known, ...rest].map((n) => [n, fields[n]]);
}

// Fields that carry the robot's values, not the link's bookkeeping.
export function valueFields(m) {
  return orderedFields(m).filter(([k, v]) => k !== 'retval' && k !== 'timeStamp' && typeof v === 'number');
}
