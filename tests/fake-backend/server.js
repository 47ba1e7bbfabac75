#!/usr/bin/env node
'use strict';
// A stand-in for the backend deployment on a loopback port: the local backend
// a user runs for the main job, and the fake backend of the tests.
//
//   node server.js [--port N] [--data DIR]     a local backend (see USAGE)
//   node server.js --memory --port 0 [--tls-cert FILE --tls-key FILE]
//                                             for tests
//
// A local backend keeps accounts, workspaces, projects and update logs in its
// data folder (store.js), prints one line per change, and stops on SIGINT or
// SIGTERM. With --memory nothing touches the disk, the control API below is
// served, "listening <port>" is printed once ready, and the process exits when
// standard input closes (so a crashed test leaves nothing behind) or on
// SIGTERM.
//
// Backend protocol: POST /api/query|mutation|action with
// {"args":[obj],"format":"convex_encoded_json","path":"module:fn"}, served by
// the handlers of functions/; POST /api/storage/upload?token=… (signed
// uploads); GET /api/agent-docs/sync-root; GET /auth/desktop, the editor's
// sign-in hand-off page (functions/auth.js; tests only); the folder-serve
// relay's WebSocket at /relay/<runId> (relay.js; tests only).
//
// The stand-in editor page (tests only): every other GET outside /api/
// answers editor/index.html, which runs the calls a test put at
// /_control/editor-script through the desktop app's bridge (editor.js).
//
// The product site (tests only): GET /tray-version.json, the desktop app's
// update manifest, and GET /download/tray answer 404 until a test scripts
// them (match "/tray-version.json" or "/download/tray").
//
// Control API for tests (--memory only; JSON in and out):
//   GET  /_control/log          requests received, oldest first
//   GET  /_control/stats        {connections, openConnections, requests}
//   POST /_control/reset        forget log, scripts, sessions, uploads, config
//   POST /_control/script       {match, status?, body?|json?|size?, delayMs?, drop?, raw?, trickleMs?, times?,
//                               after?}
//                               raw: these bytes (latin1) go out as the whole reply, then the connection
//                               closes (garbage, interim 1xx replies, headers then a drop); size: a body
//                               of that many "x"; trickleMs: the body goes out one byte per interval
//                               after: let this many matching requests through first
//   POST /_control/unscript     {match} drops the scripts for that match
//   POST /_control/config       {accessTtlSeconds?, spentRefresh?, rotateRefresh?, checkTokens?,
//                                functionErrorStatus?, keepAliveTimeoutMs?}
//   POST /_control/session      {sub?, exp?|expSeconds?} -> {token, refreshToken}
//   POST /_control/mint         {sub?, exp} -> {token}
//   POST /_control/upload-url   -> {url}
//   GET  /_control/uploads      [{storageId, contentType, size, sha256}]
//   POST /_control/sync-root    the document served at /api/agent-docs/sync-root
//   and the control paths of the functions/ areas (the update log: /_control/yjs/…)
const http = require('node:http');
const https = require('node:https');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const jwt = require('./jwt');
const { ConvexError } = require('./errors');
const { functions, controls, persisters } = require('./functions');
const { logOf } = require('./functions/yjsUpdates');
const { Store, DataError, defaultDataDir } = require('./store');
const { attachRelay } = require('./relay');
const { handoffPage } = require('./functions/auth');

const FUNCTION_KINDS = new Set(['query', 'mutation', 'action']);
const PRODUCT_SITE_PATHS = new Set(['/tray-version.json', '/download/tray']);

const DEFAULT_CONFIG = {
  accessTtlSeconds: 3600 * 24,
  spentRefresh: 'null', // as the backend's auth library does; or 'error': an error reply
  rotateRefresh: true, // false: refresh replies carry no refreshToken
  checkTokens: true, // false: accept any bearer token
  functionErrorStatus: 200, // the backend also answers a function's error with 560
};

// The hosted backend serves the guidance the program itself carries, as
// {content, minBinaryVersion}; read from the program's source so the two
// never drift. Without the source beside it, a short stand-in.
function defaultSyncRoot() {
  const checks = path.join(__dirname, '..', '..', 'core', 'checks');
  try {
    const header = /kGeneratedHeader = "(.*)";/.exec(fs.readFileSync(path.join(checks, 'agent_docs.hpp'), 'utf8'));
    const body = fs.readFileSync(path.join(checks, 'sync_root_agents.md'), 'utf8');
    if (header) return { content: JSON.parse(`"${header[1]}"`) + body, minBinaryVersion: '0.0.0' };
  } catch {
    // the stand-in below
  }
  return { content: '# Vellumtide sync folder\n', minBinaryVersion: '0.0.0' };
}

const nowSeconds = () => Math.floor(Date.now() / 1000);
const refreshKey = (token) => crypto.createHash('sha256').update(String(token)).digest('hex');

class State {
  constructor() {
    this.connections = 0;
    this.open = new Set();
    this.local = false; // a local backend for a user: data folder, no control API
    this.store = null;
    this.reset();
  }

  // Writes the state file of a local backend. A failed write stops the
  // process before the change is acknowledged: what the folder holds stays
  // what clients were told.
  saveData() {
    if (!this.store) return;
    try {
      this.store.saveState(this.snapshot());
    } catch (e) {
      process.stderr.write(`local backend: writing ${this.store.stateFile}: ${e.message}; stopping\n`);
      process.exit(1);
    }
  }

  reset() {
    this.log = [];
    this.scripts = []; // FIFO; the first matching entry is used
    this.refreshTokens = new Map(); // sha256 of a live refresh token -> {sub}
    this.uploadTokens = new Set();
    this.uploads = [];
    this.config = { ...DEFAULT_CONFIG };
    this.syncRoot = defaultSyncRoot();
    this.areas = {}; // per-area state of functions/ modules
  }

  mintAccess(sub, ttlSeconds, exp) {
    // jti keeps two tokens minted in one second apart.
    return jwt.mint({ sub, iat: nowSeconds(), exp: exp ?? nowSeconds() + ttlSeconds, jti: crypto.randomUUID() });
  }

  // Refresh tokens are kept by their hash: a data folder holds no live one.
  newRefreshToken(sub) {
    const token = `rt_${crypto.randomBytes(12).toString('hex')}`;
    this.refreshTokens.set(refreshKey(token), { sub });
    return token;
  }

  refreshSession(token) {
    return this.refreshTokens.get(refreshKey(token)) ?? null;
  }

  spendRefreshToken(token) {
    this.refreshTokens.delete(refreshKey(token));
  }

  // What a local backend keeps in its state file.
  snapshot() {
    const out = {
      secret: jwt.currentSecret().toString('base64'),
      refreshTokens: [...this.refreshTokens].map(([hash, session]) => ({ hash, sub: session.sub })),
      areas: {},
    };
    for (const { key, save } of persisters) out.areas[key] = save(this);
    return out;
  }

  restore(saved) {
    jwt.useSecret(Buffer.from(saved.secret, 'base64'));
    this.refreshTokens = new Map(saved.refreshTokens.map((t) => [t.hash, { sub: t.sub }]));
    for (const { key, load } of persisters) if (saved.areas[key] !== undefined) load(this, saved.areas[key]);
  }

  takeScript(key) {
    const index = this.scripts.findIndex((s) => s.match === key);
    if (index < 0) return null;
    const script = this.scripts[index];
    if (script.after > 0) {
      script.after -= 1; // let this many matching requests through first
      return null;
    }
    if (script.times > 0 && --script.times === 0) this.scripts.splice(index, 1);
    return script;
  }
}

const state = new State();

const MAX_BODY_BYTES = 256 * 1024 * 1024;

// The request body, or null when it is over MAX_BODY_BYTES (the rest is
// read and dropped).
function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size <= MAX_BODY_BYTES) chunks.push(c);
      else chunks.length = 0;
    });
    req.on('end', () => resolve(size > MAX_BODY_BYTES ? null : Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function send(res, status, body, contentType = 'application/json') {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  if (res.logEntry) res.logEntry.reply = { status, body: bytes.toString('utf8') };
  res.writeHead(status, { 'Content-Type': contentType, 'Content-Length': bytes.length });
  res.end(bytes);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function identityOf(req) {
  const header = req.headers.authorization;
  if (header === undefined) return { identity: null };
  const match = /^Bearer (.+)$/.exec(header);
  if (!match) return { error: 'malformed Authorization header' };
  if (!state.config.checkTokens) return { identity: { sub: 'anyone' } };
  const verified = jwt.verify(match[1], nowSeconds());
  return verified.error ? { error: verified.error } : { identity: verified.claims };
}

async function callFunction(req, res, kind, bodyBytes) {
  let request;
  try {
    request = JSON.parse(bodyBytes.toString('utf8'));
  } catch (e) {
    return send(res, 400, `bad request body: ${e.message}`, 'text/plain');
  }
  if (request.format !== 'convex_encoded_json' || !Array.isArray(request.args) || request.args.length !== 1) {
    return send(res, 400, 'expected {"args":[obj],"format":"convex_encoded_json","path":...}', 'text/plain');
  }
  const handler = functions[request.path];
  if (!handler) {
    return send(res, 200, { status: 'error', errorMessage: `Could not find public function for '${request.path}'` });
  }
  const auth = identityOf(req);
  if (auth.error) return send(res, 401, `Unauthenticated: ${auth.error}`, 'text/plain');
  try {
    const host = req.headers.host ?? `127.0.0.1:${req.socket.localPort}`;
    const relayOrigin = `${req.socket.encrypted ? 'wss' : 'ws'}://${host}`;
    const origin = `${req.socket.encrypted ? 'https' : 'http'}://${host}`;
    const value = await handler(request.args[0], { state, identity: auth.identity, kind, relayOrigin, origin });
    if (kind !== 'query') state.saveData();
    if (state.local && kind !== 'query') activity(request.path, request.args[0], value);
    send(res, 200, { status: 'success', value: value === undefined ? null : value, logLines: [] });
  } catch (e) {
    if (!(e instanceof ConvexError)) throw e;
    if (state.local) activity(request.path, null, null, e.message);
    const reply = { status: 'error', errorMessage: e.message, logLines: [] };
    if (e.data !== undefined) reply.errorData = e.data;
    send(res, state.config.functionErrorStatus, reply);
  }
}

// One line per change a local backend makes, for the user watching it; no
// argument values (they hold passwords), only what identifies the change.
function activity(functionPath, args, value, error) {
  const time = new Date().toTimeString().slice(0, 8);
  let what = '';
  if (error !== undefined) what = ` failed: ${error}`;
  else if (functionPath === 'yjsUpdates:append') {
    const size = typeof args?.bytes?.$bytes === 'string' ? Buffer.from(args.bytes.$bytes, 'base64').length : 0;
    what = ` ${value} project ${args.projectId} from ${args.clientId} (${size} bytes)`;
  } else if (functionPath === 'projects:seedYjsFromBodyIfEmpty') {
    what = ` project ${args.projectId}${value?.seeded ? ' seeded' : ''}`;
  }
  process.stdout.write(`${time} ${functionPath}${what}\n`);
}

async function upload(req, res, url, bodyBytes) {
  const token = url.searchParams.get('token');
  if (!token || !state.uploadTokens.delete(token)) return send(res, 403, 'invalid upload token', 'text/plain');
  const storageId = `st_${crypto.randomBytes(8).toString('hex')}`;
  state.uploads.push({
    storageId,
    contentType: req.headers['content-type'] ?? null,
    size: bodyBytes.length,
    sha256: crypto.createHash('sha256').update(bodyBytes).digest('hex'),
  });
  send(res, 200, { storageId });
}

async function control(req, res, path, bodyBytes) {
  const input = bodyBytes.length ? JSON.parse(bodyBytes.toString('utf8')) : {};
  const port = req.socket.localPort;
  switch (`${req.method} ${path}`) {
    case 'GET /_control/log':
      return send(res, 200, state.log);
    case 'GET /_control/stats':
      return send(res, 200, {
        connections: state.connections,
        openConnections: state.open.size,
        requests: state.log.length,
      });
    case 'POST /_control/reset':
      state.reset();
      return send(res, 200, {});
    case 'POST /_control/script':
      if (typeof input.match !== 'string') return send(res, 400, 'script needs "match"', 'text/plain');
      state.scripts.push({ times: 1, ...input });
      return send(res, 200, {});
    case 'POST /_control/unscript':
      state.scripts = state.scripts.filter((s) => s.match !== input.match);
      return send(res, 200, {});
    case 'POST /_control/config':
      Object.assign(state.config, input);
      if (typeof input.keepAliveTimeoutMs === 'number') req.socket.server.keepAliveTimeout = input.keepAliveTimeoutMs;
      return send(res, 200, state.config);
    case 'POST /_control/session': {
      const sub = input.sub ?? 'user_1';
      const exp = input.exp ?? nowSeconds() + (input.expSeconds ?? state.config.accessTtlSeconds);
      return send(res, 200, { token: state.mintAccess(sub, 0, exp), refreshToken: state.newRefreshToken(sub) });
    }
    case 'POST /_control/mint':
      return send(res, 200, { token: state.mintAccess(input.sub ?? 'user_1', 0, input.exp) });
    case 'POST /_control/upload-url': {
      const token = crypto.randomBytes(16).toString('hex');
      state.uploadTokens.add(token);
      return send(res, 200, { url: `http://127.0.0.1:${port}/api/storage/upload?token=${token}` });
    }
    case 'GET /_control/uploads':
      return send(res, 200, state.uploads);
    case 'POST /_control/sync-root':
      state.syncRoot = input;
      return send(res, 200, {});
    default: {
      const handler = controls[`${req.method} ${path}`];
      if (handler) return send(res, 200, (await handler(input, state)) ?? {});
      return send(res, 404, `no control path ${req.method} ${path}`, 'text/plain');
    }
  }
}

// Applies a scripted reply; returns true when it answered (or dropped) the request.
async function applyScript(script, req, res) {
  if (script.delayMs) await sleep(script.delayMs);
  if (script.drop) {
    req.socket.destroy();
    return true;
  }
  if (script.raw !== undefined) {
    if (res.logEntry) res.logEntry.reply = { raw: script.raw };
    req.socket.end(Buffer.from(script.raw, 'latin1'));
    return true;
  }
  const hasBody = script.body !== undefined || script.json !== undefined || script.size !== undefined;
  if (!hasBody && script.status === undefined) return false;
  let body = script.json !== undefined ? JSON.stringify(script.json) : (script.body ?? '');
  if (script.size !== undefined) body = Buffer.alloc(script.size, 'x');
  const contentType = script.json !== undefined ? 'application/json' : 'text/plain';
  if (script.trickleMs) return trickle(res, script.status ?? 200, Buffer.from(body), contentType, script.trickleMs);
  send(res, script.status ?? 200, body, contentType);
  return true;
}

async function trickle(res, status, bytes, contentType, intervalMs) {
  res.writeHead(status, { 'Content-Type': contentType, 'Content-Length': bytes.length });
  for (let i = 0; i < bytes.length && !res.destroyed; ++i) {
    res.write(bytes.subarray(i, i + 1));
    await sleep(intervalMs);
  }
  if (!res.destroyed) res.end();
  return true;
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const bodyBytes = await readBody(req);
  if (bodyBytes === null) return send(res, 413, `request body over ${MAX_BODY_BYTES} bytes`, 'text/plain');
  // The control API is for tests; a local backend keeps a user's data and
  // offers nothing that resets or forges it.
  if (url.pathname.startsWith('/_control/') && !state.local) return control(req, res, url.pathname, bodyBytes);

  const kind = /^\/api\/(query|mutation|action)$/.exec(url.pathname)?.[1];
  let functionPath = null;
  if (kind && FUNCTION_KINDS.has(kind)) {
    try {
      functionPath = JSON.parse(bodyBytes.toString('utf8')).path ?? null;
    } catch {
      // reported by callFunction
    }
  }
  const entry = {
    method: req.method,
    url: req.url,
    path: functionPath,
    headers: pairs(req.rawHeaders),
    body: bodyBytes.toString('utf8'),
    size: bodyBytes.length,
    connection: req.socket.connectionId,
    startedAt: performance.timeOrigin + performance.now(),
    finishedAt: null,
    reply: null,
  };
  if (!state.local) {
    state.log.push(entry);
    res.logEntry = entry;
  }
  res.on('finish', () => {
    entry.finishedAt = performance.timeOrigin + performance.now();
  });

  const script = state.takeScript(functionPath ?? url.pathname);
  if (script && (await applyScript(script, req, res))) return;

  if (kind && req.method === 'POST') return callFunction(req, res, kind, bodyBytes);
  if (url.pathname === '/api/storage/upload' && req.method === 'POST') return upload(req, res, url, bodyBytes);
  if (url.pathname === '/api/agent-docs/sync-root' && req.method === 'GET') return send(res, 200, state.syncRoot);
  if (PRODUCT_SITE_PATHS.has(url.pathname) && req.method === 'GET' && !state.local) {
    return send(res, 404, `nothing published at ${url.pathname}`, 'text/plain');
  }
  // The stand-in for the web-font services a test build of the desktop app's
  // splash page imports from: an empty stylesheet, so the page falls back to
  // system fonts as it does offline.
  if (/^\/_fonts\/[a-z0-9-]+\.css$/.test(url.pathname) && req.method === 'GET') return send(res, 200, '', 'text/css');
  // The hand-off page takes its browser to be signed in already: a test
  // shortcut that would give anyone on the machine a local user's session.
  if (url.pathname === '/auth/desktop' && req.method === 'GET' && !state.local) {
    const page = handoffPage(state, url);
    if (res.logEntry) res.logEntry.reply = { status: page.status, headers: page.headers ?? {} };
    res.writeHead(page.status, { 'Content-Type': 'text/plain', ...(page.headers ?? {}) });
    return res.end(page.body);
  }
  // The stand-in editor page (tests only): every other GET, on either
  // loopback name, so a page can frame itself from another origin.
  if (req.method === 'GET' && !state.local && !url.pathname.startsWith('/api/')) {
    return send(res, 200, editorPage(), 'text/html; charset=utf-8');
  }
  send(res, 404, `no route ${req.method} ${url.pathname}`, 'text/plain');
}

let editorPageText = null;
function editorPage() {
  editorPageText ??= fs.readFileSync(path.join(__dirname, 'editor', 'index.html'), 'utf8');
  return editorPageText;
}

function pairs(raw) {
  const out = [];
  for (let i = 0; i < raw.length; i += 2) out.push([raw[i], raw[i + 1]]);
  return out;
}

const DEFAULT_PORT = 8417;
const USAGE = `usage: server.js [--port N] [--data DIR] [--memory] [--tls-cert FILE --tls-key FILE]

  --port N    loopback port to listen on (default ${DEFAULT_PORT}; 0 picks a free one)
  --data DIR  data folder (default ${defaultDataDir()})
  --memory    keep nothing on disk; serve the control API; exit when standard input closes (tests)
`;

function fail(message) {
  process.stderr.write(`local backend: ${message}\n`);
  process.exit(1);
}

function parseOptions() {
  let values;
  try {
    ({ values } = parseArgs({
      options: {
        port: { type: 'string', default: String(DEFAULT_PORT) },
        data: { type: 'string' },
        memory: { type: 'boolean', default: false },
        'tls-cert': { type: 'string' },
        'tls-key': { type: 'string' },
        help: { type: 'boolean', default: false },
      },
    }));
  } catch (e) {
    fail(`${e.message}\n${USAGE}`);
  }
  if (values.help) {
    process.stdout.write(USAGE);
    process.exit(0);
  }
  if (!/^[0-9]{1,5}$/.test(values.port) || Number(values.port) > 65535) fail(`--port ${values.port}: not a port number`);
  if (values.memory && values.data !== undefined) fail('--memory and --data exclude each other');
  if (Boolean(values['tls-cert']) !== Boolean(values['tls-key'])) fail('--tls-cert and --tls-key go together');
  return values;
}

// A local backend: state from the data folder, every change written back.
function openData(dir) {
  const store = new Store(path.resolve(dir));
  const { state: saved, rows } = store.load();
  if (saved) {
    state.restore(saved);
    logOf(state).restore(rows, (row) => path.join(store.updatesDir, `${row._id}.json`));
  }
  store.open();
  process.on('exit', () => store.close());
  logOf(state).sink = (row) => store.appendRow(row);
  state.local = true;
  state.store = store;
  state.saveData();
  return store;
}

function main() {
  const values = parseOptions();
  let store = null;
  if (!values.memory) {
    try {
      store = openData(values.data ?? defaultDataDir());
    } catch (e) {
      fail(e instanceof DataError ? e.message : `data folder: ${e.message}`);
    }
  }
  const onRequest = (req, res) =>
    handle(req, res).catch((e) => {
      if (!res.headersSent) send(res, 500, `fake backend failure: ${e.stack}`, 'text/plain');
    });
  const server = values['tls-cert']
    ? https.createServer(
        { cert: fs.readFileSync(values['tls-cert']), key: fs.readFileSync(values['tls-key']) },
        onRequest,
      )
    : http.createServer(onRequest);
  attachRelay(server, state);
  // Clients keep connections for reuse; do not close them under a test.
  server.keepAliveTimeout = 120_000;
  server.headersTimeout = 125_000;
  server.requestTimeout = 0;
  let nextConnectionId = 0;
  server.on(values['tls-cert'] ? 'secureConnection' : 'connection', (socket) => {
    socket.connectionId = ++nextConnectionId;
    state.connections += 1;
    state.open.add(socket);
    socket.on('close', () => state.open.delete(socket));
  });
  server.on('error', (e) => {
    if (e.code === 'EADDRINUSE') fail(`port ${values.port} on 127.0.0.1 is in use (another local backend?); choose another with --port`);
    fail(`listening on port ${values.port}: ${e.message}`);
  });
  server.listen(Number(values.port), '127.0.0.1', () => {
    const port = server.address().port;
    if (!store) {
      process.stdout.write(`listening ${port}\n`);
      return;
    }
    process.stdout.write(
      `vellumtide local backend on ${values['tls-cert'] ? 'https' : 'http'}://127.0.0.1:${port}\ndata in ${store.dir}\n`,
    );
  });
  if (!store) {
    process.stdin.on('end', () => process.exit(0));
    process.stdin.resume();
    process.on('SIGTERM', () => process.exit(0));
    return;
  }
  const stop = () => {
    process.stdout.write('local backend stopped\n');
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main();
