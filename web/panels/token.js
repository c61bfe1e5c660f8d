// The header's token field: a token entered is kept for the browser tab
// (sessionStorage, never in the address) and sent with every request;
// given(), once one is entered.
import { $ } from '../core/dom.js';
import { token, keepToken, forgetToken } from '../core/api.js';

export function buildTokenForm(given) {
  $('token-input').value = token() ? '••••••••' : '';
  $('token-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const v = $('token-input').value.trim();
    if (v && v !== '••••••••') {
      keepToken(v);
      $('token-input').value = '••••••••';
      given();
    }
  });
  $('token-clear').addEventListener('click', () => {
    forgetToken();
    $('token-input').value = '';
  });
}
