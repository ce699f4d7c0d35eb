// The apps list (one user's repositories, or every deployed one) and the register form.
// The list follows /api/events: a record replaces the one shown when it is not older, and
// an `event: reset` reloads the whole list from the API.

import { APIError, json } from './api.js';
import { openStream } from './stream.js';
import { setupQueuePanel } from './progress.js';
import { appName, badge, el, errorShown, notOlder, refreshTimes, statusWord, timeNode } from './util.js';

const USER_KEY = 'korvane.user_id';

export function showList(params, setLive) {
  const view = document.getElementById('list-view');
  view.hidden = false;
  const list = document.getElementById('apps');
  const empty = document.getElementById('list-empty');
  const note = document.getElementById('list-note');
  const listError = document.getElementById('list-error');
  const userInput = document.getElementById('user-id');
  const allLink = document.getElementById('all-link');

  let user = params.get('user_id');
  if (user === null && params.get('view') !== 'deployed') user = localStorage.getItem(USER_KEY);
  let hint = '';
  // Shows the apps of `u` (every deployed app when empty).
  const showUser = (u) => {
    user = u || null;
    if (user) localStorage.setItem(USER_KEY, user);
    userInput.value = user || '';
    document.getElementById('reg-user').value = user || '';
    if (user) allLink.removeAttribute('aria-current');
    else allLink.setAttribute('aria-current', 'page');
    document.getElementById('list-title').textContent = user ? `Apps of ${user}` : 'Deployed apps';
    hint = user ? '' : ' Enter a user ID to see all of one user’s apps.';
  };
  showUser(user);

  // Which records this view shows: as GET /api/repos?user_id=U or GET /api/repos would.
  const wanted = (r) => (user ? r.user_id === user : r.status === 'deployed');
  const records = new Map();
  // Each shown app's replica count (its settings), read once and again on settings_updated.
  const replicas = new Map();
  const asked = new Set();
  const appSettings = new Map(); // the settings read for each shown app, for its Visit links
  const readReplicas = async (id) => {
    asked.add(id);
    try {
      const read = await json(`/api/repos/${id}/settings`);
      appSettings.set(id, read);
      replicas.set(id, read.replicas);
    } catch {
      replicas.set(id, '—');
    }
    const dd = list.querySelector(`li[data-id="${id}"] dd.replicas`);
    if (dd) dd.textContent = String(replicas.get(id));
    showVisit(id);
  };
  // The queue panel and each deployed app's Visit links (progress.js).
  const queue = setupQueuePanel();
  const showVisit = async (id) => {
    const r = records.get(id);
    const node = r ? await queue.visit(r, appSettings.get(id)) : null;
    const slot = list.querySelector(`li[data-id="${id}"] .app-visit`);
    if (slot) slot.replaceChildren(...(node ? [node] : []));
  };

  const card = (r) => {
    const b = el('span');
    badge(b, r.status);
    const meta = el('dl', { class: 'meta' },
      el('div', {}, el('dt', { text: 'Image' }), el('dd', { class: 'mono', text: r.image_tag || '—' })),
      el('div', {}, el('dt', { text: 'Kind' }), el('dd', { text: r.type || '—' })),
      el('div', {}, el('dt', { text: 'Replicas' }),
        el('dd', { class: 'replicas', text: replicas.has(r.id) ? String(replicas.get(r.id)) : '…' })),
      el('div', {}, el('dt', { text: 'Created' }), el('dd', {}, timeNode(r.created_at))),
      el('div', {}, el('dt', { text: 'Updated' }), el('dd', {}, timeNode(r.updated_at))));
    return el('li', { class: 'app', 'data-id': String(r.id), 'data-status': r.status },
      el('div', { class: 'app-head' },
        el('a', { class: 'app-name', href: `?repo=${r.id}`, text: appName(r.repo_url) }),
        el('span', { class: 'app-id', text: `#${r.id}` }), b),
      el('p', { class: 'app-url mono muted', text: r.repo_url }),
      meta,
      el('p', { class: 'app-visit' }),
      errorShown(r) ? el('p', { class: 'app-error', text: `Last error: ${r.last_error}` }) : null);
  };

  const render = () => {
    const shown = [...records.values()].filter(wanted).sort((a, b) => a.id - b.id);
    list.replaceChildren(...shown.map(card));
    for (const r of shown) if (!asked.has(r.id)) readReplicas(r.id);
    for (const r of shown) showVisit(r.id);
    empty.hidden = shown.length > 0;
    const counts = new Map();
    for (const r of shown) counts.set(r.status, (counts.get(r.status) || 0) + 1);
    const parts = [...counts].map(([s, n]) => `${n} ${statusWord(s)}`);
    note.textContent = `${shown.length} app${shown.length === 1 ? '' : 's'}${parts.length ? ` · ${parts.join(' · ')}` : ''}.${hint}`;
  };

  const upsert = (r) => {
    if (!r || typeof r.id !== 'number') return;
    const old = records.get(r.id);
    if (notOlder(r, old)) records.set(r.id, r);
  };

  let queued = []; // records from the stream while the list is loading
  let loading = false;
  const load = async () => {
    loading = true;
    try {
      const path = user ? `/api/repos?user_id=${encodeURIComponent(user)}` : '/api/repos';
      const rows = (await json(path)) || [];
      records.clear();
      for (const r of rows) records.set(r.id, r);
      listError.hidden = true;
    } catch (e) {
      listError.textContent = `Could not load the apps: ${e.message}`;
      listError.hidden = false;
    } finally {
      loading = false;
      for (const r of queued) upsert(r);
      queued = [];
      render();
    }
  };

  const onEvent = (frame) => {
    queue.poke();
    const r = frame.data?.repo;
    if (!r) return;
    if (frame.type === 'settings_updated') {
      if (records.has(r.id)) readReplicas(r.id);
      return;
    }
    if (loading) queued.push(r);
    else {
      upsert(r);
      render();
    }
  };

  document.getElementById('user-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const v = userInput.value.trim();
    if (v) location.search = `?user_id=${encodeURIComponent(v)}`;
  });
  // A new app is not yet deployed: when the list shown is not its user's, the page turns to
  // that user's list, where it appears at once and follows its build.
  setupRegister((r) => {
    if (r.user_id && r.user_id !== user) {
      showUser(r.user_id);
      history.replaceState(null, '', `?user_id=${encodeURIComponent(r.user_id)}`);
      upsert(r);
      load();
      return;
    }
    upsert(r);
    render();
  });
  setInterval(() => refreshTimes(list), 30000);

  // The list is loaded first (a token prompt comes here), then the stream opens; on its
  // first open the list is loaded again, so that no change between the two is missed.
  let opened = false;
  load().then(() => {
    const types = 'repo_created,repo_updated,repo_deleted,deploy_started,deploy_success,deploy_error,settings_updated';
    openStream('/api/events', { type: types }, {
      onEvent,
      onReset: load,
      onState: (live) => {
        setLive(live);
        if (live && !opened) {
          opened = true;
          load();
        }
      },
    });
  });
}

function setupRegister(added) {
  const form = document.getElementById('register-form');
  const error = document.getElementById('reg-error');
  const submit = document.getElementById('reg-submit');
  const done = document.getElementById('reg-done');
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    error.hidden = true;
    done.hidden = true;
    const body = {
      repo_url: form.repo_url.value.trim(),
      user_id: form.user_id.value.trim(),
      type: form.type.value,
    };
    submit.disabled = true;
    try {
      const r = await json('/api/repos', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      form.repo_url.value = '';
      if (body.user_id) localStorage.setItem(USER_KEY, body.user_id);
      added(r);
      done.replaceChildren(`Registered ${appName(r.repo_url)} (#${r.id}). `,
        el('a', { href: `?repo=${r.id}`, text: 'Open its page' }));
      done.hidden = false;
    } catch (err) {
      error.textContent = err instanceof APIError ? err.message : `Request failed: ${err.message}`;
      error.hidden = false;
    } finally {
      submit.disabled = false;
    }
  });
}
