// The Settings panel of an app's page: replicas, resources, health check, custom domains and
// TLS, sent as one PATCH (all or nothing); the server's refusal is shown inline as it says it.

import { APIError, json } from './api.js';

const FIELDS = ['replicas', 'cpu-request', 'memory-request', 'cpu-limit', 'memory-limit',
  'health-on', 'health-path', 'health-port', 'health-delay', 'health-period', 'health-timeout',
  'health-threshold', 'domains', 'tls'];

export function setupSettings(id) {
  const $ = (x) => document.getElementById(`set-${x}`);
  const form = document.getElementById('settings-form');
  const error = document.getElementById('settings-error');
  const done = document.getElementById('settings-done');
  const save = document.getElementById('settings-save');

  const healthShown = () => {
    document.getElementById('health-fields').disabled = !$('health-on').checked;
  };

  const fill = (s) => {
    $('replicas').value = s.replicas;
    $('cpu-request').value = s.resources.requests.cpu;
    $('memory-request').value = s.resources.requests.memory;
    $('cpu-limit').value = s.resources.limits.cpu;
    $('memory-limit').value = s.resources.limits.memory;
    const h = s.health;
    $('health-on').checked = h !== null;
    $('health-path').value = h ? h.path : '/healthz';
    $('health-port').value = h ? h.port : '';
    $('health-delay').value = h ? h.initial_delay : 0;
    $('health-period').value = h ? h.period : 10;
    $('health-timeout').value = h ? h.timeout : 1;
    $('health-threshold').value = h ? h.failure_threshold : 3;
    $('domains').value = s.domains.join('\n');
    $('tls').checked = s.tls;
    healthShown();
  };

  // A number field as the server takes it: an integer, or the text as typed so that the
  // server's own rule answers.
  const number = (x) => (/^-?\d+$/.test(x.value.trim()) ? Number(x.value.trim()) : x.value.trim());

  const body = () => ({
    replicas: number($('replicas')),
    resources: {
      requests: { cpu: $('cpu-request').value.trim(), memory: $('memory-request').value.trim() },
      limits: { cpu: $('cpu-limit').value.trim(), memory: $('memory-limit').value.trim() },
    },
    health: $('health-on').checked ? {
      path: $('health-path').value.trim(),
      port: $('health-port').value.trim() === '' ? null : number($('health-port')),
      initial_delay: number($('health-delay')),
      period: number($('health-period')),
      timeout: number($('health-timeout')),
      failure_threshold: number($('health-threshold')),
    } : null,
    domains: $('domains').value.split(/[\s,]+/).filter(Boolean),
    tls: $('tls').checked,
  });

  $('health-on').addEventListener('change', healthShown);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    error.hidden = true;
    done.hidden = true;
    save.disabled = true;
    try {
      fill(await json(`/api/repos/${id}/settings`, {
        method: 'PATCH',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body()),
      }));
      done.textContent = 'Saved.';
      done.hidden = false;
    } catch (err) {
      error.textContent = err instanceof APIError ? err.message : `Request failed: ${err.message}`;
      error.hidden = false;
    } finally {
      save.disabled = false;
    }
  });

  const load = async () => {
    try {
      fill(await json(`/api/repos/${id}/settings`));
    } catch (err) {
      error.textContent = err instanceof APIError ? err.message : `Request failed: ${err.message}`;
      error.hidden = false;
      for (const f of FIELDS) $(f).disabled = true;
      save.disabled = true;
    }
  };
  load();
  return { reload: load };
}
