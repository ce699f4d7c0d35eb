// One app's page: its record, the actions, the live log of its current deployment and the
// history of its deployments (whose stored logs open in the same view).

import { APIError, json, request } from './api.js';
import { LogView, frameLine, parseStoredLog } from './log.js';
import { setupSettings } from './settings.js';
import { openStream } from './stream.js';
import { appName, badge, el, notOlder, refreshTimes, timeNode } from './util.js';

const lineKey = (l) => `${l.time}|${l.stream}|${l.text}`;

export function showRepo(id, setLive) {
  document.getElementById('repo-view').hidden = false;
  const $ = (x) => document.getElementById(x);
  const log = new LogView($('log'), $('log-end'), $('log-count'));
  const buttons = [$('act-restart'), $('act-stop'), $('act-delete')];
  let record = null;
  let viewing = null; // the deployment number whose stored log is shown, or null: live
  let live = [];      // the live lines, kept while a stored log is shown

  const showRecord = (r) => {
    if (!r || (record && !notOlder(r, record))) return;
    record = r;
    const name = appName(r.repo_url);
    document.title = `${name} · korvane`;
    $('repo-title').textContent = name;
    badge($('repo-badge'), r.status);
    $('repo-url').textContent = r.repo_url;
    const rows = [['ID', `#${r.id}`], ['User', r.user_id], ['Kind', r.type],
      ['Image', r.image_tag || '—'], ['Created', timeNode(r.created_at)],
      ['Updated', timeNode(r.updated_at)]];
    if (r.last_error) rows.push(['Last error', r.last_error]);
    $('repo-meta').replaceChildren(...rows.map(([k, v]) => el('div', {}, el('dt', { text: k }),
      el('dd', { class: k === 'Last error' ? 'error' : '' }, v))));
    $('back-link').href = `?user_id=${encodeURIComponent(r.user_id)}`;
  };

  const loadHistory = async () => {
    let rows = [];
    try {
      rows = (await json(`/api/repos/${id}/deployments`)) || [];
    } catch {
      return;
    }
    $('hist-empty').hidden = rows.length > 0;
    $('history').hidden = rows.length === 0;
    $('history').tBodies[0].replaceChildren(...rows.map((d) => {
      const open = el('button', { type: 'button', text: viewing === d.number ? 'Shown' : 'View log',
        'aria-label': `View the log of deployment ${d.number}` });
      open.addEventListener('click', () => openStored(d.number));
      const stateBadge = el('span');
      badge(stateBadge, d.state === 'succeeded' ? 'deployed' : d.state === 'failed' ? 'err' : d.state);
      stateBadge.textContent = d.state;
      return el('tr', { class: viewing === d.number ? 'current' : '' },
        el('td', { text: String(d.number) }), el('td', { text: d.kind || '' }),
        el('td', {}, stateBadge), el('td', {}, timeNode(d.started_at)),
        el('td', {}, d.finished_at ? timeNode(d.finished_at) : el('span', { class: 'muted', text: 'running' })),
        el('td', {}, open));
    }));
  };

  const openStored = async (number) => {
    try {
      const res = await request(`/api/repos/${id}/deployments/${number}/log`);
      const lines = parseStoredLog(await res.text());
      if (viewing === null) live = log.lines;
      viewing = number;
      $('log-title').textContent = `Log of deployment #${number}`;
      $('log-live').hidden = false;
      log.clear();
      log.pushAll(lines);
      loadHistory();
    } catch (e) {
      showError(e);
    }
  };

  $('log-live').addEventListener('click', () => {
    viewing = null;
    $('log-title').textContent = 'Live log';
    $('log-live').hidden = true;
    log.clear();
    log.pushAll(live);
    live = [];
    loadHistory();
  });

  const addLine = (line) => {
    if (viewing === null) log.push(line);
    else live.push(line);
  };

  const showError = (e) => {
    $('act-error').textContent = e instanceof APIError ? e.message : `Request failed: ${e.message}`;
    $('act-error').hidden = false;
  };

  const act = async (what) => {
    if (what === 'delete' && !confirm(`Delete ${appName(record?.repo_url)}? Its workload is removed.`)) return;
    $('act-error').hidden = true;
    for (const b of buttons) b.disabled = true;
    try {
      const path = what === 'delete' ? `/api/repos/${id}` : `/api/repos/${id}/${what}`;
      const r = await json(path, { method: what === 'delete' ? 'DELETE' : 'POST' });
      if (r) showRecord(r);
    } catch (e) {
      showError(e);
    } finally {
      for (const b of buttons) b.disabled = false;
    }
  };
  $('act-restart').addEventListener('click', () => act('restart'));
  $('act-stop').addEventListener('click', () => act('stop'));
  $('act-delete').addEventListener('click', () => act('delete'));
  setInterval(() => refreshTimes($('repo-view')), 30000);
  const settings = setupSettings(id);

  (async () => {
    try {
      showRecord(await json(`/api/repos/${id}`));
    } catch (e) {
      $('repo-title').textContent = e.status === 404 ? 'App not found' : 'App';
      showError(e);
      for (const b of buttons) b.disabled = true;
      return;
    }
    loadHistory();
    // The record's changes (status, image, error) from the event stream.
    openStream('/api/events', { repo_id: id, type: 'repo_created,repo_updated,repo_deleted' }, {
      onEvent: (frame) => showRecord(frame.data?.repo),
      onReset: async () => {
        showRecord(await json(`/api/repos/${id}`));
        loadHistory();
      },
      onState: setLive,
    });
    // The latest deployment's stored lines first, then the stream: the current job's lines
    // so far and then line by line. Lines the stored log already holds are not drawn twice.
    // A reset (the service restarted) starts over the same way.
    let known = new Set();
    const loadStored = async () => {
      known = new Set();
      let lines = [];
      try {
        lines = parseStoredLog(await (await request(`/api/repos/${id}/deployments/latest/log`)).text());
      } catch {}
      for (const l of lines) if (l.time) known.add(lineKey(l));
      if (viewing === null) {
        log.clear();
        log.pushAll(lines);
      } else {
        live = lines;
      }
    };
    await loadStored();
    openStream(`/api/repos/${id}/logs/stream`, {}, {
      onEvent: (frame) => {
        const line = frameLine(frame);
        if (line && !known.has(lineKey(line))) addLine(line);
        if (frame.type === 'settings_updated') settings.reload();
        else if (frame.data?.repo) showRecord(frame.data.repo);
        if (frame.type !== 'log') loadHistory();
      },
      onReset: () => {
        loadStored();
        loadHistory();
      },
    });
  })();
}
