// One app's page: its record, the actions, the live log of its current deployment and the
// history of its deployments (whose stored logs open in the same view).

import { APIError, json, request } from './api.js';
import { showEnv } from './env.js';
import { LogView, frameLine, parseStoredLog } from './log.js';
import { showPreviews } from './previews.js';
import { setupSettings } from './settings.js';
import { openStream } from './stream.js';
import { commitNode, setupProgress } from './progress.js';
import { appName, badge, duration, el, errorShown, notOlder, refreshTimes, timeNode } from './util.js';

const lineKey = (l) => `${l.time}|${l.stream}|${l.text}`;

export function showRepo(id, setLive) {
  document.getElementById('repo-view').hidden = false;
  const $ = (x) => document.getElementById(x);
  const log = new LogView($('log'), $('log-end'), $('log-count'));
  const buttons = [$('act-redeploy'), $('act-restart'), $('act-stop'), $('act-delete')];
  let caps = {}; // GET /api/capabilities: the lifecycle's buttons only where it is served
  let record = null;
  let viewing = null; // the deployment number whose stored log is shown, or null: live
  let live = [];      // the live lines, kept while a stored log is shown
  let latest = null;  // the newest deployment of the history, once loaded
  let progress = null; // commit, Visit links, queue place and step (progress.js), once the record is read

  // What the log box shows: a stored log; else the newest deployment's lines, live only while
  // a job runs, and marked as an earlier job's when the record has moved on since it failed.
  const RUNNING = new Set(['need_to_deploy', 'deploying', 'restarting']);
  const titleLog = () => {
    let title;
    if (viewing !== null) title = `Log of deployment #${viewing}`;
    else if (record && RUNNING.has(record.status)) title = 'Live log';
    else if (latest && latest.state === 'failed' && record?.status !== 'err') {
      title = `Log of deployment #${latest.number} (failed, before the app's current state)`;
    } else title = latest ? `Log of deployment #${latest.number}` : 'Log';
    $('log-title').textContent = title;
  };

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
    if (errorShown(r)) rows.push(['Last error', r.last_error]);
    $('repo-meta').replaceChildren(...rows.map(([k, v]) => el('div', {}, el('dt', { text: k }),
      el('dd', { class: k === 'Last error' ? 'error' : '' }, v))));
    $('back-link').href = `?user_id=${encodeURIComponent(r.user_id)}`;
    titleLog();
    progress?.record(r);
  };

  const loadHistory = async () => {
    let rows = [];
    try {
      rows = (await json(`/api/repos/${id}/deployments`)) || [];
    } catch {
      return;
    }
    latest = rows[0] || null;
    titleLog();
    progress?.history(rows);
    $('hist-empty').hidden = rows.length > 0;
    $('history').hidden = rows.length === 0;
    $('history').tBodies[0].replaceChildren(...rows.map((d) => {
      const open = el('button', { type: 'button', text: viewing === d.number ? 'Shown' : 'View log',
        'aria-label': `View the log of deployment ${d.number}` });
      open.addEventListener('click', () => openStored(d.number));
      // A succeeded build's image can be brought back (the server refuses what it cannot).
      const back = caps.lifecycle && d.state === 'succeeded' && d.number !== rows[0].number
        ? el('button', { type: 'button', text: 'Roll back', 'aria-label': `Roll back to deployment ${d.number}` })
        : null;
      back?.addEventListener('click', () => act(`deployments/${d.number}/rollback`));
      const stateBadge = el('span');
      badge(stateBadge, d.state === 'succeeded' ? 'deployed' : d.state === 'failed' ? 'err' : d.state);
      stateBadge.textContent = d.state;
      // data-label names each cell where narrow screens show the rows as cards.
      return el('tr', { class: viewing === d.number ? 'current' : '' },
        el('td', { text: String(d.number), 'data-label': '#' }),
        el('td', { text: d.kind || '', 'data-label': 'Kind' }),
        el('td', { 'data-label': 'State' }, stateBadge),
        el('td', { 'data-label': 'Commit', class: 'commit-cell' }, commitNode(d) || el('span', { class: 'muted', text: '—' })),
        el('td', { 'data-label': 'Started' }, timeNode(d.started_at)),
        el('td', { 'data-label': 'Finished' },
          d.finished_at ? timeNode(d.finished_at) : el('span', { class: 'muted', text: 'running' })),
        el('td', { 'data-label': 'Took', text: d.finished_at ? duration(d.started_at, d.finished_at) : '' }),
        el('td', { 'data-label': 'Log' }, open, back ? ' ' : null, back));
    }));
  };

  const openStored = async (number) => {
    try {
      const res = await request(`/api/repos/${id}/deployments/${number}/log`);
      const lines = parseStoredLog(await res.text());
      if (viewing === null) live = log.lines;
      viewing = number;
      titleLog();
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
    titleLog();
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
      if (what.endsWith('/rollback')) loadHistory();
    } catch (e) {
      showError(e);
    } finally {
      for (const b of buttons) b.disabled = false;
    }
  };
  $('act-redeploy').addEventListener('click', () => act('redeploy'));
  $('act-restart').addEventListener('click', () => act('restart'));
  $('act-stop').addEventListener('click', () => act('stop'));
  $('act-delete').addEventListener('click', () => act('delete'));
  setInterval(() => refreshTimes($('repo-view')), 30000);
  const settings = setupSettings(id);

  (async () => {
    try {
      showRecord(await json(`/api/repos/${id}`));
    } catch (e) {
      // Nothing of an app that cannot be read: no actions, log or history to wait for.
      document.title = 'korvane';
      $('repo-title').textContent = e.status === 404 ? `No app #${id}` : `App #${id} cannot be read`;
      $('repo-badge').hidden = true;
      for (const node of document.querySelectorAll('#repo-view .actions, #repo-view .card')) node.hidden = true;
      if (e.status !== 404) {
        $('act-error').textContent = `The service could not read this app (HTTP ${e.status ?? '—'}); try again later.`;
        $('act-error').hidden = false;
      }
      document.getElementById('conn').hidden = true; // no stream is opened for it
      return;
    }
    try {
      caps = (await json('/api/capabilities')) || {};
    } catch {
      caps = {};
    }
    $('act-redeploy').hidden = !caps.lifecycle;
    progress = setupProgress(id);
    progress.record(record);
    loadHistory();
    const env = showEnv(id); // the Environment panel; reloaded on env_updated below
    if (caps.previews) showPreviews(id); // the Previews panel (previews.js)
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
        // A job that starts now begins a log of its own: the earlier job's lines go.
        if (frame.type === 'deploy_started' && line && !known.has(lineKey(line))) {
          if (viewing === null) log.clear();
          else live = [];
        }
        if (line && !known.has(lineKey(line))) addLine(line);
        progress.frame(frame);
        if (frame.type === 'settings_updated') settings.reload();
        else if (frame.data?.repo) showRecord(frame.data.repo);
        if (frame.type === 'env_updated') env.reload();
        else if (frame.type !== 'log') loadHistory();
      },
      onReset: () => {
        loadStored();
        loadHistory();
      },
    });
  })();
}
