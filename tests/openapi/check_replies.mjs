// Checks real replies of the service against api/openapi.json.
//
//   node check_replies.mjs <korvane binary> <source dir> <endpoint table tool>
//
// Starts the binary on a free loopback port in a scratch directory (its own database with a
// few planted rows, stand-in docker and kubectl first on PATH, no workers), sends a table of
// requests that covers every route of the endpoint table and every status code each can
// return, and validates each reply's status, Content-Type, declared headers and body against
// the document. Store failures are made with SQLite triggers and renamed tables. A second run
// with API_TOKEN and API_READ_TOKEN set sends the same table three times: without a token
// (401), with the read token on the routes that change something (403), and with the token
// each route needs (the same replies as without tokens). The routes come from the endpoint
// table itself, as the build's korvane_endpoint_table prints it, so a row the document or the
// table misses fails, and so does a row whose access the document describes otherwise.
// Exits 1 after printing every failure.
import { spawn, execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import Ajv2020Module from "ajv/dist/2020.js";
import addFormatsModule from "ajv-formats";

const Ajv2020 = Ajv2020Module.default ?? Ajv2020Module;
const addFormats = addFormatsModule.default ?? addFormatsModule;

const [binaryArg, sourceArg, tableArg] = process.argv.slice(2);
if (!binaryArg || !sourceArg || !tableArg) {
  console.error("usage: node check_replies.mjs <korvane binary> <source dir> <endpoint table tool>");
  process.exit(2);
}

const binary = path.resolve(binaryArg);
const sourceDir = path.resolve(sourceArg);
const docText = fs.readFileSync(path.join(sourceDir, "api/openapi.json"), "utf8");
const doc = JSON.parse(docText);
const DOC_ID = "https://korvane.invalid/openapi.json";

// The whole document is registered as one schema, so that every "#/components/..." reference
// resolves inside it; a schema is then compiled by its JSON pointer into the document.
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema({ ...doc, $id: DOC_ID });
const pointer = (parts) =>
  "#/" + parts.map((p) => String(p).replaceAll("~", "~0").replaceAll("/", "~1")).join("/");
const compiled = new Map();
function validator(parts) {
  const key = pointer(parts);
  if (!compiled.has(key)) {
    const v = ajv.getSchema(DOC_ID + key);
    if (!v) throw new Error(`no schema at ${key}`);
    compiled.set(key, v);
  }
  return compiled.get(key);
}

// A "#/components/..." reference as [pointer parts, the object it names].
function resolve(ref) {
  if (!ref.startsWith("#/")) throw new Error(`external reference ${ref}`);
  const parts = ref.slice(2).split("/").map((p) => p.replaceAll("~1", "/").replaceAll("~0", "~"));
  let node = doc;
  for (const p of parts) {
    node = node?.[p];
    if (node === undefined) throw new Error(`unresolved reference ${ref}`);
  }
  return [parts, node];
}
// Follows a response object's $ref, if any: [pointer parts, the response].
function responseAt(parts, node) {
  return node.$ref ? resolve(node.$ref) : [parts, node];
}

// Every reference in the document resolves, and every schema in it compiles.
function checkDocument() {
  const walk = (node, parts) => {
    if (Array.isArray(node)) node.forEach((n, i) => walk(n, [...parts, i]));
    else if (node && typeof node === "object") {
      if (typeof node.$ref === "string") resolve(node.$ref);
      for (const [k, v] of Object.entries(node)) walk(v, [...parts, k]);
    }
  };
  walk(doc, []);
  for (const name of Object.keys(doc.components.schemas)) validator(["components", "schemas", name]);
  for (const name of Object.keys(doc["x-frame-schemas"] ?? {})) validator(["x-frame-schemas", name]);
}

// --- the service -------------------------------------------------------------------------

function freePort() {
  return new Promise((resolvePort, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolvePort(port));
    });
  });
}

// The running service writes too (the reconciler's passes): wait for its locks, as it waits
// for others'.
function sqlite(db, sql) {
  execFileSync("sqlite3", ["-cmd", ".timeout 10000", db],
               { input: sql, stdio: ["pipe", "ignore", "inherit"] });
}

// Rows in every shape the records can take. Repositories: deployed with an image, failed with
// an error, a fractional time in a non-UTC offset, and characters that JSON escapes.
// Deployments: finished in each state, with and without note, image and error, one still
// running; repository 3 has none.
const plantedRows = `
  INSERT INTO repos (id, repo_url, status, user_id, type, image_tag, last_error, created_at, updated_at) VALUES
   (1, 'https://example.com/acme/shop.git', 'deployed', 'u1', 'nodejs', 'korvane/shop-1:latest', NULL,
    '2024-03-05 14:07:09.25+01:00', '2024-03-05 14:07:09.25+01:00'),
   (2, 'file:///srv/<a&b>.git', 'err', 'u1', 'python', NULL, 'docker build failed: exit status 1',
    '2024-03-05 13:07:09+00:00', '2024-03-05 13:08:00.000001+00:00'),
   (3, '', 'need_to_deploy', 'u2', '', NULL, '', '2024-03-06 00:00:00+05:30', '2024-03-06 00:00:00+05:30');
  INSERT INTO deployments (repo_id, number, kind, state, note, image_tag, error, started_at, finished_at, log) VALUES
   (1, 1, 'build', 'succeeded', NULL, 'korvane/shop-1:latest', NULL,
    '2024-03-05 14:00:00+01:00', '2024-03-05 14:01:30.5+01:00',
    '2024-03-05T14:00:00+01:00 status deploying' || char(10) ||
    '2024-03-05T14:00:01+01:00 stdout Step 1/4 "<&>"' || char(10)),
   (1, 2, 'build', 'failed', NULL, NULL, 'docker build failed: exit status 1',
    '2024-03-05 14:05:00+00:00', '2024-03-05 14:05:09+00:00', ''),
   (1, 3, 'rollback', 'interrupted', 'rollback of #1', 'korvane/shop-1:latest', NULL,
    '2024-03-05 14:07:00+00:00', '2024-03-05 14:07:09+00:00', 'the third log' || char(10)),
   (2, 1, 'build', 'running', NULL, NULL, NULL, '2024-03-05 13:07:09+00:00', NULL, NULL);
  INSERT INTO deployment_commits (deployment_id, repo_id, hash, subject) VALUES
   (1, 1, '0123456789abcdef0123456789abcdef01234567', 'Add "<checkout>" & résumé page');`;

// The stand-in tools print a line each, so that a job has output on both kinds of stream.
const standIns = {
  docker: '#!/bin/sh\nif [ "$1" = build ]; then echo "Step 1/1 : FROM scratch"; fi\nexit 0\n',
  kubectl: '#!/bin/sh\necho "deployment.apps/app configured"\nexit 0\n',
};

// One run of the service in its own scratch directory; `env` (or what `env(dir)` gives) is
// added to the base settings, `planted` rows go into the database before it starts.
async function startService(env, planted = plantedRows) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-openapi-"));
  const svc = { dir, db: path.join(dir, "korvane.db"), log: "", proc: null, port: 0 };
  fs.cpSync(path.join(sourceDir, "migrations"), path.join(dir, "migrations"), { recursive: true });
  const bin = path.join(dir, "bin");
  fs.mkdirSync(bin);
  for (const tool of ["docker", "kubectl"]) {
    fs.writeFileSync(path.join(bin, tool), standIns[tool], { mode: 0o755 });
  }
  for (const f of fs.readdirSync(path.join(dir, "migrations")).sort()) {
    if (!f.endsWith(".sql")) continue; // the PostgreSQL folder
    sqlite(svc.db, fs.readFileSync(path.join(dir, "migrations", f), "utf8"));
  }
  if (planted) sqlite(svc.db, planted);
  // A port found free may be taken before the service binds it: then it starts again on
  // another. A loaded machine may take a while to start it: up to 30 s.
  for (let attempt = 0; attempt < 3; attempt++) {
    svc.port = await freePort();
    svc.log = "";
    svc.proc = spawn(binary, [], {
      cwd: dir,
      env: { HTTP_PORT: String(svc.port), MAX_WORKERS: "0", RECONCILE_TICK: "1", TZ: "UTC",
             PATH: `${bin}:/usr/bin:/bin`, WORK_DIR: dir, HOME: dir,
             ...(typeof env === "function" ? env(dir) : env) },
      stdio: ["ignore", "ignore", "pipe"],
    });
    const proc = svc.proc;
    proc.stderr.on("data", (d) => (svc.log += d));
    proc.on("error", (e) => (svc.log += `cannot start ${binary}: ${e.message}\n`));
    lastEventId = null; // ids of another run's ring mean nothing to this one
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline) {
      if (proc.exitCode !== null) break;
      try {
        const r = await send({ method: "GET", path: "/health" }, svc.port);
        if (r.status === 200) return svc;
      } catch {}
      await new Promise((r) => setTimeout(r, 25));
    }
    if (proc.exitCode === null || !/address already in use/i.test(svc.log)) break;
  }
  throw new Error(`the service did not come up:\n${svc.log}`);
}

async function stopService(svc) {
  if (!svc) return;
  if (svc.proc && svc.proc.exitCode === null) {
    const ended = new Promise((r) => svc.proc.once("exit", r));
    svc.proc.kill("SIGTERM");
    await Promise.race([ended, new Promise((r) => setTimeout(r, 10000))]);
    if (svc.proc.exitCode === null) svc.proc.kill("SIGKILL");
  }
  fs.rmSync(svc.dir, { recursive: true, force: true });
}

// The header fields a case sends: its own (`headers`, an object or a function called at
// send time) and its token as "Authorization: Bearer".
function headersOf(req) {
  const own = typeof req.headers === "function" ? req.headers() : req.headers ?? {};
  const out = { ...own };
  if (req.token) out.Authorization = `Bearer ${tokens[req.token] ?? req.token}`;
  return out;
}

// One request on its own connection. For a stream, reads `frames` frames, or with `until`
// (a pattern) up to the end of the frame where it first matches, and then closes.
function send(req, port, frames = 0, whileOpen = null) {
  return new Promise((resolveReply, reject) => {
    const body = (typeof req.body === "function" ? req.body() : req.body) ?? null;
    const headers = { Connection: "close", ...headersOf(req) };
    if (body !== null) headers["Content-Length"] = Buffer.byteLength(body);
    const r = http.request({ host: "127.0.0.1", port, method: req.method, path: req.path, headers,
                             agent: false }, (res) => {
      let data = "";
      const stream = res.headers["content-type"] === "text/event-stream";
      res.setEncoding("utf8");
      const done = () => resolveReply({ status: res.statusCode, headers: res.headers, body: data });
      let started = false;
      res.on("data", (chunk) => {
        data += chunk;
        if (!stream) return;
        if (!started && whileOpen) {
          started = true;
          whileOpen().catch(reject);
        }
        const at = req.until ? data.search(req.until) : -1;
        const enough = req.until ? at >= 0 && data.indexOf("\n\n", at) >= 0
                     : req.frames_are?.enough ? req.frames_are.enough(data)
                     : data.split("\n\n").length - 1 >= frames;
        if (enough) {
          res.destroy();
          done();
        }
      });
      res.on("end", done);
      res.on("error", () => {});
    });
    r.setTimeout(10000, () => r.destroy(new Error(`${req.method} ${req.path}: no reply in 10 s`)));
    r.on("error", reject);
    if (body !== null) r.write(body);
    r.end();
  });
}

// --- checking one reply ------------------------------------------------------------------

const failures = [];
const covered = new Set(); // "METHOD path-template code", "path-template Component", names used
let checked = 0;
let lastEventId = null; // the newest frame id a resumable stream gave in this run

function fail(label, what) {
  failures.push(`${label}: ${what}`);
}

function errorsOf(v) {
  return ajv.errorsText(v.errors, { separator: "; " });
}

// The API's paths, and the dashboard's files, which the document keeps apart under x-dashboard.
const routes = { ...doc.paths, ...(doc["x-dashboard"] ?? {}) };
const operationOf = (method, route) => routes[route]?.[method.toLowerCase()];

// The response object the document gives for this reply: from the operation, or from one
// of the router's x- answers (which, given a route, that path must name).
function expectedResponse(c, status) {
  if (c.component) {
    covered.add(c.component);
    // The router's own answers are kept under x-router-answers, the others in components.
    const ref = doc.components.responses[c.component]
      ? `#/components/responses/${c.component}` : `#/x-router-answers/${c.component}`;
    if (c.route) {
      const item = routes[c.route];
      if (!item) throw new Error(`no path ${c.route} in the document`);
      const named = Object.entries(item).some(([k, v]) => k.startsWith("x-") && v?.$ref === ref);
      if (!named) throw new Error(`${c.route} names no ${c.component} answer`);
      covered.add(`${c.route} ${c.component}`);
    }
    return responseAt(...resolve(ref));
  }
  const op = operationOf(c.method, c.route);
  if (!op) throw new Error(`no ${c.method} operation on ${c.route}`);
  const response = op.responses[String(status)];
  if (!response) return null;
  covered.add(`${c.method} ${c.route} ${status}`);
  const base = doc.paths[c.route] ? "paths" : "x-dashboard";
  return responseAt([base, c.route, c.method.toLowerCase(), "responses", String(status)], response);
}

function checkReply(c, reply) {
  const label = `${c.method} ${c.path}${c.token ? ` (${c.token} token)` : ""}`;
  checked++;
  if (reply.status !== c.status) {
    fail(label, `status ${reply.status}, the table expects ${c.status}: ${reply.body.slice(0, 200)}`);
    return;
  }
  const found = expectedResponse(c, reply.status);
  if (!found) {
    fail(label, `status ${reply.status} is not documented for ${c.method} ${c.route}`);
    return;
  }
  const [parts, response] = found;
  for (const [name, header] of Object.entries(response.headers ?? {})) {
    const [hparts, h] = header.$ref ? resolve(header.$ref) : [[...parts, "headers", name], header];
    if (name.toLowerCase() === "www-authenticate" && reply.status !== 401) continue;
    const value = reply.headers[name.toLowerCase()];
    if (value === undefined) {
      fail(label, `no ${name} header`);
      continue;
    }
    const v = validator([...hparts, "schema"]);
    if (!v(value)) fail(label, `${name}: ${JSON.stringify(value)}: ${errorsOf(v)}`);
  }
  const type = reply.headers["content-type"];
  if (!response.content) {
    if (type !== undefined) fail(label, `Content-Type ${type} on a reply documented without a body`);
    if (reply.body !== "") fail(label, `a body on a reply documented without one`);
    return;
  }
  const media = response.content[type];
  if (!media) {
    fail(label, `Content-Type ${type}, documented: ${Object.keys(response.content).join(", ")}`);
    return;
  }
  // A reply to HEAD has the header of the body it leaves out.
  if (c.method === "HEAD") return;
  const mparts = [...parts, "content", type];
  if (type === "text/event-stream") {
    const frames = media["x-resumable"] ? resumableFrames(label, reply.body, media)
                                        : plainFrames(label, reply.body, media);
    if (frames && c.frames_are) {
      const problem = c.frames_are(frames);
      if (problem) fail(label, problem);
    }
    return;
  }
  let value = reply.body;
  if (type.startsWith("application/json")) {
    try {
      value = JSON.parse(reply.body);
    } catch (e) {
      fail(label, `body is not JSON: ${e.message}`);
      return;
    }
  }
  const v = validator([...mparts, "schema"]);
  if (!v(value)) fail(label, `body ${reply.body.slice(0, 200)}: ${errorsOf(v)}`);
  if (c.body_is) {
    const problem = c.body_is(reply.body, value);
    if (problem) fail(label, problem);
  }
}

// A frame's data against the schema an x- key of the media names; the data or undefined.
function frameData(label, media, key, i, text) {
  const [sparts] = resolve(media[key].$ref);
  covered.add(sparts.at(-1));
  let data;
  try {
    data = JSON.parse(text);
  } catch (e) {
    fail(label, `frame ${i} data is not JSON: ${JSON.stringify(text)}`);
    return undefined;
  }
  const v = validator(sparts);
  if (!v(data)) fail(label, `frame ${i}: ${errorsOf(v)}`);
  return data;
}

// The complete frames of a stream body ("\n\n" ends each one).
const framesOf = (body) => body.split("\n\n").slice(0, -1);

// The "/events" form: each frame "event: <type>\ndata: <json>\n\n", nothing else; the first
// against x-first-frame-data, the rest against x-frame-data.
function plainFrames(label, body, media) {
  const frames = framesOf(body);
  if (frames.length === 0) fail(label, "no complete frame");
  return frames.map((frame, i) => {
    const m = /^event: ([a-z_]+)\ndata: (.*)$/.exec(frame);
    if (!m) {
      fail(label, `frame ${i} is not "event: ...\\ndata: ...": ${JSON.stringify(frame)}`);
      return { kind: "bad" };
    }
    const key = i === 0 && media["x-first-frame-data"] ? "x-first-frame-data" : "x-frame-data";
    return { kind: "event", event: m[1], data: frameData(label, media, key, i, m[2]) };
  });
}

// The resumable form: "retry: 2000" first; then, once and only right after it, the reset
// frame "event: reset\ndata: {}"; then "id: <n>\nevent: <type>\ndata: <event JSON>" with
// growing ids and the event's own type; ": ..." comment frames anywhere after the first.
function resumableFrames(label, body, media) {
  const frames = framesOf(body);
  if (frames[0] !== "retry: 2000") {
    fail(label, `the first frame is not "retry: 2000": ${JSON.stringify(frames[0])}`);
    return null;
  }
  let previous = null;
  return frames.map((frame, i) => {
    if (i === 0) return { kind: "retry" };
    if (/^(:[^\n]*)(\n:[^\n]*)*$/.test(frame)) return { kind: "comment" };
    const reset = /^event: reset\ndata: (.*)$/.exec(frame);
    if (reset) {
      if (i !== 1) fail(label, `a reset frame at ${i}, not right after the retry`);
      frameData(label, media, "x-reset-frame-data", i, reset[1]);
      return { kind: "reset" };
    }
    const m = /^id: ([0-9]+)\nevent: ([a-z_]+)\ndata: (.*)$/.exec(frame);
    if (!m) {
      fail(label, `frame ${i} is not "id: ...\\nevent: ...\\ndata: ...": ${JSON.stringify(frame)}`);
      return { kind: "bad" };
    }
    const id = BigInt(m[1]);
    if (previous !== null && id <= previous) fail(label, `frame ${i}: id ${id} after ${previous}`);
    previous = id;
    if (lastEventId === null || id > lastEventId) lastEventId = id;
    const data = frameData(label, media, "x-frame-data", i, m[3]);
    if (data && data.type !== m[2]) fail(label, `frame ${i}: event ${m[2]}, data type ${data.type}`);
    return { kind: "event", id, event: m[2], data };
  });
}

// --- the table ---------------------------------------------------------------------------

const R = "/api/repos";
const RI = "/api/repos/{id}";
const DL = `${RI}/deployments`;
const LOG = `${RI}/deployments/{number}/log`;
const LS = `${RI}/logs/stream`;
const EV = `${RI}/env`;
const EN = `${RI}/env/{name}`;
const ST = `${RI}/settings`;
const SC = `${RI}/scale`;
const AE = "/api/events";
const sameAsFile = (body) => (body === docText ? null : "the body is not api/openapi.json");
const want = (what, got, expected) =>
  JSON.stringify(got) === JSON.stringify(expected)
    ? null
    : `${what} ${JSON.stringify(got)}, want ${JSON.stringify(expected)}`;
const listIs = (ids) => (body, value) => want("ids", value === null ? null : value.map((r) => r.id), ids);
const numbersAre = (numbers) => (body, value) => want("numbers", value.map((d) => d.number), numbers);
const textIs = (text) => (body) => want("body", body, text);
const has = (text) => (body) => (body.includes(text) ? null : `no ${JSON.stringify(text)} in the body`);
// The capabilities' flags named in `want` have those values.
const capsAre = (want) => (body) => {
  const got = JSON.parse(body);
  const wrong = Object.entries(want).filter(([k, v]) => got[k] !== v);
  return wrong.length === 0 ? null : `capabilities ${body.trim()}, want ${JSON.stringify(want)}`;
};
// The frames' kinds, and the types and repositories of the events among them.
const framesAre = (kinds, events = []) => (frames) =>
  want("frames", frames.map((f) => f.kind), kinds) ??
  want("events", frames.filter((f) => f.kind === "event").map((f) => [f.event, f.data?.repo_id]), events);
// A live stream of the ring (no replay): retry, then events only, the last of them `events`
// ([type, repo] each) and every one of them passing `belongs`. The ring is fed from the bus on
// a thread of its own, so an event published just before the stream began may still reach the
// ring after it and come first; the check allows such an event where the stream's filter does.
// The stream is read until `events` have come.
const eventsOf = (body) => framesOf(body).flatMap((frame) => {
  const m = /^id: [0-9]+\nevent: ([a-z_]+)\ndata: (.*)$/.exec(frame);
  if (!m) return [];
  try {
    return [[m[1], JSON.parse(m[2]).repo_id]];
  } catch {
    return [[m[1], undefined]];
  }
});
const liveIs = (events, belongs = () => true, more = () => null) => {
  const check = (frames) => {
    const kinds = frames.map((f) => f.kind);
    if (kinds[0] !== "retry" || kinds.length < 1 + events.length || kinds.slice(1).some((k) => k !== "event")) {
      return want("frames", kinds, ["retry", ...events.map(() => "event")]);
    }
    const got = frames.slice(1).map((f) => [f.event, f.data?.repo_id]);
    const bad = frames.slice(1).find((f) => !belongs(f));
    if (bad) return `an event the stream should not carry: ${JSON.stringify([bad.event, bad.data?.repo_id])}`;
    return want("events", events.length === 0 ? [] : got.slice(-events.length), events) ?? more(frames);
  };
  check.enough = (body) => events.length === 0 ? framesOf(body).length >= 1
    : JSON.stringify(eventsOf(body).slice(-events.length)) === JSON.stringify(events);
  return check;
};
// A replay from the ring: retry, reset, then only events (at least one), each of them
// `event` of repository `repo` when given.
const replayIs = (event, repo) => (frames) => {
  const kinds = frames.map((f) => f.kind);
  if (kinds[0] !== "retry" || kinds[1] !== "reset" || kinds.length < 3) {
    return want("frames", kinds, ["retry", "reset", "event", "..."]);
  }
  const belongs = (f) => f.kind === "event" && (!event || (f.event === event && f.data?.repo_id === repo));
  const bad = frames.slice(2).find((f) => !belongs(f));
  return bad ? `a replayed frame that does not belong: ${JSON.stringify([bad.kind, bad.event, bad.data?.repo_id])}`
             : null;
};

// Notification subscriptions: record 2 is filled to its limit, record 1 keeps subscription 1.
const NS = `${RI}/notifications`;
const NI = `${RI}/notifications/{number}`;
const ND = `${RI}/notifications/{number}/deliveries`;
const subscribe = (id, body, status) => ({ method: "POST", path: `${R}/${id}/notifications`, route: NS, status,
  body: JSON.stringify(body) });
const notificationCases = [
  subscribe(1, { url: "https://hooks.example.com/in", events: ["deploy_error", "deploy_success"] }, 201),
  subscribe(1, { url: "ftp://hooks.example.com/in" }, 400),
  subscribe(1, { url: "https://hooks.example.com/in", events: ["log"] }, 400),
  { method: "POST", path: `${R}/1/notifications`, route: NS, status: 400, body: "{" },
  subscribe(12345, { url: "https://hooks.example.com/in" }, 404),
  ...Array.from({ length: 20 }, () => subscribe(2, { url: "https://hooks.example.com/2", format: "slack" }, 201)),
  subscribe(2, { url: "https://hooks.example.com/2" }, 409),
  { method: "GET", path: `${R}/1/notifications`, route: NS, status: 200,
    body_is: (_, value) => want("ids", value.map((n) => n.id), [1]) },
  { method: "GET", path: `${R}/12345/notifications`, route: NS, status: 404 },
  { method: "GET", path: `${R}/x/notifications`, route: NS, status: 400 },
  { method: "PUT", path: `${R}/1/notifications`, route: NS, component: "MethodNotAllowed", status: 405 },
  { method: "GET", path: `${R}/1/notifications/1/deliveries`, route: ND, status: 200 },
  { method: "GET", path: `${R}/1/notifications/99/deliveries`, route: ND, status: 404 },
  { method: "GET", path: `${R}/1/notifications/x/deliveries`, route: ND, status: 400 },
  { method: "GET", path: `${R}/12345/notifications/1/deliveries`, route: ND, status: 404 },
  { method: "PUT", path: `${R}/1/notifications/1/deliveries`, route: ND, component: "MethodNotAllowed", status: 405 },
  { method: "DELETE", path: `${R}/1/notifications/99`, route: NI, status: 404 },
  { method: "DELETE", path: `${R}/2/notifications/1`, route: NI, status: 404 },
  { method: "GET", path: `${R}/1/notifications/1`, route: NI, component: "MethodNotAllowed", status: 405 },
  { method: "DELETE", path: `${R}/2/notifications/2`, route: NI, status: 204 },
];
// The router answers a bad id or number before the token's scope is looked at.
const notificationRouterCases = [
  { method: "POST", path: `${R}/x/notifications`, route: NS, status: 400, body: "{}", token: "read" },
  { method: "DELETE", path: `${R}/1/notifications/x`, route: NI, status: 400, token: "read" },
];
// Once the subscriptions' writes are refused, and then their tables are gone.
const refuseNotificationWrites = `
  CREATE TRIGGER refuse_subscribe BEFORE INSERT ON notification_subscriptions BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;
  CREATE TRIGGER refuse_unsubscribe BEFORE DELETE ON notification_subscriptions BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;`;
const failingNotifications = [
  subscribe(1, { url: "https://hooks.example.com/in" }, 500),
  { method: "DELETE", path: `${R}/1/notifications/1`, route: NI, status: 500 },
];
const dropNotifications = `ALTER TABLE notification_outbox RENAME TO outbox_elsewhere;`;
const failingDeliveries = [{ method: "GET", path: `${R}/1/notifications/1/deliveries`, route: ND, status: 500 }];
const dropSubscriptions = `ALTER TABLE notification_subscriptions RENAME TO subscriptions_elsewhere;`;
const failingSubscriptions = [{ method: "GET", path: `${R}/1/notifications`, route: NS, status: 500 }];

const restart = (id) => ({ method: "POST", path: `${R}/${id}/restart`, token: "admin" });
// The fourth registration of the table: record 7.
const register = { method: "POST", path: R, body: '{"repo_url":"https://example.com/o/new.git"}',
                   token: "admin" };
let resumedFrom = null; // the id the resume case sent

// Replies while the store works.
const QU = "/api/queue";
const RQ = `${RI}/queue`;
const queueIs = (entries) => (body, value) =>
  want("queue", value.map((e) => `${e.repo_id} ${e.kind} ${e.state}`), entries);
const working = [
  // Record 3 waits; no worker runs in this service, so it stays the only entry.
  { method: "GET", path: QU, route: QU, status: 200, body_is: queueIs(["3 build waiting"]) },
  { method: "PUT", path: QU, route: QU, component: "MethodNotAllowed", status: 405 },
  { method: "GET", path: `${R}/3/queue`, route: RQ, status: 200,
    body_is: (body, value) => want("place", [value.state, value.position, value.instance], ["waiting", 1, null]) },
  { method: "GET", path: `${R}/1/queue`, route: RQ, status: 200,
    body_is: textIs('{"state":"none","position":null,"instance":null,"since":null}\n') },
  { method: "GET", path: `${R}/12345/queue`, route: RQ, status: 404 },
  { method: "GET", path: `${R}/abc/queue`, route: RQ, status: 400 },
  { method: "PUT", path: `${R}/1/queue`, route: RQ, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/1/queue`, route: RQ, component: "InvalidAction", status: 400 },
  { method: "GET", path: "/health", route: "/health", status: 200 },
  { method: "POST", path: "/health", route: "/health", status: 200 },
  { method: "DELETE", path: "/health?x=1", route: "/health", status: 200 },
  { method: "GET", path: "/openapi.json", route: "/openapi.json", status: 200, body_is: sameAsFile },
  // A browser's request under a Host the service does not answer to, even on the open routes.
  ...["GET", "POST", "DELETE"].map((method) => ({ method, path: "/health", route: "/health", status: 403,
    headers: { Host: "rebound.example:80", Origin: "http://rebound.example" } })),
  { method: "GET", path: "/openapi.json", route: "/openapi.json", status: 403,
    headers: { Host: "rebound.example", "Sec-Fetch-Site": "cross-site" } },
  { method: "POST", path: "/openapi.json", route: "/openapi.json", component: "MethodNotAllowed", status: 405 },
  { method: "GET", path: "/metrics", route: "/metrics", status: 200,
    body_is: has('korvane_http_requests_total{route="/openapi.json",method="GET",code="200"}') },
  { method: "DELETE", path: "/metrics", route: "/metrics", component: "MethodNotAllowed", status: 405 },
  { method: "GET", path: "/api/capabilities", route: "/api/capabilities", status: 200,
    body_is: capsAre({ lifecycle: false, previews: false }) },
  { method: "GET", path: "/api/capabilities", route: "/api/capabilities", status: 200,
    body_is: capsAre({ queue: true, ingress_domain: "apps.korvane.local" }) },
  { method: "POST", path: "/api/capabilities", route: "/api/capabilities", component: "MethodNotAllowed", status: 405 },
  { method: "GET", path: R, route: R, status: 200, body_is: listIs([1]) },
  { method: "GET", path: `${R}?user_id=u1`, route: R, status: 200, body_is: listIs([1, 2]) },
  { method: "GET", path: `${R}?user_id=nobody`, route: R, status: 200, body_is: listIs(null) },
  { method: "PUT", path: R, route: R, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: R, route: R, status: 201,
    body: '{"repo_url":"https://example.com/o/<app>.git","user_id":"u3","type":"python"}' },
  { method: "POST", path: R, route: R, status: 201, body: "null" },
  { method: "POST", path: R, route: R, status: 201, body: '{"REPO_URL":"https://example.com/o/x.git"}' },
  { method: "POST", path: R, route: R, status: 400, body: "" },
  { method: "POST", path: R, route: R, status: 400, body: "[]" },
  { method: "POST", path: R, route: R, status: 400, body: '{"type":7}' },
  { method: "GET", path: `${R}/1`, route: RI, status: 200 },
  { method: "GET", path: `${R}/+2`, route: RI, status: 200 },
  { method: "GET", path: `${R}/3`, route: RI, status: 200 },
  { method: "GET", path: `${R}/12345`, route: RI, status: 404 },
  { method: "GET", path: `${R}/abc`, route: RI, status: 400 },
  { method: "GET", path: `${R}/`, route: RI, status: 400 },
  { method: "GET", path: `${R}/12345678901234567890`, route: RI, status: 400 },
  { method: "PUT", path: `${R}/1`, route: RI, component: "MethodNotAllowed", status: 405 },
  { method: "GET", path: `${R}/1/deployments`, route: DL, status: 200, body_is: numbersAre([3, 2, 1]) },
  // Only the build whose commit was recorded names it.
  { method: "GET", path: `${R}/1/deployments`, route: DL, status: 200,
    body_is: (body, value) => want("commits", value.map((d) => [d.commit, d.subject]),
      [[undefined, undefined], [undefined, undefined],
       ["0123456789abcdef0123456789abcdef01234567", 'Add "<checkout>" & résumé page']]) },
  { method: "GET", path: `${R}/+2/deployments`, route: DL, status: 200, body_is: numbersAre([1]) },
  { method: "GET", path: `${R}/3/deployments`, route: DL, status: 200, body_is: textIs("[]\n") },
  { method: "GET", path: `${R}/12345/deployments`, route: DL, status: 404 },
  { method: "GET", path: `${R}/abc/deployments`, route: DL, status: 400 },
  { method: "PUT", path: `${R}/1/deployments`, route: DL, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/1/deployments`, route: DL, component: "InvalidAction", status: 400 },
  { method: "GET", path: `${R}/1/deployments/1/log`, route: LOG, status: 200,
    body_is: textIs('2024-03-05T14:00:00+01:00 status deploying\n2024-03-05T14:00:01+01:00 stdout Step 1/4 "<&>"\n') },
  { method: "GET", path: `${R}/1/deployments/2/log`, route: LOG, status: 200, body_is: textIs("") },
  { method: "GET", path: `${R}/1/deployments/latest/log`, route: LOG, status: 200,
    body_is: textIs("the third log\n") },
  { method: "GET", path: `${R}/1/deployments/+3/log`, route: LOG, status: 200, body_is: textIs("the third log\n") },
  { method: "GET", path: `${R}/1/deployments/4/log`, route: LOG, status: 404, body_is: textIs("deployment not found\n") },
  { method: "GET", path: `${R}/1/deployments/0/log`, route: LOG, status: 404, body_is: textIs("deployment not found\n") },
  { method: "GET", path: `${R}/1/deployments/-1/log`, route: LOG, status: 404, body_is: textIs("deployment not found\n") },
  { method: "GET", path: `${R}/3/deployments/latest/log`, route: LOG, status: 404, body_is: textIs("deployment not found\n") },
  { method: "GET", path: `${R}/12345/deployments/1/log`, route: LOG, status: 404, body_is: has("failed to get repo: ") },
  { method: "GET", path: `${R}/1/deployments/x/log`, route: LOG, status: 400,
    body_is: textIs("Invalid deployment number\n") },
  { method: "GET", path: `${R}/1/deployments/99999999999999999999/log`, route: LOG, status: 400,
    body_is: textIs("Invalid deployment number\n") },
  { method: "GET", path: `${R}/x/deployments/1/log`, route: LOG, status: 400, body_is: textIs("Invalid repo ID\n") },
  { method: "DELETE", path: `${R}/1/deployments/1/log`, route: LOG, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/1/deployments/1/log`, route: LOG, component: "InvalidAction", status: 400 },
  // An app's environment variables: secret values never in a reply.
  { method: "GET", path: `${R}/2/env`, route: EV, status: 200, body_is: textIs("[]\n") },
  { method: "PUT", path: `${R}/2/env/API_KEY`, route: EN, status: 201,
    body: '{"value":"s3cret-of-the-check","secret":true}', body_is: (b) => (b.includes("s3cret") ? "a secret value shown" : null) },
  { method: "PUT", path: `${R}/2/env/API_KEY`, route: EN, status: 200, body: '{"value":"s3cret-of-the-check-2","secret":true}' },
  { method: "PUT", path: `${R}/2/env/PORT`, route: EN, status: 400, body: '{"value":"1"}',
    body_is: textIs('variable "PORT": the name is set by korvane itself\n') },
  { method: "PUT", path: `${R}/12345/env/A`, route: EN, status: 404, body: '{"value":"1"}' },
  { method: "PATCH", path: `${R}/2/env`, route: EV, status: 200,
    body: '{"set":{"PLAIN":{"value":"<&>"},"B":{"value":"b"}},"unset":["NONE"]}',
    body_is: (b, v) => want("names", v.map((e) => e.name), ["API_KEY", "B", "PLAIN"]) ?? (b.includes("s3cret") ? "a secret value shown" : null) },
  { method: "PATCH", path: `${R}/2/env`, route: EV, status: 400, body: '{"set":{"A":{"value":"1"}},"unset":["A"]}',
    body_is: textIs('variable "A" is both set and unset\n') },
  { method: "PATCH", path: `${R}/12345/env`, route: EV, status: 404, body: "{}" },
  { method: "GET", path: `${R}/12345/env`, route: EV, status: 404 },
  { method: "GET", path: `${R}/abc/env`, route: EV, status: 400 },
  { method: "DELETE", path: `${R}/2/env/B`, route: EN, status: 204 },
  { method: "DELETE", path: `${R}/2/env/B`, route: EN, status: 404, body_is: textIs("variable not found\n") },
  { method: "DELETE", path: `${R}/abc/env/B`, route: EN, status: 400 },
  { method: "PUT", path: `${R}/2/env`, route: EV, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/2/env`, route: EV, component: "InvalidAction", status: 400 },
  { method: "GET", path: `${R}/2/env/B`, route: EN, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/2/env/B`, route: EN, component: "InvalidAction", status: 400 },
  { method: "DELETE", path: `${R}/3`, route: RI, status: 204 },
  { method: "DELETE", path: `${R}/12345`, route: RI, status: 404 },
  { method: "DELETE", path: `${R}/x`, route: RI, status: 400 },
  // A deleted record's variables stay as they are.
  { method: "PATCH", path: `${R}/3/env`, route: EV, status: 409, body: '{"unset":["A"]}' },
  { method: "PUT", path: `${R}/3/env/A`, route: EN, status: 409, body: '{"value":"1"}' },
  { method: "DELETE", path: `${R}/3/env/A`, route: EN, status: 409 },
  { method: "POST", path: `${R}/2/stop`, route: `${RI}/stop`, status: 200 },
  { method: "POST", path: `${R}/2/stop/extra`, route: `${RI}/stop`, status: 200 },
  { method: "POST", path: `${R}/12345/stop`, route: `${RI}/stop`, status: 404 },
  { method: "POST", path: `${R}/abc/stop`, route: `${RI}/stop`, status: 400 },
  { method: "GET", path: `${R}/2/stop`, route: `${RI}/stop`, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/2/restart`, route: `${RI}/restart`, status: 200 },
  { method: "POST", path: `${R}/12345/restart`, route: `${RI}/restart`, status: 404 },
  { method: "POST", path: `${R}/-/restart`, route: `${RI}/restart`, status: 400 },
  { method: "DELETE", path: `${R}/2/restart`, route: `${RI}/restart`, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/2/pause`, component: "InvalidAction", status: 400 },
  { method: "POST", path: `${R}/2/`, component: "InvalidAction", status: 400 },
  // Served with CLUSTER_LIFECYCLE=on only; this service runs without it.
  { method: "POST", path: `${R}/2/redeploy`, component: "InvalidAction", status: 400 },
  { method: "POST", path: `${R}/2/hooks/push`, component: "InvalidAction", status: 400 },
  // The preview routes too, as any path the table does not serve.
  { method: "POST", path: `${R}/1/previews`, component: "InvalidAction", status: 400, body: '{"name":"a","ref":"main"}' },
  { method: "GET", path: `${R}/1/previews`, component: "MethodNotAllowed", status: 405 },
  { method: "GET", path: `${R}/1/previews/a`, component: "MethodNotAllowed", status: 405 },
  { method: "DELETE", path: `${R}/1/previews/a`, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/1/previews/a/redeploy`, component: "InvalidAction", status: 400 },
  { method: "GET", path: `${R}/1/previews/a/logs/stream`, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/2/hooks/push`, component: "InvalidAction", status: 400, body: "{}",
    headers: { "X-GitHub-Event": "pull_request" } },
  { method: "POST", path: `${R}/2/hooks/rotate`, component: "InvalidAction", status: 400 },
  { method: "GET", path: `${R}/2/hooks`, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/2/deployments/1/rollback`, component: "InvalidAction", status: 400 },
  { method: "POST", path: `${R}/2/deployments/x/rollback`, component: "InvalidAction", status: 400 },
  { method: "GET", path: "/", component: "PageNotFound", status: 404 },
  { method: "GET", path: "/ui?user_id=u1", route: "/ui", status: 301 },
  { method: "HEAD", path: "/ui", route: "/ui", status: 301 },
  { method: "GET", path: "/ui/", route: "/ui/", status: 200 },
  { method: "HEAD", path: "/ui/", route: "/ui/", status: 200 },
  { method: "GET", path: "/ui/", route: "/ui/", status: 304, headers: { "If-None-Match": "*" } },
  { method: "GET", path: "/ui/app.js", route: "/ui/{file}", status: 200 },
  { method: "GET", path: "/ui/app.css", route: "/ui/{file}", status: 304, headers: { "If-None-Match": "*" } },
  { method: "HEAD", path: "/ui/app.css", route: "/ui/{file}", status: 200 },
  { method: "GET", path: "/ui/missing.js", route: "/ui/{file}", status: 404 },
  { method: "HEAD", path: "/ui/", route: "/ui/", status: 304, headers: { "If-None-Match": "*" } },
  { method: "HEAD", path: "/ui/app.js", route: "/ui/{file}", status: 304, headers: { "If-None-Match": "*" } },
  { method: "HEAD", path: "/ui/missing.js", route: "/ui/{file}", status: 404 },
  { method: "PUT", path: "/ui", route: "/ui", component: "MethodNotAllowed", status: 405, open: true },
  { method: "POST", path: "/ui/", route: "/ui/", component: "MethodNotAllowed", status: 405, open: true },
  { method: "DELETE", path: "/ui/app.js", route: "/ui/{file}", component: "MethodNotAllowed", status: 405, open: true },
  { method: "GET", path: "/events/", component: "PageNotFound", status: 404 },
  { method: "GET", path: "/events", route: "/events", status: 200, frames: 1 },
  { method: "POST", path: "/events?x=1", route: "/events", status: 200, frames: 1 },
  // A change while a stream is open: the "connected" frame, then the change's frame.
  { method: "GET", path: "/events", route: "/events", status: 200, frames: 2, whileOpen: [restart(1)],
    frames_are: (f) => want("events", f.map((x) => x.event), ["connected", "repo_updated"]) },
  // The resumable streams. Without a last id /api/events starts with live events only.
  { method: "GET", path: AE, route: AE, status: 200, frames: 1, frames_are: liveIs([]) },
  { method: "GET", path: AE, route: AE, status: 200, frames: 2, whileOpen: [restart(1)],
    frames_are: liveIs([["repo_updated", 1]]) },
  { method: "GET", path: `${AE}?repo_id=2`, route: AE, status: 200, frames: 2, whileOpen: [restart(1), restart(2)],
    frames_are: liveIs([["repo_updated", 2]], (f) => f.data?.repo_id === 2) },
  { method: "GET", path: `${AE}?type=repo_deleted,repo_created`, route: AE, status: 200, frames: 2,
    whileOpen: [restart(1), register],
    frames_are: liveIs([["repo_created", 7]], (f) => ["repo_deleted", "repo_created"].includes(f.event)) },
  // Resuming after the newest id seen: the next event, no reset.
  { method: "GET", path: AE, route: AE, status: 200, frames: 2, whileOpen: [restart(2)],
    headers: () => ({ "Last-Event-ID": String((resumedFrom = lastEventId)) }),
    frames_are: liveIs([["repo_updated", 2]], () => true, (f) =>
      f.slice(1).every((x) => resumedFrom !== null && x.id > resumedFrom) ? null : `an id not after ${resumedFrom}`) },
  // An id older than the ring: the reset frame, then every event kept (some are by now).
  { method: "GET", path: AE, route: AE, status: 200, frames: 3, headers: { "Last-Event-ID": "1" },
    frames_are: replayIs() },
  { method: "GET", path: `${AE}?last_event_id=1&repo_id=1&type=repo_updated`, route: AE, status: 200, frames: 3,
    frames_are: replayIs("repo_updated", 1) },
  // Not a number, or newer than any id given out: absent, live events only.
  { method: "GET", path: `${AE}?last_event_id=abc`, route: AE, status: 200, frames: 2, whileOpen: [restart(1)],
    frames_are: liveIs([["repo_updated", 1]]) },
  { method: "GET", path: AE, route: AE, status: 200, frames: 2, whileOpen: [restart(1)],
    headers: { "Last-Event-ID": "18446744073709551615" },
    frames_are: liveIs([["repo_updated", 1]]) },
  { method: "GET", path: `${AE}?repo_id=x`, route: AE, status: 400, body_is: textIs("Invalid repo ID\n") },
  { method: "POST", path: AE, route: AE, component: "MethodNotAllowed", status: 405 },
  // A repository's log stream carries its pipeline events only (none without workers).
  { method: "GET", path: `${R}/1/logs/stream`, route: LS, status: 200, frames: 1, frames_are: liveIs([]) },
  { method: "GET", path: `${R}/1/logs/stream`, route: LS, status: 200, frames: 2, headers: { "Last-Event-ID": "1" },
    frames_are: framesAre(["retry", "reset"]) },
  { method: "GET", path: `${R}/1/logs/stream?last_event_id=1`, route: LS, status: 200, frames: 2,
    frames_are: framesAre(["retry", "reset"]) },
  { method: "GET", path: `${R}/12345/logs/stream`, route: LS, status: 404, body_is: has("failed to get repo: ") },
  { method: "GET", path: `${R}/abc/logs/stream`, route: LS, status: 400 },
  { method: "PUT", path: `${R}/1/logs/stream`, route: LS, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/1/logs/stream`, route: LS, component: "InvalidAction", status: 400 },
  ...notificationCases,
  // An app's settings, last: their events would show in the replays above. All or nothing: the
  // refused changes leave what the first one set.
  { method: "GET", path: `${R}/1/settings`, route: ST, status: 200,
    body_is: (_, v) => want("replicas, health", [v.replicas, v.health], [1, null]) },
  { method: "PATCH", path: `${R}/1/settings`, route: ST, status: 200,
    body: '{"replicas":2,"resources":{"limits":{"memory":"1Gi"}},"health":{"path":"/healthz"},"domains":["Shop.Example.com"]}',
    body_is: (_, v) => want("domains, port", [v.domains, v.health.port], [["shop.example.com"], 80]) },
  { method: "PATCH", path: `${R}/2/settings`, route: ST, status: 409, body: '{"domains":["shop.example.com"]}',
    body_is: textIs("domain shop.example.com is used by another app\n") },
  { method: "PATCH", path: `${R}/2/settings`, route: ST, status: 409, body: '{"domains":["repo-9.apps.korvane.local"]}',
    body_is: textIs("domain repo-9.apps.korvane.local is used by another app\n") },
  { method: "PATCH", path: `${R}/1/settings`, route: ST, status: 400, body: '{"replicas":3,"color":1}',
    body_is: textIs("unknown setting color\n") },
  { method: "PATCH", path: `${R}/1/settings`, route: ST, status: 400, body: '{"resources":{"requests":{"cpu":"-1"}}}' },
  { method: "PATCH", path: `${R}/1/settings`, route: ST, status: 400, body: '{"tls":true}',
    body_is: textIs("tls needs a certificate issuer: set TLS_CLUSTER_ISSUER on the server\n") },
  { method: "PATCH", path: `${R}/1/settings`, route: ST, status: 400, body: "nope", body_is: textIs("Invalid JSON\n") },
  { method: "PATCH", path: `${R}/12345/settings`, route: ST, status: 404, body: "{}" },
  { method: "PATCH", path: `${R}/3/settings`, route: ST, status: 409, body: "{}", body_is: textIs("repository is deleted\n") },
  { method: "GET", path: `${R}/1/settings`, route: ST, status: 200,
    body_is: (_, v) => want("replicas, memory limit", [v.replicas, v.resources.limits.memory], [2, "1Gi"]) },
  { method: "GET", path: `${R}/12345/settings`, route: ST, status: 404 },
  { method: "GET", path: `${R}/x/settings`, route: ST, status: 400 },
  { method: "PUT", path: `${R}/1/settings`, route: ST, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/1/settings`, component: "InvalidAction", status: 400 },
  // Served with CLUSTER_LIFECYCLE=on only.
  { method: "POST", path: `${R}/1/scale`, component: "InvalidAction", status: 400, body: '{"replicas":1}' },
];

// Replies once every write fails (triggers refuse them), then once the deployments table and
// then the repositories table are gone.
const refuseWrites = `
  CREATE TRIGGER refuse_insert BEFORE INSERT ON repos BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;
  CREATE TRIGGER refuse_update BEFORE UPDATE ON repos BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;`;
const failingWrites = [
  { method: "POST", path: R, route: R, status: 500, body: '{"repo_url":"u"}' },
  { method: "DELETE", path: `${R}/1`, route: RI, status: 500 },
  { method: "POST", path: `${R}/1/stop`, route: `${RI}/stop`, status: 500 },
  { method: "POST", path: `${R}/1/restart`, route: `${RI}/restart`, status: 500 },
];
const dropDeployments = "ALTER TABLE deployments RENAME TO deployments_elsewhere;";
const failingHistory = [
  { method: "GET", path: `${R}/1/deployments`, route: DL, status: 500 },
  { method: "GET", path: `${R}/1/deployments/1/log`, route: LOG, status: 500 },
  { method: "GET", path: `${R}/1/deployments/latest/log`, route: LOG, status: 500 },
];
const dropEnv = "ALTER TABLE app_env RENAME TO app_env_elsewhere;";
const failingEnv = [
  { method: "GET", path: `${R}/1/env`, route: EV, status: 500 },
  { method: "PATCH", path: `${R}/1/env`, route: EV, status: 500, body: '{"unset":["A"]}' },
  { method: "PUT", path: `${R}/1/env/A`, route: EN, status: 500, body: '{"value":"1"}' },
  { method: "DELETE", path: `${R}/1/env/A`, route: EN, status: 500 },
];
// The queue reads the requests beside the records.
const dropRequests = "ALTER TABLE deploy_requests RENAME TO deploy_requests_elsewhere;";
const failingQueue = [
  { method: "GET", path: QU, route: QU, status: 500 },
  { method: "GET", path: `${R}/1/queue`, route: RQ, status: 500 },
];
const dropRepos = "ALTER TABLE repos RENAME TO repos_elsewhere;";
const failingReads = [
  { method: "GET", path: R, route: R, status: 500 },
  { method: "GET", path: QU, route: QU, status: 500 },
  { method: "GET", path: `${R}/1/queue`, route: RQ, status: 404 },
  { method: "GET", path: `${R}?user_id=u1`, route: R, status: 500 },
  { method: "GET", path: `${R}/1`, route: RI, status: 404 },
  { method: "GET", path: `${R}/1/deployments`, route: DL, status: 404 },
  { method: "GET", path: `${R}/1/logs/stream`, route: LS, status: 404 },
];

// --- the same table with tokens ----------------------------------------------------------

const tokens = { admin: "admin-token-of-the-check", read: "read-token-of-the-check",
                 user: "user-token-of-the-check", wrong: "no-such-token" };
// The user token (bound to u1) comes from a tokens file, written into the run's directory.
// With a user token the local repositories the table registers need `file` named.
const tokenEnv = (dir) => {
  const file = path.join(dir, "tokens");
  fs.writeFileSync(file, `# name scope token\nalice user:u1 ${tokens.user}\n`, { mode: 0o600 });
  return { API_TOKEN: tokens.admin, API_READ_TOKEN: tokens.read, API_TOKENS_FILE: file,
           REPO_URL_SCHEMES: "https,http,ssh,git,file" };
};

// Open to all (the document gives it security: []); a route that changes something (any
// method but GET on a route that is not a stream).
const isStream = (c) => c.frames !== undefined || c.until !== undefined;
// `open` marks the router's answers on a path that is open to every method (/ui).
const isOpen = (c) => c.open || (!c.component && operationOf(c.method, c.route)?.security?.length === 0);
const isWrite = (c) => !c.component && !isOpen(c) && c.method !== "GET" && !isStream(c);
// A request alone: what it sends, not what the table checks of the reply.
const bare = (c) => ({ method: c.method, path: c.path, body: c.body, headers: c.headers });
const withQueryToken = (p, token) => `${p}${p.includes("?") ? "&" : "?"}access_token=${tokens[token]}`;

// Without a token: 401 everywhere but on the open routes, which answer as before.
const noToken = working.map((c) =>
  isOpen(c) ? c
    : c.component ? { ...bare(c), component: "Unauthorized", status: 401 }
    : { ...bare(c), route: c.route, status: 401 });
// The read token on each route that changes something: 403, before anything runs; an {id}
// that is not a number is the router's answer, given before the scope is looked at.
const byRouter = (c) =>
  operationOf(c.method, c.route).responses[String(c.status)]?.$ref === "#/components/responses/InvalidRepoID";
const readOnWrites = working.filter(isWrite).map((c) =>
  byRouter(c) ? { ...c, token: "read" } : { ...bare(c), route: c.route, status: 403, token: "read" });
// The token each route needs (streams take it as ?access_token=): the replies of the first run.
const withTokens = working.map((c) => {
  if (isOpen(c)) return c;
  const token = isWrite(c) ? "admin" : "read";
  return isStream(c) ? { ...c, path: withQueryToken(c.path, token) } : { ...c, token };
});
const tokenCases = [
  { method: "GET", path: R, route: R, status: 401, token: "wrong" },
  { method: "POST", path: R, route: R, status: 401, token: "wrong", body: "{}" },
  { method: "GET", path: withQueryToken(R, "read"), route: R, status: 401 }, // streams only
  { method: "GET", path: withQueryToken(AE, "wrong"), route: AE, status: 401 },
  { method: "GET", path: "/events?access_token=", route: "/events", status: 401 },
  { method: "GET", path: AE, route: AE, status: 200, token: "read", frames: 1, frames_are: liveIs([]) },
  { method: "POST", path: R, route: R, status: 403, token: "read", body: "{}", body_is: textIs("forbidden\n") },
  { method: "GET", path: "/metrics", route: "/metrics", status: 200, token: "admin",
    body_is: has('korvane_http_requests_total{route="/api/repos",method="POST",code="403"}') },
  // A token bound to user u1: its own records; another user's look missing; the routes that
  // are not kept to one user's records are refused.
  { method: "GET", path: `${R}?user_id=u1`, route: R, status: 200, token: "user", body_is: listIs([1, 2]) },
  { method: "GET", path: `${R}?user_id=u2`, route: R, status: 200, token: "user", body_is: listIs(null) },
  { method: "GET", path: `${R}/1`, route: RI, status: 200, token: "user" },
  { method: "GET", path: `${R}/3`, route: RI, status: 404, token: "user" },
  { method: "POST", path: `${R}/3/stop`, route: `${RI}/stop`, status: 404, token: "user" },
  { method: "POST", path: R, route: R, status: 403, token: "user", body: '{"user_id":"u2"}',
    body_is: textIs("forbidden\n") },
  { method: "POST", path: R, route: R, status: 201, token: "user", body: '{"user_id":"u1"}' },
  { method: "GET", path: AE, route: AE, status: 403, token: "user" },
  { method: "GET", path: withQueryToken(`${R}/1/logs/stream`, "user"), route: LS, status: 403 },
  { method: "GET", path: "/events", route: "/events", status: 403, token: "user" },
  { method: "POST", path: "/events", route: "/events", status: 403, token: "user" },
  { method: "GET", path: "/metrics", route: "/metrics", status: 403, token: "user" },
  { method: "GET", path: "/openapi.json", route: "/openapi.json", status: 200, token: "user" },
  { method: "GET", path: "/api/capabilities", route: "/api/capabilities", status: 200, token: "user",
    body_is: capsAre({ tokens: true }) },
  // The queue keeps to the user's records: record 3 (of u2) waits, u1 has nothing queued.
  { method: "GET", path: QU, route: QU, status: 200, token: "user",
    body_is: (body, value) => want("users", [...new Set(value.map((e) => e.user_id))].filter((u) => u !== "u1"), []) },
  { method: "GET", path: `${R}/3/queue`, route: RQ, status: 404, token: "user" },
];

// --- with CLUSTER_LIFECYCLE=on ----------------------------------------------------------

// The routes that only this setting serves: redeploy, the signed push hook, rollback. No
// worker runs, so what they ask for stays queued; their replies are what is checked.
const RD = `${RI}/redeploy`;
const PH = `${RI}/hooks/push`;
const HK = `${RI}/hooks`;
const HR = `${RI}/hooks/rotate`;
const RB = `${RI}/deployments/{number}/rollback`;
const hookSecret = "webhook-secret-of-the-check";
const signed = (body, secret = hookSecret) => ({
  "X-Hub-Signature-256": `sha256=${crypto.createHmac("sha256", secret).update(body).digest("hex")}`,
});
const lifecycleEnv = { CLUSTER_LIFECYCLE: "on", WEBHOOK_SECRET: hookSecret, PREVIEW_LIMIT: "2" };
// Deployment 4 of record 1 succeeded with an image of its own (not :latest): one to roll back to.
// Record 4 is stopped: a push leaves it so.
const lifecycleRows = `${plantedRows}
  INSERT INTO repos (id, repo_url, status, user_id, type, image_tag, last_error, created_at, updated_at) VALUES
   (4, 'https://example.com/acme/old.git', 'stopped', 'u1', 'go', NULL, NULL,
    '2024-03-07 00:00:00+00:00', '2024-03-07 00:00:00+00:00');
  INSERT INTO deployments (repo_id, number, kind, state, note, image_tag, error, started_at, finished_at, log) VALUES
   (1, 4, 'build', 'succeeded', NULL, 'korvane/shop-1:0a1b2c3', NULL,
    '2024-03-05 14:10:00+00:00', '2024-03-05 14:11:00+00:00', '');
  INSERT INTO repos (id, repo_url, status, user_id, type, image_tag, last_error, created_at, updated_at) VALUES
   (5, 'https://example.com/acme/gone.git', 'deleted', 'u1', 'nodejs', 'korvane/gone-5:0a1b2c3', NULL,
    '2024-03-05 14:07:09+00:00', '2024-03-05 14:07:09+00:00');
  INSERT INTO deployments (repo_id, number, kind, state, note, image_tag, error, started_at, finished_at, log) VALUES
   (5, 1, 'build', 'succeeded', NULL, 'korvane/gone-5:0a1b2c3', NULL,
    '2024-03-05 14:00:00+00:00', '2024-03-05 14:01:00+00:00', '');
  INSERT INTO previews (id, repo_id, name, ref, commit_hash, status, image_tag, last_error, applied,
    requested, note, created_at, updated_at, touched_at, claimed_by, lease_until) VALUES
   (50, 2, 'planted', 'main', '0a1b2c3', 'deployed', 'korvane/x-2:planted-0a1b2c3', NULL, 'running',
    0, NULL, '2024-03-05 14:00:00+00:00', '2024-03-05 14:01:00+00:00', 1709647260, NULL, 0);
  INSERT INTO deployments (repo_id, number, kind, state, note, image_tag, error, started_at, finished_at, log) VALUES
   (-50, 1, 'build', 'succeeded', 'preview planted at main', 'korvane/x-2:planted-0a1b2c3', NULL,
    '2024-03-05 14:00:00+00:00', '2024-03-05 14:01:00+00:00', 'the preview log' || char(10));`;
const overLimit = "x".repeat(1024 * 1024 + 1);
// Preview environments (PREVIEW_LIMIT=2): record 1 gets two, record 2 has one planted with a
// deployment of its own; record 3 gets them from pull requests.
const PV = `${RI}/previews`;
const PN = `${PV}/{name}`;
const PRD = `${PN}/redeploy`;
const PDL = `${PN}/deployments`;
const PLG = `${PN}/deployments/{number}/log`;
const PLS = `${PN}/logs/stream`;
const preview = (name, ref = "main") => JSON.stringify({ name, ref });
const pullRequest = (action, number, head = "acme/app") => JSON.stringify({
  action, number, pull_request: { head: { repo: { full_name: head } }, base: { repo: { full_name: "acme/app" } } } });
const event = (name, body, more = {}) => ({ ...signed(body), "X-GitHub-Event": name, ...more });
const previewIs = (fields) => (_, v) => want("preview", Object.fromEntries(Object.keys(fields).map((k) => [k, v[k]])), fields);
const previewCases = [
  { method: "POST", path: `${R}/1/previews`, route: PV, status: 202, body: preview("pr-1"),
    body_is: previewIs({ name: "pr-1", ref: "main", status: "need_to_deploy", commit: null, url: null }) },
  { method: "POST", path: `${R}/1/previews`, route: PV, status: 409, body: preview("pr-1"),
    body_is: textIs("preview name is taken\n") },
  { method: "POST", path: `${R}/1/previews`, route: PV, status: 202, body: preview("feat", "refs/heads/feat") },
  { method: "POST", path: `${R}/1/previews`, route: PV, status: 409, body: preview("third"),
    body_is: textIs("preview limit reached\n") },
  { method: "POST", path: `${R}/1/previews`, route: PV, status: 400, body: preview("Upper") },
  { method: "POST", path: `${R}/1/previews`, route: PV, status: 400, body: preview("ok", "-c") },
  { method: "POST", path: `${R}/1/previews`, route: PV, status: 400, body: preview("ok", "a..b") },
  { method: "POST", path: `${R}/1/previews`, route: PV, status: 400, body: "[]" },
  { method: "POST", path: `${R}/5/previews`, route: PV, status: 409, body: preview("x"),
    body_is: textIs("repository is deleted\n") },
  { method: "POST", path: `${R}/12345/previews`, route: PV, status: 404, body: preview("x") },
  { method: "POST", path: `${R}/x/previews`, route: PV, status: 400, body: preview("x") },
  { method: "PUT", path: `${R}/1/previews`, route: PV, component: "MethodNotAllowed", status: 405 },
  { method: "GET", path: `${R}/1/previews`, route: PV, status: 200,
    body_is: (_, v) => want("names", v.map((p) => p.name), ["feat", "pr-1"]) },
  { method: "GET", path: `${R}/12345/previews`, route: PV, status: 404 },
  { method: "GET", path: `${R}/x/previews`, route: PV, status: 400 },
  { method: "GET", path: `${R}/2/previews/planted`, route: PN, status: 200,
    body_is: previewIs({ status: "deployed", commit: "0a1b2c3", url: "http://repo-2-planted.apps.korvane.local" }) },
  { method: "GET", path: `${R}/2/previews/other`, route: PN, status: 404, body_is: textIs("preview not found\n") },
  { method: "GET", path: `${R}/x/previews/planted`, route: PN, status: 400 },
  { method: "PUT", path: `${R}/2/previews/planted`, route: PN, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/1/previews/pr-1/redeploy`, route: PRD, status: 202 },
  { method: "POST", path: `${R}/1/previews/other/redeploy`, route: PRD, status: 404 },
  { method: "POST", path: `${R}/x/previews/pr-1/redeploy`, route: PRD, status: 400 },
  { method: "GET", path: `${R}/1/previews/pr-1/redeploy`, route: PRD, component: "MethodNotAllowed", status: 405 },
  { method: "GET", path: `${R}/2/previews/planted/deployments`, route: PDL, status: 200, body_is: numbersAre([1]) },
  { method: "GET", path: `${R}/2/previews/other/deployments`, route: PDL, status: 404 },
  { method: "PUT", path: `${R}/2/previews/planted/deployments`, route: PDL, component: "MethodNotAllowed", status: 405 },
  { method: "GET", path: `${R}/2/previews/planted/deployments/1/log`, route: PLG, status: 200,
    body_is: textIs("the preview log\n") },
  { method: "GET", path: `${R}/2/previews/planted/deployments/9/log`, route: PLG, status: 404 },
  { method: "GET", path: `${R}/2/previews/planted/deployments/x/log`, route: PLG, status: 400 },
  { method: "PUT", path: `${R}/2/previews/planted/deployments/1/log`, route: PLG, component: "MethodNotAllowed", status: 405 },
  { method: "GET", path: `${R}/2/previews/planted/logs/stream`, route: PLS, status: 200, frames: 1, frames_are: liveIs([]) },
  { method: "GET", path: `${R}/2/previews/other/logs/stream`, route: PLS, status: 404 },
  { method: "PUT", path: `${R}/2/previews/planted/logs/stream`, route: PLS, component: "MethodNotAllowed", status: 405 },
  { method: "DELETE", path: `${R}/1/previews/feat`, route: PN, status: 202, body_is: previewIs({ status: "deleted" }) },
  { method: "DELETE", path: `${R}/1/previews/other`, route: PN, status: 404 },
  { method: "DELETE", path: `${R}/x/previews/feat`, route: PN, status: 400 },
  { method: "POST", path: `${R}/1/previews/feat/redeploy`, route: PRD, status: 409, body_is: textIs("preview is deleted\n") },
  // The hook URL: signed as pushes are, told apart by the event header.
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 200, body: "{}", headers: event("ping", "{}"),
    body_is: textIs("pong\n") },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 200, body: "{}", headers: event("issues", "{}"),
    body_is: textIs("ignored: issues\n") },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 401, body: pullRequest("opened", 9),
    headers: { "X-GitHub-Event": "pull_request" } },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 202, body: pullRequest("opened", 9),
    headers: event("pull_request", pullRequest("opened", 9), { "X-GitHub-Delivery": "pr-d-1" }),
    body_is: previewIs({ name: "pr-9", ref: "refs/pull/9/head", status: "need_to_deploy" }) },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 200, body: pullRequest("opened", 9),
    headers: event("pull_request", pullRequest("opened", 9), { "X-GitHub-Delivery": "pr-d-1" }),
    body_is: textIs("duplicate delivery\n") },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 200, body: pullRequest("labeled", 9),
    headers: event("pull_request", pullRequest("labeled", 9)), body_is: textIs("ignored: labeled\n") },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 200, body: pullRequest("opened", 10, "eve/app"),
    headers: event("pull_request", pullRequest("opened", 10, "eve/app")), body_is: textIs("fork previews are off\n") },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 202, body: pullRequest("opened", 11),
    headers: event("pull_request", pullRequest("opened", 11)) },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 409, body: pullRequest("opened", 12),
    headers: event("pull_request", pullRequest("opened", 12)), body_is: textIs("preview limit reached\n") },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 202, body: pullRequest("closed", 9),
    headers: event("pull_request", pullRequest("closed", 9)), body_is: previewIs({ name: "pr-9", status: "deleted" }) },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 200, body: pullRequest("closed", 13),
    headers: event("pull_request", pullRequest("closed", 13)), body_is: textIs("ignored: no preview\n") },
  // The previews' jobs wait after the records', lowest preview id first; a deployed one has none.
  { method: "GET", path: QU, route: QU, status: 200,
    body_is: (_, v) => want("preview jobs", v.filter((e) => "preview" in e).map((e) =>
      `${e.repo_id} ${e.preview} ${e.kind} ${e.state} ${e.instance}`),
      ["1 pr-1 build waiting null", "1 feat delete waiting null", "3 pr-9 delete waiting null",
       "3 pr-11 build waiting null"]) },
  { method: "GET", path: QU, route: QU, status: 200,
    body_is: (_, v) => want("records first", v.findIndex((e) => "preview" in e), v.filter((e) => !("preview" in e)).length) },
];
const lifecycleWorking = [
  { method: "GET", path: "/api/capabilities", route: "/api/capabilities", status: 200,
    body_is: capsAre({ lifecycle: true }) },
  { method: "POST", path: `${R}/2/redeploy`, route: RD, status: 200 },
  { method: "POST", path: `${R}/12345/redeploy`, route: RD, status: 404 },
  { method: "POST", path: `${R}/x/redeploy`, route: RD, status: 400 },
  { method: "GET", path: `${R}/2/redeploy`, route: RD, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 202, body: "{}", headers: signed("{}") },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 401, body: "{}" },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 401, body: "{}", headers: signed("{}", "other") },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 401, body: "{ }", headers: signed("{}") },
  { method: "POST", path: `${R}/12345/hooks/push`, route: PH, status: 404, body: "{}", headers: signed("{}") },
  { method: "POST", path: `${R}/x/hooks/push`, route: PH, status: 400, body: "{}", headers: signed("{}") },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 413, body: overLimit },
  { method: "GET", path: `${R}/3/hooks/push`, route: PH, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/4/hooks/push`, route: PH, status: 200, body: "{}", headers: signed("{}"),
    body_is: textIs("ignored: repository is stopped\n") },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 202, body: "{}",
    headers: { ...signed("{}"), "X-GitHub-Delivery": "d-1" } },
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 200, body: "{}",
    headers: { ...signed("{}"), "X-GitHub-Delivery": "d-1" }, body_is: textIs("duplicate delivery\n") },
  { method: "GET", path: `${R}/3/hooks`, route: HK, status: 200,
    body_is: (_, value) => want("url_path", value.url_path, "/api/repos/3/hooks/push") },
  { method: "GET", path: `${R}/12345/hooks`, route: HK, status: 404 },
  { method: "GET", path: `${R}/x/hooks`, route: HK, status: 400 },
  { method: "PUT", path: `${R}/3/hooks`, route: HK, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/3/hooks/rotate`, route: HR, status: 200 },
  { method: "POST", path: `${R}/12345/hooks/rotate`, route: HR, status: 404 },
  { method: "POST", path: `${R}/x/hooks/rotate`, route: HR, status: 400 },
  { method: "GET", path: `${R}/3/hooks/rotate`, route: HR, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/1/deployments/4/rollback`, route: RB, status: 202 },
  { method: "POST", path: `${R}/1/deployments/2/rollback`, route: RB, status: 409 },
  { method: "POST", path: `${R}/1/deployments/1/rollback`, route: RB, status: 409 },
  { method: "POST", path: `${R}/1/deployments/99/rollback`, route: RB, status: 404 },
  { method: "POST", path: `${R}/12345/deployments/1/rollback`, route: RB, status: 404 },
  { method: "POST", path: `${R}/1/deployments/x/rollback`, route: RB, status: 400 },
  { method: "GET", path: `${R}/1/deployments/4/rollback`, route: RB, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/2/scale`, route: SC, status: 200, body: '{"replicas":3}',
    body_is: (_, v) => want("replicas", v.replicas, 3) },
  { method: "POST", path: `${R}/2/scale`, route: SC, status: 400, body: '{"replicas":51}',
    body_is: textIs("replicas must be an integer from 0 to 50\n") },
  { method: "POST", path: `${R}/2/scale`, route: SC, status: 400, body: '{"replicas":1,"x":2}',
    body_is: textIs("unknown setting x\n") },
  { method: "POST", path: `${R}/12345/scale`, route: SC, status: 404, body: '{"replicas":1}' },
  { method: "POST", path: `${R}/x/scale`, route: SC, status: 400, body: '{"replicas":1}' },
  { method: "POST", path: `${R}/5/scale`, route: SC, status: 409, body: '{"replicas":1}' },
  { method: "GET", path: `${R}/2/scale`, route: SC, component: "MethodNotAllowed", status: 405 },
  { method: "PATCH", path: `${R}/4/settings`, route: ST, status: 200, body: '{"replicas":0}' },
  // A deleted record stays deleted.
  { method: "POST", path: `${R}/5/redeploy`, route: RD, status: 409 },
  { method: "POST", path: `${R}/5/deployments/1/rollback`, route: RB, status: 409 },
  { method: "POST", path: `${R}/5/restart`, route: `${RI}/restart`, status: 409 },
  { method: "POST", path: `${R}/5/stop`, route: `${RI}/stop`, status: 409 },
  // Record 2 never had an image: its restart deploys it.
  { method: "POST", path: `${R}/2/restart`, route: `${RI}/restart`, status: 200 },
  ...previewCases,
];
const refuseHookWrites = `
  CREATE TRIGGER refuse_hook_insert BEFORE INSERT ON hook_secrets BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;`;
const refuseSettingsWrites = `
  CREATE TRIGGER refuse_settings_insert BEFORE INSERT ON app_settings BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;
  CREATE TRIGGER refuse_settings_update BEFORE UPDATE ON app_settings BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;`;
const dropAppSettings = "DROP TRIGGER refuse_settings_insert; DROP TRIGGER refuse_settings_update; ALTER TABLE app_settings RENAME TO app_settings_elsewhere;";
const appSettingsGone = [
  { method: "GET", path: `${R}/1/settings`, route: ST, status: 500 },
];
// QUEUE_LIMIT=1 with record 3 waiting: whatever would queue one more job is refused.
const full = (c) => ({ ...c, status: 429, body_is: textIs("queue is full\n") });
const queueFull = [
  full({ method: "POST", path: R, route: R, body: '{"repo_url":"https://example.com/o/more.git"}' }),
  full({ method: "POST", path: `${R}/2/redeploy`, route: RD }),
  full({ method: "POST", path: `${R}/1/hooks/push`, route: PH, body: "{}", headers: signed("{}") }),
  full({ method: "POST", path: `${R}/1/deployments/4/rollback`, route: RB }),
  full({ method: "POST", path: `${R}/2/previews`, route: PV, body: preview("more") }),
  full({ method: "POST", path: `${R}/2/previews/planted/redeploy`, route: PRD }),
  // Record 3 waits already: its redeploy replaces its request and queues nothing more.
  { method: "POST", path: `${R}/3/redeploy`, route: RD, status: 200 },
  { method: "GET", path: QU, route: QU, status: 200, body_is: queueIs(["3 build waiting"]) },
];
const refusePreviewWrites = `
  CREATE TRIGGER refuse_preview_insert BEFORE INSERT ON previews BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;`;
const lifecycleFailingWrites = [
  { method: "POST", path: `${R}/4/previews`, route: PV, status: 500, body: preview("x") },
  { method: "POST", path: `${R}/1/scale`, route: SC, status: 500, body: '{"replicas":2}' },
  { method: "PATCH", path: `${R}/1/settings`, route: ST, status: 500, body: '{"replicas":2}' },
  { method: "GET", path: `${R}/2/hooks`, route: HK, status: 500 },
  { method: "POST", path: `${R}/2/hooks/rotate`, route: HR, status: 500 },
  { method: "POST", path: `${R}/1/redeploy`, route: RD, status: 500 },
  { method: "POST", path: `${R}/1/hooks/push`, route: PH, status: 500, body: "{}", headers: signed("{}") },
  { method: "POST", path: `${R}/1/deployments/4/rollback`, route: RB, status: 500 },
];
const lifecycleTokens = [
  ...[["POST", `${R}/1/previews`, PV], ["GET", `${R}/1/previews`, PV], ["GET", `${R}/2/previews/planted`, PN],
      ["DELETE", `${R}/2/previews/planted`, PN], ["POST", `${R}/2/previews/planted/redeploy`, PRD],
      ["GET", `${R}/2/previews/planted/deployments`, PDL], ["GET", `${R}/2/previews/planted/deployments/1/log`, PLG],
      ["GET", `${R}/2/previews/planted/logs/stream`, PLS]]
    .map(([method, p, route]) => ({ method, path: p, route, status: 401, body: method === "POST" ? preview("t") : "" })),
  { method: "POST", path: `${R}/1/previews`, route: PV, status: 403, token: "read", body: preview("t") },
  { method: "POST", path: `${R}/2/previews/planted/redeploy`, route: PRD, status: 403, token: "read" },
  { method: "DELETE", path: `${R}/2/previews/planted`, route: PN, status: 403, token: "read" },
  { method: "GET", path: withQueryToken(`${R}/2/previews/planted/logs/stream`, "user"), route: PLS, status: 403 },
  // A tenant sees its own records' previews; another's answer as missing.
  { method: "GET", path: `${R}/2/previews/planted`, route: PN, status: 200, token: "user" },
  { method: "GET", path: `${R}/3/previews`, route: PV, status: 404, token: "user" },
  { method: "POST", path: `${R}/2/redeploy`, route: RD, status: 401 },
  { method: "POST", path: `${R}/2/redeploy`, route: RD, status: 403, token: "read" },
  { method: "POST", path: `${R}/2/redeploy`, route: RD, status: 200, token: "admin" },
  { method: "POST", path: `${R}/1/deployments/4/rollback`, route: RB, status: 401 },
  { method: "POST", path: `${R}/1/deployments/4/rollback`, route: RB, status: 403, token: "read" },
  // The hook's signature is its credential: no token needed where the others need one.
  { method: "POST", path: `${R}/3/hooks/push`, route: PH, status: 202, body: "{}", headers: signed("{}") },
  // Its secret shows only to a token that may change the record.
  { method: "GET", path: `${R}/1/hooks`, route: HK, status: 401 },
  { method: "GET", path: `${R}/1/hooks`, route: HK, status: 403, token: "read" },
  { method: "GET", path: `${R}/1/hooks`, route: HK, status: 200, token: "admin" },
  { method: "GET", path: `${R}/1/hooks`, route: HK, status: 200, token: "user" },
  { method: "GET", path: `${R}/3/hooks`, route: HK, status: 404, token: "user" },
  { method: "POST", path: `${R}/1/hooks/rotate`, route: HR, status: 401 },
  { method: "POST", path: `${R}/1/hooks/rotate`, route: HR, status: 403, token: "read" },
  { method: "POST", path: `${R}/1/hooks/rotate`, route: HR, status: 200, token: "user" },
  { method: "POST", path: `${R}/1/scale`, route: SC, status: 401, body: '{"replicas":2}' },
  { method: "POST", path: `${R}/1/scale`, route: SC, status: 403, token: "read", body: '{"replicas":2}' },
  { method: "POST", path: `${R}/1/scale`, route: SC, status: 200, token: "user", body: '{"replicas":2}' },
  { method: "POST", path: `${R}/3/scale`, route: SC, status: 404, token: "user", body: '{"replicas":2}' },
];

// --- a deployment ------------------------------------------------------------------------

// With one worker and an empty database: a repository in a local git repository is
// registered (record 1) and deployed with the stand-ins; its stream, its events and its
// history are then what a real job makes.
let gitRepoUrl = null;
function makeGitRepo(dir) {
  const repo = path.join(dir, "app");
  fs.mkdirSync(repo);
  fs.writeFileSync(path.join(repo, "main.py"), 'print("hello")\n');
  const git = (...args) => execFileSync("git", ["-c", "user.name=check", "-c", "user.email=check@example.invalid",
                                                "-C", repo, ...args], { stdio: "ignore" });
  git("init", "-q");
  git("add", ".");
  git("commit", "-q", "-m", "the app");
  return `file://${repo}`;
}
const kindsOf = (frames) => [...new Set(frames.filter((f) => f.kind === "event").map((f) => f.event))].sort();
// Which of the two forms of a log line's data the frames hold: "stream" (git, docker) or
// "source" (kubectl).
const logForms = (frames) => {
  const lines = frames.filter((f) => f.event === "log");
  return [...new Set(lines.map((f) => ("source" in f.data.data ? "source" : "stream")))].sort();
};
const finished = /\nevent: deploy_(success|error)\n/;
const deploying = [
  { method: "POST", path: R, route: R, status: 201,
    body: () => JSON.stringify({ repo_url: gitRepoUrl, user_id: "u1", type: "python" }) },
  // From the current job's first line on, until the job's end.
  { method: "GET", path: `${R}/1/logs/stream`, route: LS, status: 200, until: finished,
    frames_are: (f) => want("event types", kindsOf(f), ["deploy_started", "deploy_success", "log"]) ??
      want("log line forms", logForms(f), ["source", "stream"]) },
  { method: "GET", path: `${AE}?type=log&last_event_id=1`, route: AE, status: 200, frames: 4,
    frames_are: replayIs("log", 1) },
  { method: "GET", path: `${R}/1/deployments`, route: DL, status: 200, body_is: numbersAre([1]) },
  { method: "GET", path: `${R}/1/deployments/1/log`, route: LOG, status: 200,
    body_is: has(" kubectl deployment.apps/app configured\n") },
];

// --- running it --------------------------------------------------------------------------

async function runTable(name, table, svc) {
  for (const c of table) {
    const label = `${c.method} ${c.path}`;
    try {
      const during = [c.whileOpen ?? []].flat();
      const whileOpen = during.length === 0 ? null : async () => {
        for (const r of during) await send(r, svc.port);
      };
      const reply = await send(c, svc.port, c.frames ?? 0, whileOpen);
      if (c.until && reply.body.search(c.until) < 0) throw new Error(`the stream ended before ${c.until}`);
      checkReply(c, reply);
    } catch (e) {
      fail(label, e.message);
    }
  }
  console.log(`${name}: ${table.length} requests`);
}

// The rows of the endpoint table: {method, pattern, access, tenant_scoped, stream, gate},
// method "*" for every method.
function endpointTable() {
  const rows = JSON.parse(execFileSync(path.resolve(tableArg), { encoding: "utf8" }));
  if (rows.length === 0) throw new Error(`${tableArg} printed no rows`);
  return rows;
}

const methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];

// The document says of an operation what its row's access is: open rows need no token
// ("security": []), every other row answers 401 without one, and 403 to a token too narrow
// (a read token on an admin row, a user's token on a row that is not tenant-scoped).
function checkAccess(row, op, operation) {
  const label = `${op.toUpperCase()} ${row.pattern}`;
  const open = row.access === "open" || row.access === "open_path";
  const noToken = Array.isArray(operation.security) && operation.security.length === 0;
  if (open !== noToken) {
    fail(label, open ? "an open row the document says needs a token" : "the document says it needs no token");
  }
  if (open) return;
  if (!operation.responses["401"]) fail(label, "a row behind a token whose 401 is not documented");
  const narrow = row.access === "admin" || !row.tenant_scoped;
  if (narrow !== Boolean(operation.responses["403"])) {
    fail(label, narrow ? "its 403 for a token too narrow is not documented" : "documents a 403 no token gets");
  }
}

// Every row of the endpoint table is documented, every documented operation is a row, every
// documented code of each was seen, and every answer of the router that a path names.
function checkCoverage() {
  const table = endpointTable();
  const rows = table.map((r) => [r.method, r.pattern]);
  const served = [];
  for (const row of table) {
    const { method, pattern } = row;
    const item = routes[pattern];
    const ops = method === "*" ? methods.filter((m) => item?.[m]) : [method.toLowerCase()];
    if (!item || ops.length === 0 || !item[ops[0]]) {
      fail(`${method} ${pattern}`, "a row of the endpoint table the document does not describe");
      continue;
    }
    for (const op of ops) {
      served.push([op.toUpperCase(), pattern]);
      checkAccess(row, op, item[op]);
    }
  }
  for (const [route, item] of Object.entries(routes)) {
    for (const m of methods.filter((m) => item[m])) {
      const row = rows.some(([method, pattern]) =>
        pattern === route && (method === "*" || method === m.toUpperCase()));
      if (!row) fail(`${m.toUpperCase()} ${route}`, "documented, but no row of the endpoint table serves it");
    }
    for (const [key, value] of Object.entries(item)) {
      if (!key.startsWith("x-") || !value?.$ref) continue;
      const name = value.$ref.split("/").at(-1);
      if (!covered.has(`${route} ${name}`)) fail(route, `its ${name} answer is not exercised by the table`);
    }
  }
  for (const [method, route] of served) {
    for (const status of Object.keys(operationOf(method, route).responses)) {
      if (!covered.has(`${method} ${route} ${status}`)) {
        fail(`${method} ${route}`, `documented ${status} is not exercised by the table`);
      }
    }
  }
  for (const name of ["MethodNotAllowed", "InvalidAction", "PageNotFound", "Unauthorized", "ConnectedData",
                      "RepoEventData", "Event", "ResetData"]) {
    if (!covered.has(name)) fail(name, "not exercised by the table");
  }
}

let code = 0;
let svc = null;
const logs = [];
try {
  checkDocument();
  svc = await startService({});
  await runTable("store working", working, svc);
  sqlite(svc.db, refuseWrites);
  await runTable("writes refused", failingWrites, svc);
  sqlite(svc.db, refuseNotificationWrites);
  await runTable("subscription writes refused", failingNotifications, svc);
  sqlite(svc.db, dropNotifications);
  await runTable("outbox gone", failingDeliveries, svc);
  sqlite(svc.db, dropSubscriptions);
  await runTable("subscriptions gone", failingSubscriptions, svc);
  sqlite(svc.db, dropDeployments);
  await runTable("deployments gone", failingHistory, svc);
  sqlite(svc.db, dropEnv);
  await runTable("env gone", failingEnv, svc);
  sqlite(svc.db, dropRequests);
  await runTable("requests gone", failingQueue, svc);
  sqlite(svc.db, dropRepos);
  await runTable("repos gone", failingReads, svc);
  logs.push(svc.log);
  await stopService(svc);

  svc = await startService(tokenEnv);
  await runTable("tokens: none given", noToken, svc);
  await runTable("tokens: read token on writes", readOnWrites, svc);
  await runTable("tokens: the token each route needs", withTokens, svc);
  await runTable("tokens: other cases", tokenCases, svc);
  await runTable("tokens: notification routes", notificationRouterCases, svc);
  logs.push(svc.log);
  await stopService(svc);

  svc = await startService(lifecycleEnv, lifecycleRows);
  await runTable("lifecycle on", lifecycleWorking, svc);
  sqlite(svc.db, refuseWrites + refuseHookWrites + refuseSettingsWrites + refusePreviewWrites);
  await runTable("lifecycle on, writes refused", lifecycleFailingWrites, svc);
  sqlite(svc.db, dropAppSettings);
  await runTable("lifecycle on, app settings gone", appSettingsGone, svc);
  logs.push(svc.log);
  await stopService(svc);

  svc = await startService({ ...lifecycleEnv, QUEUE_LIMIT: "1" }, lifecycleRows);
  await runTable("queue full", queueFull, svc);
  logs.push(svc.log);
  await stopService(svc);

  svc = await startService((dir) => ({ ...lifecycleEnv, ...tokenEnv(dir) }), lifecycleRows);
  await runTable("lifecycle on, tokens", lifecycleTokens, svc);
  logs.push(svc.log);
  await stopService(svc);

  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-openapi-git-"));
  try {
    gitRepoUrl = makeGitRepo(workDir);
    svc = await startService({ MAX_WORKERS: "1" }, null);
    await runTable("a deployment", deploying, svc);
    logs.push(svc.log);
  } finally {
    await stopService(svc);
    fs.rmSync(workDir, { recursive: true, force: true });
  }

  checkCoverage();
} catch (e) {
  failures.push(`error: ${e.stack ?? e}`);
} finally {
  if (svc && !logs.includes(svc.log)) logs.push(svc.log);
  await stopService(svc);
}
for (const f of failures) console.error(`FAIL ${f}`);
console.log(`${checked} replies checked, ${failures.length} failures`);
if (failures.length > 0) {
  const log = logs.filter(Boolean).join("--- next run ---\n");
  if (log) console.error(`service log:\n${log}`);
  code = 1;
}
process.exit(code);
