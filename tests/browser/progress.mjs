// What the dashboard shows of a deployment beyond its status, in a real browser against the
// real service (real git, stand-in docker held in its build while a control file exists, one
// worker): the queue on the list and each app's place in it, the step a running build has
// reached, the commit each build cloned (in the history and on the app's page) and the Visit
// links of a deployed app (its own host and its custom domains), at 1280×800 and 390×844, with
// nothing wider than the screen and no serious or critical axe-core violation. Saves
// screenshots under <work dir>/screenshots (progress-*.png).
//
// Usage: node progress.mjs <service binary> <source dir> <chromium>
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
  if (condition) passed++;
  else {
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

function call(port, method, target, body) {
  return new Promise((resolve, reject) => {
    const headers = body === undefined ? {} : { 'Content-Type': 'application/json' };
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

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-progress-'));
const control = path.join(work, 'control');
const bin = path.join(work, 'bin');
for (const d of [control, bin, path.join(work, 'clones')]) fs.mkdirSync(d);
// docker build waits while <control>/hold exists; every command prints a line.
fs.writeFileSync(path.join(bin, 'docker'), `#!/bin/sh
if [ "$1" = build ]; then
  echo "building"
  while [ -e '${control}/hold' ]; do sleep 0.1; done
fi
echo "docker $1 done"
exit 0
`, { mode: 0o755 });
fs.writeFileSync(path.join(bin, 'kubectl'), '#!/bin/sh\ncat >/dev/null\necho "deployment.apps/app configured"\nexit 0\n', { mode: 0o755 });
const hold = (on) => (on ? fs.writeFileSync(path.join(control, 'hold'), '') : fs.rmSync(path.join(control, 'hold'), { force: true }));

// A local repository whose newest commit has a long subject with characters HTML escapes.
const repoDir = path.join(work, 'shop-front');
const git = (...args) => execFileSync('git', ['-C', repoDir, ...args], { encoding: 'utf8' });
fs.mkdirSync(repoDir);
git('init', '-q');
fs.writeFileSync(path.join(repoDir, 'package.json'), '{"name":"shop-front"}\n');
git('add', '.');
const who = ['-c', 'user.name=t', '-c', 'user.email=t@example.invalid'];
git(...who, 'commit', '-q', '-m', 'init');
fs.writeFileSync(path.join(repoDir, 'index.js'), 'console.log(1)\n');
git('add', '.');
const subject = 'Add the "<checkout>" page & a much longer subject line that keeps going past the width of a phone screen';
git(...who, 'commit', '-q', '-m', subject);
const hash = git('rev-parse', 'HEAD').trim();
const repoURL = `file://${repoDir}`;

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
// Nothing wider than the viewport (the log box scrolls inside itself).
async function fits(page, what) {
  const laid = await page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const wide = [...document.querySelectorAll('body *')].filter((e) => {
      if (e.closest('[hidden], dialog:not([open]), .log')) return false;
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.right > width + 1;
    }).map((e) => e.id || e.className || e.tagName);
    return { width, scroll: document.documentElement.scrollWidth, wide };
  });
  check(laid.scroll <= laid.width && laid.wide.length === 0,
    `nothing wider than ${laid.width} px on ${what} (${laid.scroll} px; ${laid.wide})`);
}
// Whether an element is shown (not hidden, and laid out).
const shown = (page, sel) => page.$eval(sel, (e) => !e.closest('[hidden]') && e.getBoundingClientRect().height > 0).catch(() => false);
const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim()).catch(() => null);

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage'],
  protocolTimeout: 60000,
});
let child = null;
const dir = fs.mkdtempSync(path.join(work, 'svc-'));
const pageErrors = [];
const watch = (p) => p.on('pageerror', (e) => pageErrors.push(String(e)));
try {
  fs.cpSync(path.join(sourceDir, 'migrations'), path.join(dir, 'migrations'), { recursive: true });
  const port = await freePort();
  child = spawn(binary, [], {
    cwd: dir,
    env: { PATH: `${bin}:/usr/bin:/bin`, TZ: 'UTC', HTTP_PORT: String(port), RECONCILE_TICK: '1', MAX_WORKERS: '1',
      WORK_DIR: path.join(work, 'clones'), REPO_URL_SCHEMES: 'file' },
    stdio: ['ignore', 'ignore', fs.openSync(path.join(dir, 'stderr.log'), 'a')],
  });
  if (!(await until(async () => (await call(port, 'GET', '/health')).status === 200, 30000))) throw new Error('the service did not start');
  const base = `http://127.0.0.1:${port}/ui/`;
  const caps = JSON.parse((await call(port, 'GET', '/api/capabilities')).body);
  check(caps.queue === true && caps.ingress_domain === 'apps.korvane.local', `capabilities name the queue and the domain (${JSON.stringify(caps)})`);

  // Two apps on one worker: the first holds in its build, the second waits.
  hold(true);
  const register = async () => JSON.parse((await call(port, 'POST', '/api/repos', JSON.stringify({ repo_url: repoURL, user_id: 'dana', type: 'nodejs' }))).body);
  const first = await register();
  check(!!(await until(async () => JSON.parse((await call(port, 'GET', `/api/repos/${first.id}`)).body).status === 'deploying')), 'the first app is deploying');
  const second = await register();

  for (const [width, height, tag] of [[1280, 800, ''], [390, 844, '-390']]) {
    const list = await browser.newPage();
    watch(list);
    await list.setViewport({ width, height, isMobile: width < 500 });
    await list.goto(`${base}?user_id=dana`, { waitUntil: 'load' });
    const entries = await until(async () => {
      const rows = await list.$$eval('#queue-list li', (l) => l.map((li) => `${li.dataset.id} ${li.querySelector('.qstate').textContent}`));
      return rows.length === 2 ? rows : null;
    });
    check(JSON.stringify(entries) === JSON.stringify([`${first.id} running`, `${second.id} waiting, 1st in line`]),
      `${width} px: the list's queue shows the running job, then the waiting one (${JSON.stringify(entries)})`);
    check(await shown(list, '#queue-panel'), `${width} px: the queue panel is shown`);
    check(!(await list.$(`#apps li[data-id="${first.id}"] .app-visit a`)), `${width} px: no Visit link on an app not deployed yet`);
    await fits(list, `the list with its queue at ${width} px`);
    await axeCheck(list, `the list with its queue at ${width} px`);
    await list.screenshot({ path: path.join(shots, `progress-list-running${tag}.png`), fullPage: true });
    await list.close();

    const app = await browser.newPage();
    watch(app);
    await app.setViewport({ width, height, isMobile: width < 500 });
    await app.goto(`${base}?repo=${first.id}`, { waitUntil: 'load' });
    const step = await until(() => app.$eval('#repo-steps li[aria-current="step"]', (li) => li.dataset.step));
    check(step === 'build', `${width} px: the running app shows the step it reached (${step})`);
    check(await app.$$eval('#repo-steps li.done', (l) => l.map((li) => li.dataset.step).join()) === 'clone', `${width} px: the steps before it are done`);
    check(await text(app, '#repo-queue') === 'Running', `${width} px: the app says it runs (${await text(app, '#repo-queue')})`);
    check(!(await shown(app, '#repo-visit')), `${width} px: no Visit link while it is not deployed`);
    const stepTop = await app.$eval('#repo-steps', (e) => e.getBoundingClientRect().bottom);
    check(stepTop > 0 && stepTop < height, `${width} px: the step is on the first screen (${stepTop})`);
    const logTop = await app.$eval('#log', (e) => e.getBoundingClientRect().top);
    check(width > 500 || logTop + 120 < height, `${width} px: the log still starts on the first screen (${logTop})`);
    await fits(app, `the running app's page at ${width} px`);
    await axeCheck(app, `the running app's page at ${width} px`);
    await app.screenshot({ path: path.join(shots, `progress-app-running${tag}.png`) });
    await app.goto(`${base}?repo=${second.id}`, { waitUntil: 'load' });
    const place = await until(() => app.$eval('#repo-queue', (e) => e.textContent || null));
    check(place === 'Waiting, 1st in line', `${width} px: the waiting app says its place (${place})`);
    check(!(await shown(app, '#repo-steps')), `${width} px: a waiting app shows no step`);
    await fits(app, `the waiting app's page at ${width} px`);
    await app.close();
  }

  // The build goes on: the app page follows it to the end without a reload.
  const app = await browser.newPage();
  watch(app);
  await app.setViewport({ width: 1280, height: 800 });
  await app.goto(`${base}?repo=${first.id}`, { waitUntil: 'load' });
  await until(() => app.$eval('#repo-steps li[aria-current="step"]', (li) => li.dataset.step === 'build'));
  const seen = new Set();
  await app.exposeFunction('sawStep', (s) => seen.add(s));
  await app.evaluate(() => {
    new MutationObserver(() => {
      const s = document.querySelector('#repo-steps li[aria-current="step"]')?.dataset.step;
      if (s) window.sawStep(s);
    }).observe(document.getElementById('repo-steps'), { childList: true, subtree: true, attributes: true });
  });
  hold(false);
  check(!!(await until(() => app.$eval('#repo-badge', (e) => e.dataset.status === 'deployed'), 30000)), 'the app reaches deployed');
  check(!!(await until(async () => !(await shown(app, '#repo-progress')))), 'the step and the queue place go once it is deployed');
  check(![...seen].some((s) => !['build', 'push', 'apply'].includes(s)), `only the later steps follow the build (${[...seen]})`);

  // The commit: in the history and on the app's page, as git has it.
  const row = await until(() => app.$eval('#history tbody tr:first-child td[data-label="Commit"]', (td) =>
    td.querySelector('.hash') ? { short: td.querySelector('.hash').textContent, full: td.querySelector('.hash').title, subject: td.querySelector('.subject').textContent } : null));
  check(!!row && row.short === hash.slice(0, 7) && row.full === hash && row.subject === subject,
    `the history names the commit (${JSON.stringify(row)}, want ${hash} ${subject})`);
  const pageCommit = await until(() => app.$eval('#repo-commit', (e) => (e.hidden ? null : e.textContent)));
  check(!!pageCommit && pageCommit.includes(hash.slice(0, 7)) && pageCommit.includes(subject) && pageCommit.includes('Commit of #1'),
    `the app's page names the commit of its newest deployment (${pageCommit})`);

  // Visit: the app's own host, then a custom domain once its settings have one.
  const links = () => app.$$eval('#repo-visit a', (l) => l.map((a) => a.href));
  check(!!(await until(async () => (await links()).join() === `http://repo-${first.id}.apps.korvane.local/`)),
    `a deployed app offers its own host (${await links()})`);
  const patched = await call(port, 'PATCH', `/api/repos/${first.id}/settings`, JSON.stringify({ domains: ['shop.example.com'] }));
  check(patched.status === 200, `a custom domain is set (${patched.status} ${patched.body})`);
  check(!!(await until(async () => (await links()).join() === `http://repo-${first.id}.apps.korvane.local/,http://shop.example.com/`)),
    `the custom domain joins the Visit links without a reload (${await links()})`);
  check(await app.$eval('#repo-visit a', (a) => a.rel.includes('noopener') && a.getAttribute('aria-label').startsWith('Visit shop-front')),
    'each Visit link opens apart and says where it goes');
  await fits(app, 'the deployed app\'s page at 1280 px');
  await axeCheck(app, 'the deployed app\'s page at 1280 px');
  await app.screenshot({ path: path.join(shots, 'progress-app-deployed.png'), fullPage: true });
  await app.close();

  check(!!(await until(async () => JSON.parse((await call(port, 'GET', `/api/repos/${second.id}`)).body).status === 'deployed', 30000)), 'the waiting app is deployed next');
  for (const [width, height, tag] of [[1280, 800, ''], [390, 844, '-390']]) {
    const page = await browser.newPage();
    watch(page);
    await page.setViewport({ width, height, isMobile: width < 500 });
    await page.goto(`${base}?user_id=dana`, { waitUntil: 'load' });
    const cardLinks = await until(async () => {
      const l = await page.$$eval(`#apps li[data-id="${first.id}"] .app-visit a`, (a) => a.map((x) => x.textContent));
      return l.length === 2 ? l : null;
    });
    check(JSON.stringify(cardLinks) === JSON.stringify([`repo-${first.id}.apps.korvane.local`, 'shop.example.com']),
      `${width} px: the list's card offers the Visit links (${JSON.stringify(cardLinks)})`);
    check(!!(await until(async () => (await shown(page, '#queue-empty')) && !(await shown(page, '#queue-list')))),
      `${width} px: the queue says nothing waits or runs`);
    await fits(page, `the list of deployed apps at ${width} px`);
    await axeCheck(page, `the list of deployed apps at ${width} px`);
    await page.screenshot({ path: path.join(shots, `progress-list-deployed${tag}.png`), fullPage: true });
    await page.goto(`${base}?repo=${first.id}`, { waitUntil: 'load' });
    await until(() => page.$eval('#repo-visit a', () => true));
    await until(() => page.$eval('#history tbody tr td[data-label="Commit"] .hash', () => true));
    check(await shown(page, '#repo-visit') && await shown(page, '#repo-commit'), `${width} px: the app's page shows Visit and the commit`);
    if (width < 500) {
      const label = await page.$eval('#history tbody tr:first-child td[data-label="Commit"]', (td) => getComputedStyle(td, '::before').content);
      check(label === '"Commit"', `the history card names the commit (${label})`);
    }
    await fits(page, `the deployed app's page at ${width} px`);
    await axeCheck(page, `the deployed app's page at ${width} px`);
    await page.screenshot({ path: path.join(shots, `progress-app-deployed${tag}.png`), fullPage: width > 500 });
    await page.close();
  }
  check(pageErrors.length === 0, `no script errors (${pageErrors})`);
} catch (e) {
  failures.push(`error: ${e.stack ?? e}`);
  console.error(e);
} finally {
  await browser.close();
  hold(false);
  if (child && child.exitCode === null) {
    const exited = new Promise((r) => child.on('exit', r));
    child.kill('SIGTERM');
    const t = setTimeout(() => child.kill('SIGKILL'), 15000);
    await exited;
    clearTimeout(t);
  }
}

if (failures.length > 0) {
  const log = path.join(dir, 'stderr.log');
  if (fs.existsSync(log)) console.error(`service log:\n${fs.readFileSync(log, 'utf8').slice(-4000)}`);
} else {
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(`screenshots: ${shots}`);
console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
