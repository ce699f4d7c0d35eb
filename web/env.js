// The Environment panel of an app's page: its variables, a form to add or replace one, and
// per variable edit (plain) or replace (secret) and delete. Secret values are never fetched
// back: the API shows them as null, the panel as dots.

import { APIError, json } from './api.js';
import { el, timeNode } from './util.js';

export function showEnv(id) {
  const $ = (x) => document.getElementById(x);
  const form = $('env-form');
  const name = $('env-name');
  const value = $('env-value');
  const secret = $('env-secret');
  const error = $('env-error');

  const showError = (e) => {
    error.textContent = e instanceof APIError ? e.message : `Request failed: ${e.message}`;
    error.hidden = false;
  };

  const fill = (v, replacing) => {
    name.value = v.name;
    value.value = replacing ? '' : v.value ?? '';
    secret.checked = v.secret;
    value.placeholder = replacing ? 'new secret value' : '';
    $('env-save').textContent = replacing ? 'Replace secret' : 'Save variable';
    value.focus();
  };

  const remove = async (v) => {
    if (!confirm(`Delete ${v.name}?`)) return;
    error.hidden = true;
    try {
      await json(`/api/repos/${id}/env/${encodeURIComponent(v.name)}`, { method: 'DELETE' });
      await reload();
    } catch (e) {
      showError(e);
    }
  };

  const render = (rows) => {
    $('env-empty').hidden = rows.length > 0;
    $('env-table').hidden = rows.length === 0;
    $('env-table').tBodies[0].replaceChildren(...rows.map((v) => {
      const change = el('button', { type: 'button', text: v.secret ? 'Replace' : 'Edit',
        'aria-label': `${v.secret ? 'Replace' : 'Edit'} ${v.name}` });
      change.addEventListener('click', () => fill(v, v.secret));
      const del = el('button', { type: 'button', class: 'danger', text: 'Delete',
        'aria-label': `Delete ${v.name}` });
      del.addEventListener('click', () => remove(v));
      const shown = v.secret
        ? el('span', { class: 'secret-value', text: '••••', title: 'secret' })
        : el('span', { class: 'mono', text: v.value });
      return el('tr', { 'data-name': v.name },
        el('td', { class: 'mono', text: v.name }), el('td', {}, shown),
        el('td', {}, timeNode(v.updated_at)), el('td', { class: 'env-actions' }, change, del));
    }));
  };

  const reload = async () => {
    try {
      render((await json(`/api/repos/${id}/env`)) || []);
    } catch (e) {
      showError(e);
    }
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    error.hidden = true;
    const body = JSON.stringify({ value: value.value, secret: secret.checked });
    try {
      await json(`/api/repos/${id}/env/${encodeURIComponent(name.value.trim())}`, {
        method: 'PUT', headers: { 'Content-Type': 'application/json' }, body,
      });
      form.reset();
      value.placeholder = '';
      $('env-save').textContent = 'Save variable';
      await reload();
    } catch (e) {
      showError(e);
    }
  });

  reload();
  return { reload };
}
