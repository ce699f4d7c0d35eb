// A real browser against the service: a page served from another origin registers a
// repository with a JSON fetch when that origin is listed in CORS_ORIGINS, and cannot make
// the service store anything when it is not (neither with a preflighted JSON fetch nor with
// a "simple" request that skips the preflight, nor with a form).
//
// Usage: node cors.mjs <service binary> <source dir> <chromium>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const [binary, sourceDir, chromium] = process.argv.slice(2);
const failures = [];
let passed = 0;

function check(condition, what) {
  if (condition) {
    passed++;
  } else {
    failures.push(what);
    console.error(`FAIL: ${what}`);
  }
}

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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A plain request from Node (no Origin): what is stored, as a client without a browser sees it.
function get(port, target) {
  return new Promise((resolve, reject) => {
    http
      .get({ host: '127.0.0.1', port, path: target }, (res) => {
        let body = '';
        res.on('data', (c) => (body += c));
        res.on('end', () => resolve({ status: res.statusCode, body }));
      })
      .on('error', reject);
  });
}

async function startService(env) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-browser-'));
  fs.cpSync(path.join(sourceDir, 'migrations'), path.join(dir, 'migrations'), { recursive: true });
  const port = await freePort();
  const log = fs.openSync(path.join(dir, 'stderr.log'), 'w');
  const child = spawn(binary, [], {
    cwd: dir,
    // No workers: nothing registered here is cloned or built.
    env: { PATH: '/usr/bin:/bin', TZ: 'UTC', HTTP_PORT: String(port), MAX_WORKERS: '0', ...env },
    stdio: ['ignore', 'ignore', log],
  });
  for (let i = 0; i < 200; i++) {
    try {
      if ((await get(port, '/health')).status === 200) break;
    } catch {}
    await sleep(50);
  }
  return {
    port,
    dir,
    child,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
      fs.rmSync(dir, { recursive: true, force: true });
    },
    async stored(user) {
      const r = await get(port, `/api/repos?user_id=${user}`);
      const list = JSON.parse(r.body);
      return list === null ? 0 : list.length;
    },
  };
}

// The other origin: one page, nothing else.
async function startOrigin() {
  const port = await freePort();
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>other origin</title><p>client</p>');
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return { port, url: `http://127.0.0.1:${port}/`, close: () => server.close() };
}

// In the page: a JSON registration, as a dashboard on another origin would send it.
async function registerFromPage(page, apiPort, user) {
  return page.evaluate(
    async (apiPort, user) => {
      try {
        const res = await fetch(`http://127.0.0.1:${apiPort}/api/repos`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ repo_url: 'https://example.com/app.git', user_id: user }),
        });
        return { status: res.status, body: await res.text() };
      } catch (e) {
        return { error: String(e) };
      }
    },
    apiPort,
    user,
  );
}

// In the page: requests a browser sends without asking first (text/plain fetch, a form).
async function simpleWritesFromPage(page, apiPort, user) {
  await page.evaluate(
    async (apiPort, user) => {
      const body = JSON.stringify({ repo_url: 'https://example.com/plain.git', user_id: user });
      try {
        await fetch(`http://127.0.0.1:${apiPort}/api/repos`, {
          method: 'POST',
          mode: 'no-cors',
          headers: { 'Content-Type': 'text/plain' },
          body,
        });
      } catch {}
      const form = document.createElement('form');
      form.method = 'POST';
      form.action = `http://127.0.0.1:${apiPort}/api/repos`;
      form.enctype = 'text/plain';
      const field = document.createElement('input');
      field.name = body.slice(0, -2) + '","x":"';
      field.value = '"}';
      form.appendChild(field);
      const frame = document.createElement('iframe');
      frame.name = 'sink';
      document.body.appendChild(frame);
      form.target = 'sink';
      document.body.appendChild(form);
      await new Promise((resolve) => {
        frame.onload = resolve;
        form.submit();
        setTimeout(resolve, 3000);
      });
    },
    apiPort,
    user,
  );
}

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  // Running as root (CI) needs --no-sandbox; nothing but loopback pages are loaded.
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage'],
});
const origin = await startOrigin();
try {
  const page = await browser.newPage();
  await page.goto(origin.url);

  // Listed: the preflight is answered, the registration is served and its reply readable.
  {
    const svc = await startService({ CORS_ORIGINS: `http://127.0.0.1:${origin.port}` });
    try {
      const r = await registerFromPage(page, svc.port, 'listed');
      check(r.status === 201, `listed origin: registration answered 201 (got ${JSON.stringify(r)})`);
      let repo = {};
      try {
        repo = JSON.parse(r.body);
      } catch {}
      check(repo.repo_url === 'https://example.com/app.git', 'listed origin: the page read the reply');
      check((await svc.stored('listed')) === 1, 'listed origin: one record stored');
    } finally {
      await svc.stop();
    }
  }

  // Not listed: nothing the page sends is stored.
  {
    const svc = await startService({});
    try {
      const r = await registerFromPage(page, svc.port, 'unlisted');
      check(r.error !== undefined, `unlisted origin: the JSON fetch fails (got ${JSON.stringify(r)})`);
      await simpleWritesFromPage(page, svc.port, 'unlisted');
      check((await svc.stored('unlisted')) === 0, 'unlisted origin: nothing stored');
    } finally {
      await svc.stop();
    }
  }
} finally {
  origin.close();
  await browser.close();
}

console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
