// A resumable Server-Sent Events stream. EventSource reconnects by itself with
// Last-Event-ID; when it gives up (the service answered with an error while restarting) a
// new one is opened after a pause with ?last_event_id= so that no event is lost.

import { streamURL } from './api.js';

const TYPES = ['repo_created', 'repo_updated', 'repo_deleted', 'deploy_started', 'deploy_success',
  'deploy_error', 'log', 'settings_updated'];

// handlers: onEvent(event) with the parsed frame data, onReset(), onState(live: boolean)
export function openStream(path, params, handlers) {
  let source = null;
  let lastId = '';
  let closed = false;
  let timer = 0;

  const connect = () => {
    const p = { ...params };
    if (lastId) p.last_event_id = lastId;
    source = new EventSource(streamURL(path, p));
    source.addEventListener('open', () => handlers.onState?.(true));
    source.addEventListener('error', () => {
      handlers.onState?.(false);
      if (source.readyState === EventSource.CLOSED && !closed) {
        clearTimeout(timer);
        timer = setTimeout(connect, 2000);
      }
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
