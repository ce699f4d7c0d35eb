// Checks real replies of the service against api/openapi.json.
//
//   node check_replies.mjs <korvane binary> <source dir>
//
// Starts the binary on a free loopback port in a scratch directory (its own database with a
// few planted rows, stand-in docker and kubectl first on PATH, no workers), sends a table of
// requests that covers every route of the endpoint table and every status code each can
// return, and validates each reply's status, Content-Type, declared headers and body against
// the document. Store failures are made with SQLite triggers and a renamed table. Exits 1 on
// the first table that has a failure, after printing every failure.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import Ajv2020Module from "ajv/dist/2020.js";
import addFormatsModule from "ajv-formats";

const Ajv2020 = Ajv2020Module.default ?? Ajv2020Module;
const addFormats = addFormatsModule.default ?? addFormatsModule;

const [binaryArg, sourceArg] = process.argv.slice(2);
if (!binaryArg || !sourceArg) {
  console.error("usage: node check_replies.mjs <korvane binary> <source dir>");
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

function sqlite(db, sql) {
  execFileSync("sqlite3", [db], { input: sql, stdio: ["pipe", "ignore", "inherit"] });
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-openapi-"));
const dbPath = path.join(dir, "korvane.db");
let service = null;
let serviceLog = "";

async function startService() {
  fs.cpSync(path.join(sourceDir, "migrations"), path.join(dir, "migrations"), { recursive: true });
  const bin = path.join(dir, "bin");
  fs.mkdirSync(bin);
  for (const tool of ["docker", "kubectl"]) {
    fs.writeFileSync(path.join(bin, tool), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  }
  for (const f of fs.readdirSync(path.join(dir, "migrations")).sort()) {
    sqlite(dbPath, fs.readFileSync(path.join(dir, "migrations", f), "utf8"));
  }
  // Rows in every shape the record can take: deployed with an image, failed with an error,
  // a fractional time in a non-UTC offset, and characters that JSON escapes.
  sqlite(
    dbPath,
    `INSERT INTO repos (id, repo_url, status, user_id, type, image_tag, last_error, created_at, updated_at) VALUES
     (1, 'https://example.com/acme/shop.git', 'deployed', 'u1', 'nodejs', 'korvane/shop-1:latest', NULL,
      '2024-03-05 14:07:09.25+01:00', '2024-03-05 14:07:09.25+01:00'),
     (2, 'file:///srv/<a&b>.git', 'err', 'u1', 'python', NULL, 'docker build failed: exit status 1',
      '2024-03-05 13:07:09+00:00', '2024-03-05 13:08:00.000001+00:00'),
     (3, '', 'need_to_deploy', 'u2', '', NULL, '', '2024-03-06 00:00:00+05:30', '2024-03-06 00:00:00+05:30');`,
  );
  const port = await freePort();
  service = spawn(binary, [], {
    cwd: dir,
    env: { HTTP_PORT: String(port), MAX_WORKERS: "0", RECONCILE_TICK: "1", TZ: "UTC",
           PATH: `${bin}:/usr/bin:/bin` },
    stdio: ["ignore", "ignore", "pipe"],
  });
  service.stderr.on("data", (d) => (serviceLog += d));
  service.on("error", (e) => (serviceLog += `cannot start ${binary}: ${e.message}\n`));
  for (let i = 0; i < 400; i++) {
    if (service.exitCode !== null) break;
    try {
      const r = await send({ method: "GET", path: "/health" }, port);
      if (r.status === 200) return port;
    } catch {}
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`the service did not come up:\n${serviceLog}`);
}

async function stopService() {
  if (!service || service.exitCode !== null) return;
  const ended = new Promise((r) => service.once("exit", r));
  service.kill("SIGTERM");
  await Promise.race([ended, new Promise((r) => setTimeout(r, 10000))]);
  if (service.exitCode === null) service.kill("SIGKILL");
}

// One request on its own connection. For a stream, reads `frames` frames and then closes.
function send(req, port, frames = 0, whileOpen = null) {
  return new Promise((resolveReply, reject) => {
    const body = req.body ?? null;
    const headers = { Connection: "close" };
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
        if (data.split("\n\n").length - 1 >= frames) {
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
const covered = new Set(); // "METHOD path-template code", and component names used
let checked = 0;

function fail(label, what) {
  failures.push(`${label}: ${what}`);
}

function errorsOf(v) {
  return ajv.errorsText(v.errors, { separator: "; " });
}

// The response object the document gives for this reply: from the operation, or from one
// of the router's x- answers.
function expectedResponse(c, status) {
  if (c.component) {
    covered.add(c.component);
    return responseAt(...resolve(`#/components/responses/${c.component}`));
  }
  const item = doc.paths[c.route];
  if (!item) throw new Error(`no path ${c.route} in the document`);
  const op = item[c.method.toLowerCase()];
  if (!op) throw new Error(`no ${c.method} operation on ${c.route}`);
  const response = op.responses[String(status)];
  if (!response) return null;
  covered.add(`${c.method} ${c.route} ${status}`);
  return responseAt(["paths", c.route, c.method.toLowerCase(), "responses", String(status)], response);
}

function checkReply(c, reply) {
  const label = `${c.method} ${c.path}`;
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
  const mparts = [...parts, "content", type];
  if (type === "text/event-stream") {
    checkFrames(label, reply.body, media, mparts);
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

// Each frame "event: <type>\ndata: <json>\n\n": the first against x-first-frame-data, the
// rest against x-frame-data.
function checkFrames(label, body, media, mparts) {
  const frames = body.split("\n\n").slice(0, -1);
  if (frames.length === 0) fail(label, "no complete frame");
  frames.forEach((frame, i) => {
    const m = /^event: ([a-z_]+)\ndata: (.*)$/.exec(frame);
    if (!m) {
      fail(label, `frame ${i} is not "event: ...\\ndata: ...": ${JSON.stringify(frame)}`);
      return;
    }
    const key = i === 0 && media["x-first-frame-data"] ? "x-first-frame-data" : "x-frame-data";
    const [sparts] = resolve(media[key].$ref);
    covered.add(sparts.at(-1));
    const v = validator(sparts);
    let data;
    try {
      data = JSON.parse(m[2]);
    } catch (e) {
      fail(label, `frame ${i} data is not JSON`);
      return;
    }
    if (!v(data)) fail(label, `frame ${i} (${m[1]}): ${errorsOf(v)}`);
  });
}

// --- the table ---------------------------------------------------------------------------

const R = "/api/repos";
const RI = "/api/repos/{id}";
const sameAsFile = (body) => (body === docText ? null : "the body is not api/openapi.json");
const listIs = (ids) => (body, value) => {
  const got = value === null ? null : value.map((r) => r.id);
  return JSON.stringify(got) === JSON.stringify(ids) ? null : `ids ${JSON.stringify(got)}, want ${JSON.stringify(ids)}`;
};

// Replies while the store works.
const working = [
  { method: "GET", path: "/health", route: "/health", status: 200 },
  { method: "POST", path: "/health", route: "/health", status: 200 },
  { method: "DELETE", path: "/health?x=1", route: "/health", status: 200 },
  { method: "GET", path: "/openapi.json", route: "/openapi.json", status: 200, body_is: sameAsFile },
  { method: "POST", path: "/openapi.json", component: "MethodNotAllowed", status: 405 },
  { method: "GET", path: R, route: R, status: 200, body_is: listIs([1]) },
  { method: "GET", path: `${R}?user_id=u1`, route: R, status: 200, body_is: listIs([1, 2]) },
  { method: "GET", path: `${R}?user_id=nobody`, route: R, status: 200, body_is: listIs(null) },
  { method: "PUT", path: R, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: R, route: R, status: 201,
    body: '{"repo_url":"https://example.com/o/<app>.git","user_id":"u3","type":"python"}' },
  { method: "POST", path: R, route: R, status: 201, body: "null" },
  { method: "POST", path: R, route: R, status: 201, body: '{"REPO_URL":"x"}' },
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
  { method: "PUT", path: `${R}/1`, component: "MethodNotAllowed", status: 405 },
  { method: "DELETE", path: `${R}/3`, route: RI, status: 204 },
  { method: "DELETE", path: `${R}/12345`, route: RI, status: 404 },
  { method: "DELETE", path: `${R}/x`, route: RI, status: 400 },
  { method: "POST", path: `${R}/2/stop`, route: `${RI}/stop`, status: 200 },
  { method: "POST", path: `${R}/2/stop/extra`, route: `${RI}/stop`, status: 200 },
  { method: "POST", path: `${R}/12345/stop`, route: `${RI}/stop`, status: 404 },
  { method: "POST", path: `${R}/abc/stop`, route: `${RI}/stop`, status: 400 },
  { method: "GET", path: `${R}/2/stop`, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/2/restart`, route: `${RI}/restart`, status: 200 },
  { method: "POST", path: `${R}/12345/restart`, route: `${RI}/restart`, status: 404 },
  { method: "POST", path: `${R}/-/restart`, route: `${RI}/restart`, status: 400 },
  { method: "DELETE", path: `${R}/2/restart`, component: "MethodNotAllowed", status: 405 },
  { method: "POST", path: `${R}/2/pause`, component: "InvalidAction", status: 400 },
  { method: "POST", path: `${R}/2/`, component: "InvalidAction", status: 400 },
  // Served with CLUSTER_LIFECYCLE=on only; this service runs without it.
  { method: "POST", path: `${R}/2/redeploy`, component: "InvalidAction", status: 400 },
  { method: "POST", path: `${R}/2/hooks/push`, component: "InvalidAction", status: 400 },
  { method: "POST", path: `${R}/2/deployments/1/rollback`, component: "InvalidAction", status: 400 },
  { method: "POST", path: `${R}/2/deployments/x/rollback`, component: "InvalidAction", status: 400 },
  { method: "GET", path: "/", component: "PageNotFound", status: 404 },
  { method: "GET", path: "/events/", component: "PageNotFound", status: 404 },
  { method: "GET", path: "/events", route: "/events", status: 200, frames: 1 },
  { method: "POST", path: "/events?x=1", route: "/events", status: 200, frames: 1 },
  // A change while a stream is open: the "connected" frame, then the change's frame.
  { method: "GET", path: "/events", route: "/events", status: 200, frames: 2,
    whileOpen: { method: "POST", path: `${R}/1/restart` } },
];

// Replies once every write fails (triggers refuse them) and then every read of the listing.
const refuseWrites = `
  CREATE TRIGGER refuse_insert BEFORE INSERT ON repos BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;
  CREATE TRIGGER refuse_update BEFORE UPDATE ON repos BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;`;
const failingWrites = [
  { method: "POST", path: R, route: R, status: 500, body: '{"repo_url":"u"}' },
  { method: "DELETE", path: `${R}/1`, route: RI, status: 500 },
  { method: "POST", path: `${R}/1/stop`, route: `${RI}/stop`, status: 500 },
  { method: "POST", path: `${R}/1/restart`, route: `${RI}/restart`, status: 500 },
];
const dropTable = "ALTER TABLE repos RENAME TO repos_elsewhere;";
const failingReads = [
  { method: "GET", path: R, route: R, status: 500 },
  { method: "GET", path: `${R}?user_id=u1`, route: R, status: 500 },
  { method: "GET", path: `${R}/1`, route: RI, status: 404 },
];

// The operations of the endpoint table this build serves, and the codes a test without
// tokens cannot bring about (the token and origin checks have tests of their own).
const served = [
  ["GET", R], ["POST", R], ["GET", RI], ["DELETE", RI], ["POST", `${RI}/stop`],
  ["POST", `${RI}/restart`], ["GET", "/events"], ["POST", "/events"], ["GET", "/health"],
  ["POST", "/health"], ["DELETE", "/health"], ["GET", "/openapi.json"],
];
const needTokens = new Set(["401", "403"]);

async function runTable(name, table, port) {
  for (const c of table) {
    const label = `${c.method} ${c.path}`;
    try {
      const whileOpen = c.whileOpen ? () => send(c.whileOpen, port) : null;
      const reply = await send(c, port, c.frames ?? 0, whileOpen);
      checkReply(c, reply);
    } catch (e) {
      fail(label, e.message);
    }
  }
  console.log(`${name}: ${table.length} requests`);
}

let code = 0;
try {
  checkDocument();
  const port = await startService();
  await runTable("store working", working, port);
  sqlite(dbPath, refuseWrites);
  await runTable("writes refused", failingWrites, port);
  sqlite(dbPath, dropTable);
  await runTable("table gone", failingReads, port);

  // Coverage: every documented code of every served operation was seen, and every response
  // the router gives outside the operations.
  for (const [method, route] of served) {
    const op = doc.paths[route]?.[method.toLowerCase()];
    if (!op) {
      fail(`${method} ${route}`, "not in the document");
      continue;
    }
    for (const status of Object.keys(op.responses)) {
      if (needTokens.has(status)) continue;
      if (!covered.has(`${method} ${route} ${status}`)) {
        fail(`${method} ${route}`, `documented ${status} is not exercised by the table`);
      }
    }
  }
  for (const name of ["MethodNotAllowed", "InvalidAction", "PageNotFound", "ConnectedData", "RepoEventData"]) {
    if (!covered.has(name)) fail(name, "not exercised by the table");
  }
} catch (e) {
  failures.push(`error: ${e.stack ?? e}`);
} finally {
  await stopService();
  fs.rmSync(dir, { recursive: true, force: true });
}
for (const f of failures) console.error(`FAIL ${f}`);
console.log(`${checked} replies checked, ${failures.length} failures`);
if (failures.length > 0) {
  if (serviceLog) console.error(`service log:\n${serviceLog}`);
  code = 1;
}
process.exit(code);
