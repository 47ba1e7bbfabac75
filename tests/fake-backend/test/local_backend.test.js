'use strict';
// The local backend as a user runs it: a data folder that survives restarts,
// and clear refusals of folders and ports it cannot use.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const Y = require('yjs');
const { Backend, load, edit, codeOf } = require('../peer');

const SERVER = path.join(__dirname, '..', 'server.js');

// Every folder made here goes when the file's tests end, passed or failed.
const made = [];
function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'local-backend-'));
  made.push(dir);
  return dir;
}
test.after(() => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

// Starts a local backend; resolves once it listens, with its URL.
function start(args) {
  const child = spawn(process.execPath, [SERVER, '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /on (http:\/\/127\.0\.0\.1:\d+)\n/.exec(out);
      if (m) resolve({ child, url: m[1], output: () => out });
    });
    child.on('exit', (code) => reject(new Error(`exited with ${code}: ${out}`)));
  });
}

function stop({ child }) {
  return new Promise((resolve) => {
    child.once('exit', (code) => resolve(code));
    child.kill('SIGTERM');
  });
}

// Runs a backend that must refuse to start; resolves {code, stderr}.
function refused(args) {
  const child = spawn(process.execPath, [SERVER, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  return new Promise((resolve) => child.on('exit', (code) => resolve({ code, stderr })));
}

// Every file under a folder with its content's hash.
function tree(dir) {
  const out = {};
  for (const name of fs.readdirSync(dir)) {
    const file = path.join(dir, name);
    out[name] = fs.statSync(file).isDirectory() ? tree(file) : crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
  }
  return out;
}

async function signIn(url, flow) {
  const reply = await new Backend(url).call('action', 'auth:signIn', {
    provider: 'password',
    params: { email: 'me@example.com', password: 'correct horse', flow },
  });
  return reply.tokens;
}

test('a restart keeps accounts, sessions, workspaces, projects and update logs', async () => {
  const data = path.join(tempDir(), 'data');
  let backend = await start(['--data', data]);
  const tokens = await signIn(backend.url, 'signUp');
  let client = new Backend(backend.url, tokens.token);
  const workspaceId = await client.call('mutation', 'workspaces:create', { name: 'Demo Studio' });
  const [designSystem] = await client.call('query', 'designSystems:listForWorkspace', { workspaceId });
  assert.strictEqual(designSystem.builtinKey, 'starter');
  const body = { states: [{ id: 's1', name: 'Cart', code: 'export default () => <div/>;\n', nodes: [] }] };
  const project = await client.call('mutation', 'projects:create', {
    workspaceId,
    name: 'Checkout',
    goal: '',
    description: '',
    designSystemId: designSystem._id,
    body: JSON.stringify(body),
  });
  assert.deepStrictEqual(await client.call('mutation', 'projects:seedYjsFromBodyIfEmpty', { projectId: project._id }), { seeded: true });
  const doc = await load(client, project._id);
  await edit(client, project._id, doc, 'test', () => codeOf(doc, 'Cart').insert(0, '// edited\n'));
  const listingBefore = await client.call('query', 'projects:listAllAccessible', {});
  const rowsBefore = await client.call('query', 'yjsUpdates:listIdsForProject', { projectId: project._id });
  assert.strictEqual(await stop(backend), 0);
  assert.match(backend.output(), /yjsUpdates:append yu_\w+ project pr_\w+ from test \(\d+ bytes\)/);

  backend = await start(['--data', data]);
  client = new Backend(backend.url, tokens.token); // the old access token still holds
  assert.deepStrictEqual(await client.call('query', 'projects:listAllAccessible', {}), listingBefore);
  assert.deepStrictEqual(await client.call('query', 'yjsUpdates:listIdsForProject', { projectId: project._id }), rowsBefore);
  assert.strictEqual(codeOf(await load(client, project._id), 'Cart').toString(), '// edited\nexport default () => <div/>;\n');
  const refreshed = await new Backend(backend.url).call('action', 'auth:signIn', { refreshToken: tokens.refreshToken });
  assert.ok(refreshed.tokens.token);
  assert.ok((await signIn(backend.url, 'signIn')).token);
  // New rows count on after the old ones.
  const again = await load(client, project._id);
  const id = await edit(client, project._id, again, 'test', () => codeOf(again, 'Cart').insert(0, '// again\n'));
  assert.ok(!rowsBefore.some((r) => r._id === id));
  // No refresh token is kept in the clear.
  assert.ok(!fs.readFileSync(path.join(data, 'state.json'), 'utf8').includes(tokens.refreshToken));
  assert.strictEqual(await stop(backend), 0);
});

test('a local backend offers no control API and no sign-in hand-off page', async () => {
  const backend = await start(['--data', path.join(tempDir(), 'data')]);
  for (const [method, route] of [['POST', '/_control/reset'], ['GET', '/_control/log'], ['GET', '/auth/desktop?redirect=http://127.0.0.1:1/&challenge=c&state=s']]) {
    const res = await new Promise((resolve, reject) => {
      const req = require('node:http').request(`${backend.url}${route}`, { method }, resolve);
      req.on('error', reject);
      req.end();
    });
    res.resume();
    assert.strictEqual(res.statusCode, 404, route);
  }
  await stop(backend);
});

// A test build of the desktop app's splash page imports its web fonts from
// here: an empty stylesheet, and nothing else under that path.
test('the web-font stand-in answers an empty stylesheet', async () => {
  const backend = await start(['--data', path.join(tempDir(), 'data')]);
  const get = (route) =>
    new Promise((resolve, reject) => {
      const req = require('node:http').request(`${backend.url}${route}`, resolve);
      req.on('error', reject);
      req.end();
    });
  const css = await get('/_fonts/switzer.css');
  let body = '';
  for await (const chunk of css) body += chunk;
  assert.strictEqual(css.statusCode, 200);
  assert.strictEqual(css.headers['content-type'], 'text/css');
  assert.strictEqual(body, '');
  const other = await get('/_fonts/../etc/passwd');
  other.resume();
  assert.strictEqual(other.statusCode, 404);
  await stop(backend);
});

test('a data folder it cannot use is refused with the file named, and left as it was', async (t) => {
  const base = tempDir();
  const good = path.join(base, 'good');
  const backend = await start(['--data', good]);
  const client = new Backend(backend.url, (await signIn(backend.url, 'signUp')).token);
  const workspaceId = await client.call('mutation', 'workspaces:create', { name: 'W' });
  const projectId = 'pr_x';
  const doc = new Y.Doc();
  await edit(client, projectId, doc, 'test', () => doc.getArray('states').push(['x']));
  await stop(backend);
  assert.ok(workspaceId);
  const [row] = fs.readdirSync(path.join(good, 'updates'));

  const cases = [
    ['torn state file', 'state.json', (dir) => fs.truncateSync(path.join(dir, 'state.json'), 40), /state\.json: not a local-backend data file .*torn/],
    ['state file of another program', 'state.json', (dir) => fs.writeFileSync(path.join(dir, 'state.json'), '{"users":[]}'), /state\.json: not a local-backend data file \(no "format"/],
    ['newer format', 'state.json', (dir) => {
      const file = path.join(dir, 'state.json');
      fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace('"version":1', '"version":9'));
    }, /state\.json: data format version 9/],
    ['torn update row', `updates/${row}`, (dir) => fs.truncateSync(path.join(dir, 'updates', row), 30), /not a local-backend data file/],
    ['update row that is no yjs update', `updates/${row}`, (dir) => {
      const file = path.join(dir, 'updates', row);
      const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
      fs.writeFileSync(file, JSON.stringify({ ...saved, bytes: Buffer.from('garbage!').toString('base64') }));
    }, /not a yjs update/],
    ['stray file among the updates', 'updates/notes.txt', (dir) => fs.writeFileSync(path.join(dir, 'updates', 'notes.txt'), 'hi'), /not a local-backend data file/],
    ['update logs without a state file', 'state.json', (dir) => fs.rmSync(path.join(dir, 'state.json')), /state\.json is missing/],
    ['folder of other files', 'photo.jpg', (dir) => {
      fs.rmSync(dir, { recursive: true });
      fs.mkdirSync(dir);
      fs.writeFileSync(path.join(dir, 'photo.jpg'), 'jpeg');
    }, /holds other files/],
    ['a file instead of a folder', '', (dir) => {
      fs.rmSync(dir, { recursive: true });
      fs.writeFileSync(dir, 'not a folder');
    }, /is not a folder/],
  ];
  for (const [name, file, damage, message] of cases) {
    await t.test(name, async () => {
      const dir = path.join(base, name.replace(/ /g, '-'));
      fs.cpSync(good, dir, { recursive: true });
      damage(dir);
      const before = fs.statSync(dir).isDirectory() ? tree(dir) : null;
      const { code, stderr } = await refused(['--port', '0', '--data', dir]);
      assert.strictEqual(code, 1);
      assert.ok(stderr.includes(path.join(dir, file)), stderr);
      assert.match(stderr, message);
      if (before) assert.deepStrictEqual(tree(dir), before);
    });
  }

  await t.test('a folder it may not write', { skip: process.getuid() === 0 && 'root writes anywhere' }, async () => {
    const dir = path.join(base, 'read-only');
    fs.cpSync(good, dir, { recursive: true });
    fs.chmodSync(dir, 0o500);
    const { code, stderr } = await refused(['--port', '0', '--data', dir]);
    fs.chmodSync(dir, 0o700);
    assert.strictEqual(code, 1);
    assert.match(stderr, /data folder .* is not writable/);
  });
});

test('a port in use and a data folder in use are refused by name', async () => {
  const data = path.join(tempDir(), 'data');
  const backend = await start(['--data', data]);
  const port = new URL(backend.url).port;
  const other = await refused(['--port', port, '--data', path.join(tempDir(), 'other')]);
  assert.strictEqual(other.code, 1);
  assert.match(other.stderr, new RegExp(`port ${port} on 127\\.0\\.0\\.1 is in use`));
  const same = await refused(['--port', '0', '--data', data]);
  assert.strictEqual(same.code, 1);
  assert.match(same.stderr, /is in use by another local backend/);
  await stop(backend);
});
