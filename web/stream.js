// A resumable Server-Sent Events stream. EventSource reconnects by itself with
// Last-Event-ID; when it gives up (the service answered with an error while restarting) a
// new one is opened after a pause with ?last_event_id= so that no event is lost.

import { askToken, streamURL, token } from './api.js';

const TYPES = ['repo_created', 'repo_updated', 'repo_deleted', 'deploy_started', 'deploy_success',
  'deploy_error', 'log', 'env_updated', 'settings_updated'];

// The status the stream's URL answers with now; 0 when there is no answer. The body is not read.
async function replyStatus(url) {
  const abort = new AbortController();
  try {
    const res = await fetch(url, { signal: abort.signal, headers: { Accept: 'text/event-stream' } });
    abort.abort();
    return res.status;
  } catch {
    return 0;
  }
}

// handlers: onEvent(event) with the parsed frame data, onReset(), onState(live: boolean)
export function openStream(path, params, handlers) {
  let source = null;
  let lastId = '';
  let closed = false;
  let timer = 0;

  const connect = () => {
    const query = { ...params };
    if (lastId) query.last_event_id = lastId;
    const p = streamURL(path, query);
    source = new EventSource(p);
    source.addEventListener('open', () => handlers.onState?.(true));
    source.addEventListener('error', async () => {
      handlers.onState?.(false);
      if (source.readyState !== EventSource.CLOSED || closed) return;
      clearTimeout(timer);
      // EventSource does not say why it gave up: a 401 (tokens switched on since the page
      // opened, or the token revoked) asks for a token instead of retrying for ever.
      if ((await replyStatus(p)) === 401) {
        await askToken(token() !== '');
        if (!closed) connect();
        return;
      }
      timer = setTimeout(connect, 2000);
    });
    source.addEventListener('reset', (e) => {
      if (e.lastEventId) lastId = e.lastEventId;
      handlers.onReset?.();
    });
    for (const type of TYPES) {
      source.addEventListener(type, (e) => {
        if (e.lastEventId) lastId = e.lastEventId;
        let frame;
        try {
          frame = JSON.parse(e.data);
        } catch {
          return;
        }
        handlers.onEvent(frame);
      });
    }
  };
  connect();
  return {
    close() {
      closed = true;
      clearTimeout(timer);
      source?.close();
    },
  };
}
