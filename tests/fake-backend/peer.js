'use strict';
// Another editor of a project, as the hosted editor would be: it rebuilds the
// project document from the backend's update log with yjs, makes its edit and
// appends it through the public API. The library of remote-edit.js (the
// user's command) and, run directly, a small command for tests that prints
// one JSON line:
//
//   node peer.js <backendUrl> <projectId> read <stateId>         -> {"code": ...}
//   node peer.js <backendUrl> <projectId> set-code <stateId> <text> -> {"id": appended row}
const http = require('node:http');
const https = require('node:https');
const Y = require('yjs');

// Replies are small JSON documents; a bigger one is not from a backend.
const MAX_REPLY_BYTES = 64 * 1024 * 1024;

class Backend {
  constructor(url, token = null) {
    this.url = new URL(url);
    this.token = token;
  }

  call(kind, path, args) {
    const body = Buffer.from(JSON.stringify({ path, args: [args], format: 'convex_encoded_json' }));
    const headers = { 'Content-Type': 'application/json', 'Content-Length': body.length };
    if (this.token) headers.Authorization = `Bearer ${this.token}`;
    const target = new URL(`api/${kind}`, this.url.href.endsWith('/') ? this.url : `${this.url.href}/`);
    const transport = target.protocol === 'https:' ? https : http;
    return new Promise((resolve, reject) => {
      const req = transport.request(target, { method: 'POST', headers, timeout: 30_000 }, (res) => {
        const chunks = [];
        let size = 0;
        res.on('data', (c) => {
          size += c.length;
          if (size > MAX_REPLY_BYTES) req.destroy(new Error(`${path}: reply over ${MAX_REPLY_BYTES} bytes`));
          else chunks.push(c);
        });
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let reply;
          try {
            reply = JSON.parse(text);
          } catch {
            return reject(new Error(`${path}: HTTP ${res.statusCode}: ${text.slice(0, 200)}`));
          }
          if (reply.status !== 'success') return reject(new Error(`${path}: ${reply.errorMessage}`));
          resolve(reply.value);
        });
      });
      req.on('timeout', () => req.destroy(new Error(`${path}: no reply from ${this.url.origin} in 30 s`)));
      req.on('error', (e) =>
        reject(e.code === 'ECONNREFUSED' ? new Error(`no backend at ${this.url.origin} (is it running?)`) : e),
      );
      req.end(body);
    });
  }
}

// The project's document, rebuilt from its update log.
async function load(backend, projectId) {
  const doc = new Y.Doc();
  const rows = await backend.call('query', 'yjsUpdates:listIdsForProject', { projectId });
  rows.sort((a, b) => a._creationTime - b._creationTime);
  for (let i = 0; i < rows.length; i += 8) {
    const ids = rows.slice(i, i + 8).map((r) => r._id);
    for (const row of await backend.call('query', 'yjsUpdates:getBytes', { ids })) {
      Y.applyUpdate(doc, Buffer.from(row.bytes.$bytes, 'base64'), 'remote');
    }
  }
  return doc;
}

const statesOf = (doc) => doc.getArray('states').toArray().filter((s) => s instanceof Y.Map);

// A state by id, or else by name.
function findState(doc, ref) {
  const states = statesOf(doc);
  const state = states.find((s) => s.get('id') === ref) ?? states.find((s) => s.get('name') === ref);
  if (!state) throw new Error(`no state ${ref}`);
  return state;
}

function codeOf(doc, ref) {
  const code = findState(doc, ref).get('code');
  if (!(code instanceof Y.Text)) throw new Error(`state ${ref} has no shared code text`);
  return code;
}

// Runs `edit` in one transaction on the document and appends what it
// changed. Returns the appended row's id.
async function edit(backend, projectId, doc, clientId, change) {
  const before = Y.encodeStateVector(doc);
  doc.transact(change);
  const update = Y.encodeStateAsUpdate(doc, before);
  return backend.call('mutation', 'yjsUpdates:append', {
    projectId,
    clientId,
    bytes: { $bytes: Buffer.from(update).toString('base64') },
    statesCount: doc.getArray('states').length,
    transitionsCount: doc.getArray('transitions').length,
  });
}

async function main() {
  const [url, projectId, command, stateId, text] = process.argv.slice(2);
  const backend = new Backend(url);
  const doc = await load(backend, projectId);
  const code = codeOf(doc, stateId);
  if (command === 'read') {
    process.stdout.write(`${JSON.stringify({ code: code.toString() })}\n`);
    return;
  }
  if (command !== 'set-code') throw new Error(`unknown command ${command}`);
  const id = await edit(backend, projectId, doc, 'peer', () => {
    code.delete(0, code.length);
    code.insert(0, text);
  });
  process.stdout.write(`${JSON.stringify({ id })}\n`);
}

if (require.main === module) {
  main().catch((e) => {
    process.stderr.write(`${e.stack ?? e}\n`);
    process.exit(1);
  });
}

module.exports = { Backend, load, statesOf, findState, codeOf, edit };
