// Small helpers shared by the views.

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else node.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) if (c !== null && c !== undefined) node.append(c);
  return node;
}

// The app's name: the last piece of its URL without ".git".
export function appName(url) {
  const piece = String(url || '').replace(/\/+$/, '').split(/[/:]/).pop() || String(url || '');
  return piece.replace(/\.git$/, '') || 'app';
}

// One word per status, the same in badges, summaries and titles.
const LABELS = {
  need_to_deploy: 'queued', deploying: 'deploying', deployed: 'deployed', err: 'error',
  stopped: 'stopped', restarting: 'restarting', deleted: 'deleted',
};

export function statusWord(status) {
  return LABELS[status] || String(status).replaceAll('_', ' ');
}

// Whether the record's last error is news: not once its user stopped or deleted it (a build
// cut off by a stop failed on purpose).
export function errorShown(r) {
  return !!r.last_error && r.status !== 'stopped' && r.status !== 'deleted';
}

export function badge(node, status) {
  node.className = `badge ${/^[a-z_]+$/.test(status) ? status : ''}`;
  node.textContent = statusWord(status);
  node.dataset.status = status;
  node.setAttribute('title', `Status: ${status}`);
}

const UNITS = [['year', 31536000], ['month', 2592000], ['week', 604800], ['day', 86400],
  ['hour', 3600], ['minute', 60], ['second', 1]];
const rtf = new Intl.RelativeTimeFormat('en', { numeric: 'auto' });

export function relative(iso) {
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return '';
  const diff = (t - Date.now()) / 1000;
  if (Math.abs(diff) < 10) return 'just now';
  for (const [unit, secs] of UNITS) {
    if (Math.abs(diff) >= secs || unit === 'second') return rtf.format(Math.round(diff / secs), unit);
  }
  return '';
}

// A <time> showing a relative time, refreshed by refreshTimes().
export function timeNode(iso) {
  if (!iso) return el('span', { class: 'muted', text: '—' });
  return el('time', { datetime: iso, title: new Date(iso).toLocaleString(), text: relative(iso) });
}

export function refreshTimes(root = document) {
  for (const t of root.querySelectorAll('time[datetime]')) t.textContent = relative(t.dateTime);
}

// Whether record `a` is not older than `b` (by updated_at).
export function notOlder(a, b) {
  if (!b) return true;
  const ta = Date.parse(a.updated_at);
  const tb = Date.parse(b.updated_at);
  return Number.isNaN(ta) || Number.isNaN(tb) || ta >= tb;
}

// How long from `from` to `to` (or now), as "45 s", "3 min 05 s" or "2 h 10 min".
export function duration(from, to) {
  const a = Date.parse(from);
  const b = to ? Date.parse(to) : Date.now();
  if (Number.isNaN(a) || Number.isNaN(b)) return '';
  const s = Math.max(0, Math.round((b - a) / 1000));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, '0')} s`;
  return `${Math.floor(s / 3600)} h ${String(Math.floor((s % 3600) / 60)).padStart(2, '0')} min`;
}
