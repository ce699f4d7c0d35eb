// The dashboard under /ui/ in a real browser, against the real service with real git and
// stand-in docker (printing build lines, held half-way while a control file exists) and
// kubectl: a registration watched from need_to_deploy to deployed without a reload, its build
// lines in order on the app page, a restart of the service mid-build that both pages survive,
// the stop and delete buttons, the Environment panel, an invalid registration's error, a token
// prompt (also for a tab opened before tokens were switched on), an unknown app, the phone
// width (390×844) and axe-core's accessibility rules. Saves screenshots under
// <work dir>/screenshots.
//
// Usage: node dashboard.mjs <service binary> <source dir> <chromium>
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const [binary, sourceDir, chromium] = process.argv.slice(2);
const shots = path.resolve('screenshots');
fs.mkdirSync(shots, { recursive: true });
const failures = [];
let passed = 0;

function check(condition, what) {
  if (process.env.DASHBOARD_TRACE) console.log(`check: ${what}`);
  if (condition) {
    passed++;
  } else {
    failures.push(what);
    console.error(`FAIL: ${what}`);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function call(port, method, target, { body, token } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (token) headers.Authorization = `Bearer ${token}`;
    const req = http.request({ host: '127.0.0.1', port, path: target, method, headers }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Waits until `probe` (async) gives a truthy value; the value, or null after `ms`.
async function until(probe, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    let v = null;
    try {
      v = await probe();
    } catch {}
    if (v) return v;
    if (Date.now() > end) return null;
    await sleep(100);
  }
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-dashboard-'));
const control = path.join(work, 'control');
const bin = path.join(work, 'bin');
fs.mkdirSync(control);
fs.mkdirSync(bin);
fs.mkdirSync(path.join(work, 'clones'));
// docker: "build" prints six numbered lines (one on stderr, and after the first a line holding
// a carriage return, U+2028 and U+2029), waiting after the third while <control>/hold exists;
// every other subcommand prints one line.
fs.writeFileSync(
  path.join(bin, 'docker'),
  `#!/bin/sh
if [ "$1" = build ]; then
  for i in 1 2 3 4 5 6; do
    echo "build step $i of 6"
    if [ $i = 1 ]; then printf 'odd\\rcr\\342\\200\\250ls\\342\\200\\251ps end\\n'; fi
    if [ $i = 2 ]; then echo "note from the builder on stderr" >&2; fi
    if [ $i = 3 ]; then while [ -e '${control}/hold' ]; do sleep 0.1; done; fi
  done
  echo "Successfully built"
  exit 0
fi
echo "docker $1 done"
exit 0
`,
  { mode: 0o755 },
);
fs.writeFileSync(
  path.join(bin, 'kubectl'),
  `#!/bin/sh
cat >/dev/null
echo "deployment.apps/app configured"
exit 0
`,
  { mode: 0o755 },
);
// The hostile line as the log view shows it (tag, then text), and how often `lines` hold it.
const oddLine = 'stdoutodd\rcr\u2028ls\u2029ps end';
const oddCount = (lines) => (lines || []).filter((x) => x.includes('ps end')).length;
const hold = (on) => (on ? fs.writeFileSync(path.join(control, 'hold'), '') : fs.rmSync(path.join(control, 'hold'), { force: true }));

// A local repository with one commit, for the real git to clone.
const repoDir = path.join(work, 'demo-app');
const git = (...args) => execFileSync('git', ['-C', repoDir, ...args], { stdio: 'ignore' });
fs.mkdirSync(repoDir);
git('init', '-q');
fs.writeFileSync(path.join(repoDir, 'package.json'), '{"name":"demo-app"}\n');
git('add', '.');
git('-c', 'user.name=t', '-c', 'user.email=t@example.invalid', 'commit', '-q', '-m', 'init');
const repoURL = `file://${repoDir}`;

// One service in its own directory; restartable on the same port and store.
async function startService(env = {}) {
  const dir = fs.mkdtempSync(path.join(work, 'svc-'));
  fs.cpSync(path.join(sourceDir, 'migrations'), path.join(dir, 'migrations'), { recursive: true });
  const port = await freePort();
  const svc = { port, dir, child: null };
  svc.start = async (more = {}) => {
    const log = fs.openSync(path.join(dir, 'stderr.log'), 'a');
    svc.child = spawn(binary, [], {
      cwd: dir,
      env: {
        PATH: `${bin}:/usr/bin:/bin`, TZ: 'UTC', HTTP_PORT: String(port), RECONCILE_TICK: '1',
        WORK_DIR: path.join(work, 'clones'), REPO_URL_SCHEMES: 'file', ...env, ...more,
      },
      stdio: ['ignore', 'ignore', log],
    });
    const up = await until(async () => (await call(port, 'GET', '/health')).status === 200, 30000);
    if (!up) throw new Error(`the service did not start:\n${fs.readFileSync(path.join(dir, 'stderr.log'), 'utf8')}`);
  };
  svc.stop = async () => {
    const child = svc.child;
    if (!child || child.exitCode !== null) return;
    const exited = new Promise((r) => child.on('exit', r));
    child.kill('SIGTERM');
    const t = setTimeout(() => child.kill('SIGKILL'), 15000);
    await exited;
    clearTimeout(t);
  };
  await svc.start();
  return svc;
}

// Clicks in one step in the page, for elements that a live update may redraw at any time.
const clickNow = (page, selector) => page.$eval(selector, (e) => e.click());
// In the page: the status of the card of repository `id`, or null.
const cardStatus = (page, id) =>
  page.evaluate((id) => document.querySelector(`#apps li[data-id="${id}"]`)?.dataset.status ?? null, id);
// In the page: the log view's lines in the DOM, top to bottom, as "<tag> <text>".
const logLines = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#log .ln')]
      .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
      .map((d) => d.textContent));

// axe-core's rules in the page as it stands: no serious or critical violation.
const axeSource = fs.readFileSync(path.resolve('node_modules/axe-core/axe.min.js'), 'utf8');
async function axeCheck(page, what) {
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}) at ${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')}`);
  });
  check(found.length === 0, `axe: no serious or critical violation on ${what} (${found.join('; ')})`);
}
// In the page: nothing wider than the viewport, and where the log box begins and ends.
const phoneLayout = (page) =>
  page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const wide = [...document.querySelectorAll('body *')].filter((e) => {
      if (e.closest('[hidden], dialog:not([open]), .log')) return false;
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.right > width + 1;
    }).map((e) => e.id || e.className || e.tagName);
    const log = document.getElementById('log')?.getBoundingClientRect();
    return { width, scroll: document.documentElement.scrollWidth, wide, logTop: log?.top, logBottom: log?.bottom };
  });

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  // Running as root (CI) needs --no-sandbox; nothing but loopback pages are loaded.
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage'],
  protocolTimeout: 60000,
});
const services = [];
try {
  const svc = await startService();
  services.push(svc);
  const base = `http://127.0.0.1:${svc.port}/ui/`;
  const list = await browser.newPage();
  await list.setViewport({ width: 1280, height: 860 });
  const pageErrors = [];
  list.on('pageerror', (e) => pageErrors.push(String(e)));
  // Anything the page's policy refused would be reported on the console.
  const onConsole = (m) => {
    if (m.type() === 'error' && /Content.Security.Policy|Refused/i.test(m.text())) pageErrors.push(m.text());
  };
  list.on('console', onConsole);

  // The page loads from the loopback server; its navigation timing is reported.
  await list.goto(`${base}?user_id=alice`, { waitUntil: 'load' });
  const timing = await list.evaluate(() => {
    const n = performance.getEntriesByType('navigation')[0];
    return { load: n.loadEventEnd - n.startTime, dom: n.domContentLoadedEventEnd - n.startTime };
  });
  console.log(`page load: ${timing.load.toFixed(1)} ms (DOMContentLoaded ${timing.dom.toFixed(1)} ms)`);
  check(timing.load > 0 && timing.load < 2000, `page loads within 2 s (${timing.load} ms)`);
  const assets = await list.evaluate(() =>
    performance.getEntriesByType('resource').map((r) => r.decodedBodySize).reduce((a, b) => a + b, 0) +
    performance.getEntriesByType('navigation')[0].decodedBodySize);
  console.log(`assets loaded: ${assets} bytes`);
  check(assets > 0 && assets < 100 * 1024, `assets under 100 KiB (${assets} bytes)`);
  await until(() => list.$eval('#conn', (e) => e.classList.contains('live')));
  check(await list.$eval('#list-title', (e) => e.textContent === 'Apps of alice'), 'the list is for the user of the link');
  check(await list.evaluate(() => localStorage.getItem('korvane.user_id') === 'alice'), 'the user id is remembered');

  // Every control has a label; at 320 px nothing overflows sideways.
  const unlabelled = await list.evaluate(() =>
    [...document.querySelectorAll('input, select, button')]
      .filter((c) => !c.closest('[hidden]') && !c.closest('dialog'))
      .filter((c) => !(c.labels?.length || c.getAttribute('aria-label') || c.textContent.trim()))
      .map((c) => c.id || c.outerHTML));
  check(unlabelled.length === 0, `every control is labelled (${unlabelled})`);

  // An invalid registration, from the keyboard alone: the server's error text, inline.
  let tabs = 0;
  while (tabs < 20 && !(await list.evaluate(() => document.activeElement?.id === 'reg-url'))) {
    await list.keyboard.press('Tab');
    tabs++;
  }
  check(tabs < 20, 'the register form is reached with Tab');
  await list.keyboard.type('https://example.com/app.git');
  await list.keyboard.press('Enter');
  const shown = await until(() => list.$eval('#reg-error', (e) => (!e.hidden && e.textContent) || null));
  check(shown === 'repo_url scheme "https" is not allowed (allowed: file)', `the refusal is shown inline (${shown})`);
  check((await cardStatus(list, 1)) === null, 'nothing was added to the list');

  // Register through the form and watch the badge, without a reload.
  const seen = [];
  const seenFirst = [];
  await list.exposeFunction('sawStatus', (s) => seen.push(s));
  await list.exposeFunction('sawFirst', (s) => seenFirst.push(s));
  await list.evaluate(() => {
    window.notReloaded = true;
    let last = null;
    new MutationObserver(() => {
      const s = document.querySelector('#apps li[data-id="1"]')?.dataset.status ?? null;
      if (s && s !== last) window.sawFirst((last = s));
    }).observe(document.getElementById('apps'), { childList: true, subtree: true, attributes: true });
  });
  hold(true);
  await list.click('#reg-url', { clickCount: 3 });
  await list.type('#reg-url', repoURL);
  await list.click('#reg-submit');
  check(!!(await until(async () => (await cardStatus(list, 1)) === 'deploying')), 'the badge shows deploying');
  check(!!(await until(async () => (await list.$('#reg-url')) && list.$eval('#reg-url', (e) => e.value === ''))), 'the form is cleared');
  check(await list.$eval('#reg-error', (e) => e.hidden), 'the earlier error is gone');
  check(await list.$eval('#reg-done', (e) => !e.hidden && e.querySelector('a').getAttribute('href') === '?repo=1'), 'the registration links to its page');

  // The app page: the build lines so far, in order.
  const app = await browser.newPage();
  await app.setViewport({ width: 1280, height: 900 });
  app.on('pageerror', (e) => pageErrors.push(String(e)));
  app.on('console', onConsole);
  await app.goto(`${base}?repo=1`, { waitUntil: 'load' });
  const firstLines = await until(async () => {
    const l = await logLines(app);
    return l.some((x) => x.includes('build step 3 of 6')) ? l : null;
  });
  const steps = (lines) => (lines || []).filter((x) => x.startsWith('stdout') && x.includes('build step')).map((x) => Number(/step (\d)/.exec(x)[1]));
  check(JSON.stringify(steps(firstLines)) === '[1,2,3]', `the build lines so far in order (${JSON.stringify(firstLines)})`);
  check((firstLines || []).some((x) => x === 'stderrnote from the builder on stderr'), 'stderr lines are marked as such');
  check(oddCount(firstLines) === 1 && firstLines.includes(oddLine),
    `a line with CR, U+2028 and U+2029 is shown once, as a stdout line (${JSON.stringify(firstLines)})`);
  check(await app.$eval('#repo-badge', (e) => e.dataset.status === 'deploying'), 'the app page shows deploying');
  check(await app.$eval('#log-title', (e) => e.textContent) === 'Live log', 'the log is live while the job runs');

  // The service dies mid-build and is started again: both pages come back, the job runs
  // again (the hold is lifted now) and the list stays right.
  svc.child.kill('SIGKILL');
  await new Promise((r) => (svc.child.exitCode !== null || svc.child.signalCode !== null ? r() : svc.child.on('exit', r)));
  check(!!(await until(() => list.$eval('#conn', (e) => !e.classList.contains('live')))), 'the list shows the lost connection');
  hold(false);
  await svc.start();
  check(!!(await until(() => list.$eval('#conn', (e) => e.classList.contains('live')))), 'the list reconnects');
  check(!!(await until(async () => (await cardStatus(list, 1)) === 'deployed', 40000)), 'the badge reaches deployed after the restart');
  check(await list.evaluate(() => window.notReloaded === true), 'the list page was never reloaded');
  check(await list.$$eval('#apps li', (l) => l.length) === 1, 'one card, not two');
  const stored = JSON.parse((await call(svc.port, 'GET', '/api/repos?user_id=alice')).body);
  check(stored.length === 1 && stored[0].status === 'deployed', 'the API agrees');
  check(await list.$eval('#apps li .app-name', (a) => a.textContent) === 'demo-app', 'the card is named after the repository');
  check(!!(await until(() => app.$eval('#repo-badge', (e) => e.dataset.status === 'deployed'))), 'the app page recovers and shows deployed');
  const doneLines = await until(async () => {
    const l = await logLines(app);
    return l.at(-1) === 'statusdeployed' ? l : null;
  });
  check(!!doneLines && steps(doneLines).slice(-6).join() === '1,2,3,4,5,6', `the app page shows the new build in order (${JSON.stringify(await logLines(app))})`);
  check((doneLines || []).filter((x) => x === 'statusdeployed').length === 1, 'no line twice');
  check((doneLines || []).some((x) => x.startsWith('kubectl')), 'kubectl lines are marked as such');
  const rows = await until(async () => {
    const n = await app.$$eval('#history tbody tr', (r) => r.length);
    return n >= 2 ? n : null;
  });
  check(rows >= 2, `the history lists both jobs (${rows})`);
  const took = await app.$eval('#history tbody tr:first-child td[data-label="Took"]', (td) => td.textContent);
  check(/^\d+ s$/.test(took), `a finished deployment says how long it took (${took})`);

  // A second registration, no hold, no restart: watched from the first status to the last.
  // (A page in the background draws no frames: the one being driven comes to the front.)
  await list.bringToFront();
  seen.length = 0;
  await list.evaluate(() => {
    let last = null;
    new MutationObserver(() => {
      const s = document.querySelector('#apps li[data-id="2"]')?.dataset.status ?? null;
      if (s && s !== last) window.sawStatus((last = s));
    }).observe(document.getElementById('apps'), { childList: true, subtree: true, attributes: true });
  });
  await list.type('#reg-url', repoURL);
  await list.click('#reg-submit');
  check(!!(await until(async () => (await cardStatus(list, 2)) === 'deployed')), 'the second app is deployed');
  // A second registration, watched with no hold: need_to_deploy → deploying → deployed.
  check(JSON.stringify(seen) === '["need_to_deploy","deploying","deployed"]', `badge went need_to_deploy → deploying → deployed (${seen})`);
  await list.bringToFront();
  await list.screenshot({ path: path.join(shots, 'list.png'), fullPage: true });
  await app.bringToFront();
  await app.screenshot({ path: path.join(shots, 'app.png'), fullPage: true });

  // A finished deployment's log opens from the history: the newest, then the crashed one,
  // whose stored log is the lines it had saved (when the kill came after the first save)
  // and the service's note.
  await clickNow(app, '#history tbody tr:first-child button');
  const old = await until(async () => {
    const title = await app.$eval('#log-title', (e) => e.textContent);
    const l = await logLines(app);
    return /#\d/.test(title) && l.includes('statusdeployed') ? l : null;
  });
  check(!!old && steps(old).join() === '1,2,3,4,5,6', `the newest job's stored log opens (${old})`);
  check(oddCount(old) === 1 && old.includes(oddLine), `the stored log shows the odd line once, as a stdout line (${JSON.stringify(old)})`);
  await clickNow(app, '#history tbody tr:last-child button');
  const crashed = await until(async () => {
    const title = await app.$eval('#log-title', (e) => e.textContent);
    const l = await logLines(app);
    return title.includes('#1') && l.at(-1)?.startsWith('korvane stopped') ? l : null;
  });
  const saved = (crashed || []).slice(0, -1);
  check(!!crashed && (saved.length === 0 ? crashed[0].includes('log was not saved')
    : crashed.at(-1).includes('later lines were not saved') && saved[0] === 'statusdeploying' &&
      steps(saved).every((n, k) => n === k + 1) && oddCount(saved) <= 1),
  `the crashed job's log is its saved lines and its note (${JSON.stringify(crashed)})`);
  await app.click('#log-live');
  const newest = JSON.parse((await call(svc.port, 'GET', '/api/repos/1/deployments')).body)[0].number;
  const current = await app.$eval('#log-title', (e) => e.textContent);
  check(current === `Log of deployment #${newest}`, `back to the current log, not called live once done (${current})`);
  await axeCheck(app, 'the app page and its log');
  await list.bringToFront();
  await axeCheck(list, 'the apps list');
  await app.bringToFront();

  check(seenFirst.slice(0, 2).join() === 'need_to_deploy,deploying' && seenFirst.at(-1) === 'deployed',
    `the first badge: need_to_deploy, deploying, …, deployed (${seenFirst})`);

  // The Environment panel: add a secret and a plain variable, edit the plain one, replace the
  // secret, delete; secrets show as dots and their values never reach the page; a change made
  // elsewhere shows up without a reload.
  await app.bringToFront();
  check(!!(await until(() => app.$eval('#env-empty', (e) => !e.hidden))), 'the Environment panel starts empty');
  const envRows = () => app.$$eval('#env-table tbody tr', (rows) =>
    rows.map((r) => [...r.querySelectorAll('td')].slice(0, 2).map((c) => c.textContent).join('=')));
  await app.type('#env-name', 'API_KEY');
  await app.type('#env-value', 's3cret-of-the-browser');
  await app.click('#env-secret');
  await app.click('#env-save');
  check(!!(await until(async () => (await envRows()).join() === 'API_KEY=••••')), 'a secret is listed as dots');
  await app.type('#env-name', 'MODE');
  await app.type('#env-value', 'fast');
  await app.click('#env-save');
  check(!!(await until(async () => (await envRows()).join() === 'API_KEY=••••,MODE=fast')), 'a plain variable shows its value');
  await clickNow(app, '#env-table tr[data-name="MODE"] button:first-child');
  check(await app.$eval('#env-value', (e) => e.value) === 'fast', 'edit fills the form with the value');
  await app.$eval('#env-value', (e) => { e.value = ''; });
  await app.type('#env-value', 'slow');
  await app.click('#env-save');
  check(!!(await until(async () => (await envRows()).join() === 'API_KEY=••••,MODE=slow')), 'the edit is saved');
  await clickNow(app, '#env-table tr[data-name="API_KEY"] button:first-child');
  check(await app.$eval('#env-value', (e) => e.value) === '' && await app.$eval('#env-secret', (e) => e.checked) &&
    await app.$eval('#env-save', (e) => e.textContent) === 'Replace secret', 'replace asks for a new secret value');
  await app.type('#env-value', 'an0ther-secret-value');
  await app.click('#env-save');
  check(!!(await until(async () => (await envRows()).join() === 'API_KEY=••••,MODE=slow')), 'the replaced secret stays hidden');
  const html = await app.content();
  check(!html.includes('s3cret-of-the-browser') && !html.includes('an0ther-secret-value'), 'no secret value in the page');
  const listed = JSON.parse((await call(svc.port, 'GET', '/api/repos/1/env')).body);
  check(listed[0].name === 'API_KEY' && listed[0].secret && listed[0].value === null, 'the API shows the secret as null');
  app.once('dialog', (d) => d.accept());
  await clickNow(app, '#env-table tr[data-name="MODE"] button.danger');
  check(!!(await until(async () => (await envRows()).join() === 'API_KEY=••••')), 'delete removes the variable');
  await call(svc.port, 'PUT', '/api/repos/1/env/FROM_API', { body: '{"value":"x"}' });
  check(!!(await until(async () => (await envRows()).join() === 'API_KEY=••••,FROM_API=x')), 'a change elsewhere shows without a reload');
  await app.screenshot({ path: path.join(shots, 'app-env.png'), fullPage: true });
  // The Settings panel: the defaults, a refusal shown inline as the server words it and
  // changing nothing, then a change saved, whose replica count the list shows.
  await app.bringToFront();
  check(!!(await until(() => app.$eval('#set-replicas', (e) => e.value === '1'))), 'the settings show the defaults');
  check(await app.$eval('#set-memory-limit', (e) => e.value) === '256Mi', 'the memory limit shows its default');
  check(await list.$eval('#apps li[data-id="1"] dd.replicas', (e) => e.textContent) === '1', 'the list shows the replicas');
  await app.click('#set-replicas', { clickCount: 3 });
  await app.type('#set-replicas', '2');
  await app.$eval('#set-domains', (e) => { e.value = '10.0.0.1'; });
  await app.click('#settings-save');
  const refusal = await until(() => app.$eval('#settings-error', (e) => (!e.hidden && e.textContent) || null));
  check(refusal === 'domain 10.0.0.1 is not a valid host name: an IP address', `the refusal is shown inline (${refusal})`);
  check(JSON.parse((await call(svc.port, 'GET', '/api/repos/1/settings')).body).replicas === 1, 'a refused change changes nothing');
  await app.$eval('#set-domains', (e) => { e.value = 'Shop.Example.com'; });
  await app.click('#settings-save');
  check(!!(await until(() => app.$eval('#settings-done', (e) => !e.hidden))), 'the change is saved');
  check(await app.$eval('#settings-error', (e) => e.hidden), 'the refusal is gone');
  check(await app.$eval('#set-domains', (e) => e.value) === 'shop.example.com', 'the panel shows what the server stored');
  const settings = JSON.parse((await call(svc.port, "GET", "/api/repos/1/settings")).body);
  check(settings.replicas === 2 && settings.domains.join() === "shop.example.com", `the API agrees (${JSON.stringify(settings)})`);
  check(!!(await until(() => list.$eval('#apps li[data-id="1"] dd.replicas', (e) => e.textContent === '2'))), 'the list follows the new replica count');

  // Restart: the record says so at once.
  await app.bringToFront();
  await app.click('#act-restart');
  check(!!(await until(() => app.$eval('#repo-badge', (e) => e.dataset.status === 'restarting'))), 'restart shows restarting');
  check(!!(await until(async () => (await cardStatus(list, 1)) === 'restarting')), 'the list follows the restart');
  await until(() => app.$$eval('.actions button', (b) => b.every((x) => !x.disabled)));

  // Stop: the buttons are disabled while the request is in flight.
  await app.setRequestInterception(true);
  let held = null;
  const holdStop = (req) => {
    if (req.method() === 'POST' && req.url().endsWith('/stop')) held = req;
    else req.continue();
  };
  app.on('request', holdStop);
  await app.click('#act-stop');
  await until(() => held !== null);
  const during = await app.$$eval('.actions button', (b) => b.map((x) => x.disabled));
  check(during.every((d) => d), `buttons disabled while in flight (${during})`);
  held.continue();
  check(!!(await until(() => app.$eval('#repo-badge', (e) => e.dataset.status === 'stopped'))), 'stop shows stopped');
  check(await app.evaluate(async () => {
    const { errorShown } = await import('./util.js');
    return !errorShown({ status: 'stopped', last_error: 'docker build failed: signal: killed' }) &&
      !errorShown({ status: 'deleted', last_error: 'x' }) && errorShown({ status: 'err', last_error: 'x' });
  }), 'a stopped or deleted app shows no last error; a failed one does');
  check(!!(await until(() => app.$$eval('.actions button', (b) => b.every((x) => !x.disabled)))), 'buttons enabled again');
  check(!!(await until(async () => (await cardStatus(list, 1)) === 'stopped')), 'the list follows the stop');
  app.off('request', holdStop);
  await app.setRequestInterception(false);

  // Delete asks first: dismissed, nothing happens; accepted, the record is deleted.
  let answer = false;
  let asked = 0;
  app.on('dialog', (d) => {
    asked++;
    return answer ? d.accept() : d.dismiss();
  });
  await app.click('#act-delete');
  await until(() => asked === 1);
  await sleep(300);
  check(JSON.parse((await call(svc.port, 'GET', '/api/repos/1')).body).status === 'stopped', 'a dismissed delete does nothing');
  answer = true;
  await app.click('#act-delete');
  check(!!(await until(() => app.$eval('#repo-badge', (e) => e.dataset.status === 'deleted'))), 'delete shows deleted');
  check(!!(await until(async () => (await cardStatus(list, 1)) === 'deleted')), 'the list follows the delete');

  // 100,000 lines: drawn in batches, the DOM stays small, the end and the middle are reachable.
  const big = await app.evaluate(async () => {
    const { LogView } = await import('./log.js');
    const box = document.createElement('div');
    box.className = 'log';
    const end = document.createElement('button');
    document.querySelector('.log-card').append(box, end);
    const view = new LogView(box, end, null);
    const started = performance.now();
    let longest = 0;
    for (let i = 1; i <= 100000; i += 1000) {
      const t = performance.now();
      const batch = [];
      for (let j = i; j < i + 1000; j++) batch.push({ stream: j % 7 ? 'stdout' : 'stderr', text: `line ${j}` });
      view.pushAll(batch);
      longest = Math.max(longest, performance.now() - t);
      await new Promise((r) => requestAnimationFrame(r));
    }
    await new Promise((r) => requestAnimationFrame(r));
    const text = () => [...box.querySelectorAll('.ln')].map((d) => d.textContent);
    const atEnd = text();
    box.scrollTop = box.scrollHeight / 2;
    await new Promise((r) => setTimeout(r, 100));
    await new Promise((r) => requestAnimationFrame(r));
    const middle = text();
    const nodes = box.querySelectorAll('.ln').length;
    box.remove();
    end.remove();
    return { nodes, atEnd, middle, ms: performance.now() - started, longest, follow: view.follow };
  });
  console.log(`100,000 lines: ${big.ms.toFixed(0)} ms in 100 batches, longest batch ${big.longest.toFixed(1)} ms, ${big.nodes} line nodes`);
  check(big.nodes < 200, `the DOM holds few lines (${big.nodes})`);
  check(big.atEnd.includes('stdoutline 100000'), 'following the tail shows the last line');
  check(big.middle.some((t) => /line 5000\d$/.test(t)) && !big.follow,
    `scrolled up: the middle lines, and no following (${big.middle[0]}…, follow ${big.follow})`);

  // A phone, 390×844: the first screen shows the app's name, status, actions and its log;
  // nothing is wider than the screen; the history is one card per deployment.
  const phone = await browser.newPage();
  phone.on('pageerror', (e) => pageErrors.push(String(e)));
  phone.on('console', onConsole);
  await phone.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
  await phone.goto(`${base}?repo=2`, { waitUntil: 'load' });
  await until(async () => (await logLines(phone)).includes('statusdeployed'));
  await until(() => phone.$$eval('#history tbody tr', (r) => r.length > 0));
  const laid = await phoneLayout(phone);
  check(laid.scroll <= 390 && laid.wide.length === 0, `nothing wider than 390 px on the app page (${laid.scroll} px; ${laid.wide})`);
  check(laid.logTop > 0 && laid.logTop + 120 < 844, `the log starts on the first screen (at ${laid.logTop} px)`);
  const cards = await phone.evaluate(() => ({
    head: getComputedStyle(document.querySelector('#history thead')).display,
    labels: [...document.querySelectorAll('#history tbody tr:first-child td')].map((td) => getComputedStyle(td, '::before').content),
  }));
  check(cards.head === 'none' && cards.labels.includes('"Finished"'), `the history rows are cards with their names (${JSON.stringify(cards)})`);
  await phone.evaluate(() => {
    const box = document.getElementById('log');
    box.scrollLeft = 0;
    box.dispatchEvent(new Event('scroll'));
  });
  const sideways = await phone.evaluate(() => {
    const box = document.getElementById('log');
    return { more: box.scrollWidth > box.clientWidth, cue: box.classList.contains('more-right') };
  });
  check(!sideways.more || sideways.cue, `long log lines scroll sideways with a visible cue (${JSON.stringify(sideways)})`);
  await phone.screenshot({ path: path.join(shots, 'app-390.png') });
  await axeCheck(phone, 'the app page at 390 px');
  await phone.goto(`${base}?user_id=alice`, { waitUntil: 'load' });
  await until(async () => (await cardStatus(phone, 2)) !== null);
  const listLaid = await phoneLayout(phone);
  check(listLaid.scroll <= 390 && listLaid.wide.length === 0, `nothing wider than 390 px on the list (${listLaid.scroll} px; ${listLaid.wide})`);
  await phone.screenshot({ path: path.join(shots, 'list-390.png'), fullPage: true });

  await phone.close();

  // An app that does not exist: said so, with no actions, log or history waiting for it.
  const nowhere = await browser.newPage();
  nowhere.on('pageerror', (e) => pageErrors.push(String(e)));
  await nowhere.setViewport({ width: 1280, height: 800 });
  await nowhere.goto(`${base}?repo=999`, { waitUntil: 'load' });
  const missing = await until(() => nowhere.$eval('#repo-title', (e) => (e.textContent === 'No app #999' ? e.textContent : null)));
  check(missing === 'No app #999', `an unknown app says so (${missing})`);
  check(await nowhere.evaluate(() => document.querySelector('.log-card').hidden && document.querySelector('.actions').hidden &&
    document.getElementById('conn').hidden && document.getElementById('act-error').hidden), 'no log, actions, connection state or error text for it');
  await nowhere.screenshot({ path: path.join(shots, 'app-missing.png') });
  await nowhere.close();

  // Without CLUSTER_LIFECYCLE neither Redeploy nor Roll back is offered.
  check(await (async () => {
    const p = await browser.newPage();
    await p.goto(`${base}?repo=2`, { waitUntil: 'load' });
    await until(() => p.$$eval('#history tbody tr', (r) => r.length > 0));
    const none = await p.evaluate(() => document.getElementById('act-redeploy').hidden &&
      !document.querySelector('#history button[aria-label^="Roll back"]'));
    await p.close();
    return none;
  })(), 'no lifecycle buttons where the lifecycle is not served');

  // 320 px and the dark scheme: nothing wider than the screen.
  await list.bringToFront();
  await list.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await list.setViewport({ width: 320, height: 700 });
  const wide = await list.evaluate(() => document.documentElement.scrollWidth);
  check(wide <= 320, `readable at 320 px (page ${wide} px wide)`);
  const dark = await list.evaluate(() => getComputedStyle(document.body).backgroundColor);
  check(dark !== 'rgb(246, 247, 251)', `the dark scheme applies (${dark})`);
  await list.screenshot({ path: path.join(shots, 'list-320-dark.png'), fullPage: true });
  await app.bringToFront();
  await app.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await app.screenshot({ path: path.join(shots, 'app-dark.png'), fullPage: true });
  check(pageErrors.length === 0, `no script errors and nothing refused by the policy (${pageErrors})`);
  await list.close();
  await app.close();
  await svc.stop();

  // With CLUSTER_LIFECYCLE=on the page offers Redeploy and, on an earlier succeeded build,
  // Roll back.
  const lc = await startService({ CLUSTER_LIFECYCLE: 'on' });
  services.push(lc);
  const reg = await call(lc.port, 'POST', '/api/repos', { body: JSON.stringify({ repo_url: repoURL, user_id: 'carol', type: 'nodejs' }) });
  check(reg.status === 201, `a registration with the lifecycle on (${reg.status} ${reg.body})`);
  const lcState = async () => JSON.parse((await call(lc.port, 'GET', '/api/repos/1')).body).status;
  const lcHistory = async () => JSON.parse((await call(lc.port, 'GET', '/api/repos/1/deployments')).body);
  check(!!(await until(async () => (await lcState()) === 'deployed', 30000)), 'it deploys');
  const ops = await browser.newPage();
  ops.on('pageerror', (e) => pageErrors.push(String(e)));
  await ops.goto(`http://127.0.0.1:${lc.port}/ui/?repo=1`, { waitUntil: 'load' });
  check(!!(await until(() => ops.$eval('#act-redeploy', (b) => !b.hidden))), 'Redeploy is offered');
  await until(() => ops.$$eval('#history tbody tr', (r) => r.length === 1));
  await clickNow(ops, '#act-redeploy');
  check(!!(await until(async () => (await lcHistory()).length === 2 && (await lcState()) === 'deployed', 30000)), 'Redeploy builds again');
  const back = await until(() => ops.$('#history tbody tr:last-child button[aria-label="Roll back to deployment 1"]'), 20000);
  check(!!back, 'the earlier succeeded build offers Roll back');
  if (back) {
    await clickNow(ops, '#history tbody tr:last-child button[aria-label="Roll back to deployment 1"]');
    const rolled = await until(async () => {
      const h = await lcHistory();
      return h.length === 3 && h[0].kind === 'rollback' && h[0].state === 'succeeded' ? h[0] : null;
    }, 30000);
    check(!!rolled && rolled.note === 'rollback of #1', `Roll back runs a rollback of #1 (${JSON.stringify(rolled)})`);
    check(await ops.$eval('#act-error', (e) => e.hidden), 'no error shown');
    const shownLog = await until(async () => {
      const l = await logLines(ops);
      return l.at(-1) === 'statusdeployed' && l[0] === 'statusdeploying' ? l : null;
    });
    check(!!shownLog && shownLog.filter((x) => x === 'statusdeployed').length === 1 &&
      (await ops.$eval('#log-title', (e) => e.textContent)) === 'Log of deployment #3',
    `the log shows the rollback's own lines, under its number (${JSON.stringify(await logLines(ops))})`);
  }
  await ops.screenshot({ path: path.join(shots, 'app-lifecycle.png'), fullPage: true });
  await ops.close();

  // Previews: the app's page lists them with status and link and tears one down; a preview's
  // page shows its log.
  const previewState = async (name) => {
    const r = await call(lc.port, 'GET', `/api/repos/1/previews/${name}`);
    return r.status === 200 ? JSON.parse(r.body).status : `gone ${r.status}`;
  };
  for (const name of ['pv-a', 'pv-b']) {
    const made = await call(lc.port, 'POST', '/api/repos/1/previews', { body: JSON.stringify({ name, ref: 'HEAD' }) });
    check(made.status === 202, `a preview is created (${made.status} ${made.body})`);
  }
  check(!!(await until(async () => (await previewState('pv-a')) === 'deployed' && (await previewState('pv-b')) === 'deployed', 30000)),
    'both previews deploy');
  const pv = await browser.newPage();
  pv.on('pageerror', (e) => pageErrors.push(String(e)));
  pv.on('dialog', (d) => d.accept());
  await pv.goto(`http://127.0.0.1:${lc.port}/ui/?repo=1`, { waitUntil: 'load' });
  const pvListed = await until(() => pv.$$eval('#previews-table tbody tr', (rows) => {
    const shown = rows.map((r) => [r.dataset.name, r.querySelector('.badge')?.dataset.status, r.querySelector('a[rel]')?.href]);
    return shown.filter((r) => r[1] === 'deployed').length === 2 ? shown : null;
  }));
  check(!!pvListed && pvListed[0][0] === 'pv-a' && /^http:\/\/repo-1-pv-a\./.test(pvListed[0][2] || ''),
    `the app's page lists the previews with their links (${JSON.stringify(pvListed)})`);
  await clickNow(pv, '#previews-table tr[data-name="pv-b"] button.danger');
  check(!!(await until(async () => (await previewState('pv-b')) === 'gone 404', 30000)), 'Tear down removes the preview');
  check(!!(await until(() => pv.$$eval('#previews-table tbody tr', (rows) => rows.length === 1), 10000)),
    'and the panel drops it');
  await axeCheck(pv, 'the app page with previews');
  await pv.goto(`http://127.0.0.1:${lc.port}/ui/?repo=1&preview=pv-a`, { waitUntil: 'load' });
  const pvLog = await until(async () => {
    const l = await pv.$$eval('#preview-log .ln', (n) => n.map((x) => x.textContent));
    return l.includes('statusdeployed') ? l : null;
  });
  check(!!pvLog, `the preview's page shows its log (${JSON.stringify(pvLog)})`);
  check(await pv.$eval('#preview-history tbody', (b) => b.rows.length) === 1, 'and its one deployment');
  await pv.screenshot({ path: path.join(shots, 'preview.png'), fullPage: true });
  await pv.close();
  await lc.stop();

  // A tab opened before tokens were switched on: once the service asks for one, its stream's
  // refusal opens the prompt (no endless "Reconnecting…"); it asks again for a wrong one and
  // then works with the right one.
  const secure = await startService();
  services.push(secure);
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${secure.port}/ui/?view=deployed`);
  check(!!(await until(() => page.$eval('#conn', (e) => e.classList.contains('live')))), 'the open service\'s stream is live');
  await secure.stop();
  await secure.start({ API_TOKEN: 'tok-s3cret' });
  check(!!(await until(() => page.$eval('#token-dialog', (d) => d.open))), 'the page asks for the token once the stream is refused');
  await page.type('#token-input', 'wrong');
  await page.keyboard.press('Enter');
  check(!!(await until(() => page.$eval('#token-error', (e) => !e.hidden && e.textContent.includes('not accepted')))), 'a wrong token is asked again');
  await page.click('#token-input', { clickCount: 3 });
  await page.type('#token-input', 'tok-s3cret');
  await page.keyboard.press('Enter');
  check(!!(await until(() => page.$eval('#token-dialog', (d) => !d.open))), 'the prompt closes');
  check(!!(await until(() => page.$eval('#conn', (e) => e.classList.contains('live')))), 'the stream opens with the token');
  // Registered from "Deployed apps": the page turns to its user's list, where it shows at once.
  await page.type('#reg-user', 'bob');
  await page.type('#reg-url', repoURL);
  await page.click('#reg-submit');
  check(!!(await until(async () => (await cardStatus(page, 1)) !== null)), 'a registration works with the token');
  check(await page.$eval('#list-title', (e) => e.textContent) === 'Apps of bob', 'the list turned to the new app\'s user');
  check(await page.evaluate(() => location.search === '?user_id=bob'), 'and its address says so');
  check(!!(await until(async () => (await cardStatus(page, 1)) === 'deployed', 30000)), 'its badge follows the stream');
  await page.reload({ waitUntil: 'load' });
  await until(async () => (await cardStatus(page, 1)) !== null);
  check(await page.$eval('#token-dialog', (d) => !d.open), 'the tab keeps the token across a reload');
  check(await page.evaluate(() => sessionStorage.getItem('korvane.token') === 'tok-s3cret'), 'kept in sessionStorage');
  await page.close();
} catch (e) {
  failures.push(`error: ${e.stack ?? e}`);
  console.error(e);
} finally {
  await browser.close();
  for (const s of services) await s.stop();
  hold(false);
}

if (failures.length > 0) {
  for (const s of services) {
    const log = path.join(s.dir, 'stderr.log');
    if (fs.existsSync(log)) console.error(`service log ${s.dir}:\n${fs.readFileSync(log, 'utf8').slice(-4000)}`);
  }
} else {
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(`screenshots: ${shots}`);
console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
