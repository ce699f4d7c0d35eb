// Calls to the service's API. A 401 opens the token prompt once; the token is kept in
// sessionStorage and sent as a bearer token (streams pass it in the query).

const TOKEN_KEY = 'korvane.token';
let prompting = null; // the open prompt, shared by every request that met a 401

export function token() {
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

// Opens the token prompt (once, however many ask); resolves when a token was entered.
export function askToken(rejected) {
  if (prompting) return prompting;
  const dialog = document.getElementById('token-dialog');
  const form = document.getElementById('token-form');
  const input = document.getElementById('token-input');
  const error = document.getElementById('token-error');
  error.hidden = !rejected;
  error.textContent = rejected ? 'That token was not accepted.' : '';
  input.value = '';
  prompting = new Promise((resolve) => {
    const done = (event) => {
      event.preventDefault();
      const value = input.value.trim();
      if (!value) return;
      form.removeEventListener('submit', done);
      sessionStorage.setItem(TOKEN_KEY, value);
      dialog.close();
      prompting = null;
      resolve();
    };
    form.addEventListener('submit', done);
    // Escape would leave the page without a way to ask again: keep the prompt open.
    dialog.addEventListener('cancel', (e) => e.preventDefault());
    dialog.showModal();
    input.focus();
  });
  return prompting;
}

// An API error: the status and the server's text (its plain-text body, trimmed).
export class APIError extends Error {
  constructor(status, text) {
    super(text || `HTTP ${status}`);
    this.status = status;
  }
}

// fetch() of an API path; resolves to the Response of a 2xx reply, rejects with APIError.
export async function request(path, options = {}) {
  for (let attempt = 0; ; attempt++) {
    const headers = new Headers(options.headers || {});
    const t = token();
    if (t) headers.set('Authorization', `Bearer ${t}`);
    const res = await fetch(path, { ...options, headers });
    if (res.status === 401) {
      await askToken(attempt > 0 || t !== '');
      continue;
    }
    if (!res.ok) throw new APIError(res.status, (await res.text()).trim());
    return res;
  }
}

export async function json(path, options) {
  const res = await request(path, options);
  if (res.status === 204) return null;
  return res.json();
}

// The URL of a stream, with the token in the query when one is kept.
export function streamURL(path, params = {}) {
  const url = new URL(path, location.origin);
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') url.searchParams.set(k, v);
  }
  const t = token();
  if (t) url.searchParams.set('access_token', t);
  return url.pathname + url.search;
}
