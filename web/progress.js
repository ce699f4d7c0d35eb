// What a deployment shows of itself beyond its status: the commit it built, where the app can
// be visited, its place in the queue and the step a running build has reached. The app page
// and the apps list each hook it in; everything here reads the API only.

import { json } from './api.js';
import { appName, el, timeNode } from './util.js';

// GET /api/capabilities, read once per page.
let capsRead = null;
export function capabilities() {
  capsRead ??= json('/api/capabilities').then((c) => c || {}, () => ({}));
  return capsRead;
}

// A deployment's commit: the short hash (the full one as its title) and the subject; null
// where none was recorded.
export function commitNode(d) {
  if (!d || typeof d.commit !== 'string' || d.commit === '') return null;
  return el('span', { class: 'commit' },
    el('code', { class: 'hash', title: d.commit, text: d.commit.slice(0, 7) }),
    d.subject ? el('span', { class: 'subject', title: d.subject, text: d.subject }) : null);
}

// The addresses an app answers at: its own host under the ingress domain, then its custom
// domains (a wildcard one names no single host). https where the settings ask for TLS.
export function visitURLs(id, caps, settings) {
  const scheme = settings?.tls ? 'https' : 'http';
  const hosts = [];
  if (caps?.ingress_domain) hosts.push(`repo-${id}.${caps.ingress_domain}`);
  for (const d of settings?.domains || []) if (typeof d === 'string' && !d.startsWith('*')) hosts.push(d);
  return [...new Set(hosts)].map((h) => ({ host: h, href: `${scheme}://${h}/` }));
}

// "Visit" and one link per address; null when there is none.
export function visitNode(urls, name) {
  if (!urls.length) return null;
  const links = [];
  urls.forEach((u, i) => {
    if (i > 0) links.push(' · ');
    links.push(el('a', { href: u.href, rel: 'noopener', target: '_blank', text: u.host,
      'aria-label': `Visit ${name} at ${u.host} (opens a new tab)` }));
  });
  return el('span', { class: 'visit' }, el('span', { class: 'visit-label', text: 'Visit' }), ' ', ...links);
}

export function ordinal(n) {
  const tens = n % 100;
  const suffix = tens >= 11 && tens <= 13 ? 'th' : ['th', 'st', 'nd', 'rd'][n % 10] || 'th';
  return `${n}${suffix}`;
}

// A record's queue state as words: "waiting, 3rd in line", "running on api-1", "running".
export function queueWords(q) {
  if (!q || q.state === 'none') return '';
  if (q.state === 'waiting') return q.position ? `waiting, ${ordinal(q.position)} in line` : 'waiting';
  return q.instance ? `running on ${q.instance}` : 'running';
}

const STEPS = ['clone', 'build', 'push', 'apply'];
const RUNNING = new Set(['need_to_deploy', 'deploying', 'restarting']);
const EVERY_MS = 1500;

// Runs `fn` at most once per `ms`, the last call of a burst included.
function throttled(fn, ms) {
  let timer = 0;
  let again = false;
  return () => {
    if (timer) {
      again = true;
      return;
    }
    fn();
    timer = setTimeout(() => {
      timer = 0;
      if (again) {
        again = false;
        fn();
      }
    }, ms);
  };
}

// The app page's part: the commit of its newest deployment that has one, the Visit links of
// a deployed app, and while a job runs its place in the queue and the step it reached (the
// queue route's "step", read again on the log stream's frames and every 1.5 s).
export function setupProgress(id) {
  const $ = (x) => document.getElementById(x);
  let record = null;
  let caps = {};
  let settings = null;
  let poll = 0;

  const showVisit = () => {
    const node = record?.status === 'deployed' ? visitNode(visitURLs(id, caps, settings), appName(record.repo_url)) : null;
    $('repo-visit').replaceChildren(...(node ? [node] : []));
    $('repo-visit').hidden = !node;
  };

  const showQueue = (q) => {
    const running = record && RUNNING.has(record.status);
    const words = running ? queueWords(q) : '';
    $('repo-queue').textContent = words ? words[0].toUpperCase() + words.slice(1) : '';
    const step = running && q?.state === 'running' ? q.step : undefined;
    const steps = step === 'rollout' ? [...STEPS, 'rollout'] : STEPS;
    const at = steps.indexOf(step);
    $('repo-steps').replaceChildren(...(at < 0 ? [] : steps.map((s, i) => el('li', {
      class: i < at ? 'done' : i === at ? 'now' : '', 'aria-current': i === at ? 'step' : null,
      'data-step': s, text: s }))));
    $('repo-steps').hidden = at < 0;
    $('repo-steps').setAttribute('aria-label', at < 0 ? 'Deployment steps' : `Deployment steps: at ${step}`);
    $('repo-progress').hidden = !words && at < 0;
  };

  const readQueue = async () => {
    if (!caps.queue) return;
    try {
      showQueue(await json(`/api/repos/${id}/queue`));
    } catch {
      showQueue(null);
    }
  };
  const poke = throttled(readQueue, 500);

  const follow = () => {
    const running = record && RUNNING.has(record.status);
    if (running && !poll) poll = setInterval(readQueue, EVERY_MS);
    if (!running && poll) {
      clearInterval(poll);
      poll = 0;
    }
    poke();
  };

  const readSettings = async () => {
    if (!caps.settings) return;
    try {
      settings = await json(`/api/repos/${id}/settings`);
    } catch {
      settings = null;
    }
    showVisit();
  };

  const ready = capabilities().then((c) => {
    caps = c;
    readSettings();
    follow();
  });

  return {
    // The record as the page shows it now.
    record(r) {
      record = r;
      showVisit();
      ready.then(follow);
    },
    // The history, newest first.
    history(rows) {
      const d = (rows || []).find((x) => typeof x.commit === 'string');
      const node = commitNode(d);
      $('repo-commit').replaceChildren(...(node ? [el('span', { class: 'visit-label', text: `Commit of #${d.number}` }), ' ', node] : []));
      $('repo-commit').hidden = !node;
    },
    // A frame of the app's log stream.
    frame(frame) {
      if (frame.type === 'settings_updated') readSettings();
      else if (record && RUNNING.has(record.status)) poke();
    },
  };
}

// The apps list's part: the queue (GET /api/queue) when it is served, read again on the
// list's stream frames and every 5 s; and each deployed app's Visit links.
export function setupQueuePanel() {
  const panel = document.getElementById('queue-panel');
  const list = document.getElementById('queue-list');
  let caps = {};
  let waiting = 0;
  const read = async () => {
    if (!caps.queue) return;
    let entries;
    try {
      entries = (await json('/api/queue')) || [];
    } catch {
      return;
    }
    waiting = 0;
    list.replaceChildren(...entries.map((e) => {
      const where = e.state === 'running' ? queueWords(e) : `waiting, ${ordinal(++waiting)} in line`;
      return el('li', { 'data-id': String(e.repo_id), 'data-state': e.state },
        el('a', { href: `?repo=${e.repo_id}`, text: appName(e.repo_url) }),
        el('span', { class: 'app-id', text: ` #${e.repo_id}` }), ' ',
        el('span', { class: `qstate ${e.state}`, text: where }),
        el('span', { class: 'muted', text: ` · ${e.kind} · since ` }), timeNode(e.since));
    }));
    document.getElementById('queue-empty').hidden = entries.length > 0;
    list.hidden = entries.length === 0;
    panel.hidden = false;
  };
  const poke = throttled(read, 500);
  capabilities().then((c) => {
    caps = c;
    read();
    if (caps.queue) setInterval(read, 5000);
  });
  return {
    poke,
    // The Visit links of a card's app, or null (for an app that is not deployed).
    async visit(r, settings) {
      if (r.status !== 'deployed') return null;
      return visitNode(visitURLs(r.id, await capabilities(), settings), appName(r.repo_url));
    },
  };
}
