// The system panel: the LCD text, and the system's and the controller's
// reports as tables of their fields.
import { $, el } from '../core/dom.js';
import { orderedFields } from '../core/describe.js';

// A message's fields as rows of the panel's table, one body per message.
export function showReport(m) {
  const table = $('system-report');
  const key = m.device + '/' + m.name;
  let body = table.querySelector(`tbody[data-message="${CSS.escape(key)}"]`);
  if (!body) {
    body = el('tbody', { 'data-message': key }, el('tr', {}, el('th', { colspan: 2, text: `${m.device} ${m.name}` })));
    table.append(body);
  }
  for (const [field, value] of orderedFields(m)) {
    if (typeof value === 'object') continue;
    let row = body.querySelector(`tr[data-field="${CSS.escape(field)}"]`);
    if (!row) {
      row = el('tr', { 'data-field': field }, el('td', { text: field }), el('td'));
      body.append(row);
    }
    row.children[1].textContent = typeof value === 'string' ? JSON.stringify(value) : String(value);
  }
}

// A message with text shows on the LCD; false when m has none.
export function showText(m) {
  for (const v of Object.values(m.fields || {})) {
    if (typeof v === 'string') {
      const lcd = $('lcd-text');
      lcd.textContent = v.length ? v : '\u00a0';
      lcd.dataset.message = m.device + '/' + m.name;
      return true;
    }
  }
  return false;
}
