// Digital I/O: every value field of the digital I/O messages as a row of
// lamps, bit 7 (or 31) first, with the value in hexadecimal.
import { $, el } from '../core/dom.js';
import { valueFields, widthOf } from '../core/describe.js';

function lampRow(key, label, value, width) {
  let row = document.querySelector(`#dio-lamps [data-dio="${CSS.escape(key)}"]`);
  const bits = width * 8;
  if (!row || row.querySelectorAll('.lamp').length !== bits) {
    if (row) row.remove();
    row = el('div', { class: 'lamp-row', 'data-dio': key },
      el('span', { class: 'lamp-label', text: label }), el('span', { class: 'lamps' }),
      el('code', { class: 'lamp-value' }));
    for (let b = bits - 1; b >= 0; b--) {
      row.children[1].append(el('span', { class: 'lamp', 'data-bit': b, title: 'bit ' + b }));
      if (b % 8 === 0 && b) row.children[1].append(el('span', { class: 'lamp-gap' }));
    }
    $('dio-lamps').append(row);
  }
  const v = BigInt.asUintN(bits, BigInt(value));
  row.dataset.value = v.toString();
  for (const lamp of row.querySelectorAll('.lamp')) {
    lamp.dataset.on = (v >> BigInt(lamp.dataset.bit)) & 1n ? '1' : '0';
  }
  row.children[2].textContent = '0x' + v.toString(16).toUpperCase().padStart(width * 2, '0');
}

export function showDio(m) {
  for (const [field, value] of valueFields(m)) {
    lampRow(`${m.name}/${field}`, `${m.name} ${field}`, value, widthOf(m.device, m.name, field, value));
  }
  return true;
}
