// The header's token field: a token entered is kept for the browser tab
// (sessionStorage, never in the address) and sent with every write.
import { $ } from '../core/dom.js';
import { page } from '../core/page.js';
import { token, keepToken, forgetToken, setAccess } from '../core/api.js';

export function buildTokenForm() {
  $('token-input').value = token() ? '••••••••' : '';
  $('token-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const v = $('token-input').value.trim();
    if (v && v !== '••••••••') {
      keepToken(v);
      $('token-input').value = '••••••••';
      if (page.access === 'token') setAccess('write');
    }
  });
  $('token-clear').addEventListener('click', () => {
    forgetToken();
    $('token-input').value = '';
  });
}
