// Preview environments on the dashboard: the panel of an app's page (each preview with its
// status, link and a "Tear down" button) and a preview's own page
// (?repo=<id>&preview=<name>), which shows its deployments and its log like an app's.

import { APIError, json, request } from './api.js';
import { LogView, frameLine, parseStoredLog } from './log.js';
import { openStream } from './stream.js';
import { badge, el, timeNode } from './util.js';

const base = (id) => `/api/repos/${id}/previews`;
const pageOf = (id, name) => `?repo=${id}&preview=${encodeURIComponent(name)}`;
const failure = (e) => (e instanceof APIError ? e.message : `Request failed: ${e.message}`);

// The Previews panel, added to the app's page; reload() reads the list again.
export function showPreviews(id, parent = document.getElementById('repo-view')) {
  const error = el('p', { class: 'error', role: 'alert', hidden: true });
  const empty = el('p', { class: 'empty', text: 'No previews.', hidden: true });
  const body = el('tbody');
  const table = el('table', { id: 'previews-table', hidden: true },
    el('thead', {}, el('tr', {}, ...['Name', 'Ref', 'Status', 'Commit', 'Link', 'Updated']
      .map((t) => el('th', { scope: 'col', text: t })), el('th', { scope: 'col' }, el('span', { class: 'sr', text: 'Actions' })))),
    body);
  const card = el('section', { id: 'previews-card', class: 'card', 'aria-labelledby': 'previews-title' },
    el('h2', { id: 'previews-title', text: 'Previews' }), empty, el('div', { class: 'table-wrap' }, table), error);
  parent.append(card);

  const tearDown = async (p) => {
    if (!confirm(`Tear down the preview ${p.name}? Its workload is removed.`)) return;
    error.hidden = true;
    try {
      await json(`${base(id)}/${encodeURIComponent(p.name)}`, { method: 'DELETE' });
      await reload();
    } catch (e) {
      error.textContent = failure(e);
      error.hidden = false;
    }
  };

  const render = (rows) => {
    empty.hidden = rows.length > 0;
    table.hidden = rows.length === 0;
    body.replaceChildren(...rows.map((p) => {
      const status = el('span');
      badge(status, p.status);
      const down = p.status === 'deleted' ? null
        : el('button', { type: 'button', class: 'danger', text: 'Tear down', 'aria-label': `Tear down ${p.name}` });
      down?.addEventListener('click', () => tearDown(p));
      return el('tr', { 'data-name': p.name },
        el('td', { 'data-label': 'Name' }, el('a', { href: pageOf(id, p.name), text: p.name })),
        el('td', { class: 'mono', 'data-label': 'Ref', text: p.ref }),
        el('td', { 'data-label': 'Status' }, status),
        el('td', { class: 'mono', 'data-label': 'Commit', text: p.commit || '—' }),
        el('td', { 'data-label': 'Link' }, p.url ? el('a', { href: p.url, rel: 'noopener', text: 'open' }) : '—'),
        el('td', { 'data-label': 'Updated' }, timeNode(p.updated_at)),
        el('td', {}, down));
    }));
  };

  const reload = async () => {
    try {
      render((await json(base(id))) || []);
      error.hidden = true;
    } catch (e) {
      error.textContent = failure(e);
      error.hidden = false;
    }
  };
  reload();
  // A preview's jobs are not on the app's stream: the list follows them by polling.
  setInterval(reload, 5000);
  return { reload };
}

// A preview's page: its record, its deployments (each stored log opens in the view) and its
// live log from its own stream.
export function showPreview(id, name, setLive) {
  const main = document.getElementById('main');
  const title = el('h1', { id: 'preview-title', text: `Preview ${name}` });
  const status = el('span', { id: 'preview-badge', class: 'badge' });
  const meta = el('dl', { id: 'preview-meta', class: 'meta grid' });
  const error = el('p', { class: 'error', role: 'alert', hidden: true });
  const count = el('span', { class: 'muted' });
  const end = el('button', { type: 'button', text: 'Jump to end', disabled: true });
  const box = el('div', { id: 'preview-log', class: 'log', role: 'log', tabindex: '0', 'aria-label': 'Preview log' });
  const rows = el('tbody');
  main.append(el('div', { id: 'preview-view' },
    el('nav', { class: 'crumbs', 'aria-label': 'Breadcrumb' }, el('a', { href: `?repo=${id}`, text: '← App' })),
    el('div', { class: 'title-row' }, title, status), error, meta,
    el('section', { class: 'card log-card', 'aria-labelledby': 'preview-log-title' },
      el('div', { class: 'log-head' }, el('h2', { id: 'preview-log-title', text: 'Log' }), count,
        el('span', { class: 'spacer' }), end), box),
    el('section', { class: 'card', 'aria-labelledby': 'preview-hist-title' },
      el('h2', { id: 'preview-hist-title', text: 'Deployments' }),
      el('div', { class: 'table-wrap' }, el('table', { id: 'preview-history' },
        el('thead', {}, el('tr', {}, ...['#', 'Kind', 'State', 'Note', 'Started'].map((t) => el('th', { scope: 'col', text: t })),
          el('th', { scope: 'col' }, el('span', { class: 'sr', text: 'Log' })))), rows)))));
  document.title = `${name} · korvane`;
  const log = new LogView(box, end, count);
  const path = `${base(id)}/${encodeURIComponent(name)}`;

  const showRecord = (p) => {
    badge(status, p.status);
    const items = [['Ref', p.ref], ['Commit', p.commit || '—'], ['Image', p.image_tag || '—'],
      ['Link', p.url ? el('a', { href: p.url, rel: 'noopener', text: p.url }) : '—'],
      ['Updated', timeNode(p.updated_at)], ['Expires', p.expires_at ? timeNode(p.expires_at) : 'never']];
    if (p.last_error) items.push(['Last error', p.last_error]);
    meta.replaceChildren(...items.map(([k, v]) => el('div', {}, el('dt', { text: k }), el('dd', {}, v))));
  };
  const showStored = async (number) => {
    try {
      const text = await (await request(`${path}/deployments/${number}/log`)).text();
      log.clear();
      log.pushAll(parseStoredLog(text));
    } catch {}
  };
  const load = async () => {
    try {
      showRecord(await json(path));
    } catch (e) {
      title.textContent = e.status === 404 ? `No preview ${name}` : `Preview ${name} cannot be read`;
      error.textContent = failure(e);
      error.hidden = false;
      return false;
    }
    const history = (await json(`${path}/deployments`).catch(() => [])) || [];
    rows.replaceChildren(...history.map((d) => {
      const open = el('button', { type: 'button', text: 'View log', 'aria-label': `View the log of deployment ${d.number}` });
      open.addEventListener('click', () => showStored(d.number));
      return el('tr', {}, el('td', { text: String(d.number) }), el('td', { text: d.kind }),
        el('td', { text: d.state }), el('td', { text: d.note || '' }), el('td', {}, timeNode(d.started_at)),
        el('td', {}, open));
    }));
    return true;
  };

  (async () => {
    if (!(await load())) return;
    await showStored('latest');
    openStream(`${path}/logs/stream`, {}, {
      onEvent: (frame) => {
        const line = frameLine(frame);
        if (frame.type === 'deploy_started') log.clear();
        if (line) log.push(line);
        if (frame.type !== 'log') load();
      },
      onReset: () => {
        showStored('latest');
        load();
      },
      onState: setLive,
    });
  })();
}
