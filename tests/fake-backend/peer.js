'use strict';
// Another editor of a project, as the hosted editor would be: it rebuilds the
// project document from the backend's update log with yjs, optionally makes
// one edit and appends it through the public API, and prints one JSON line.
//
//   node peer.js <backendUrl> <projectId> read <stateId>         -> {"code": ...}
//   node peer.js <backendUrl> <projectId> set-code <stateId> <text> -> {"id": appended row}
const Y = require('yjs');

async function call(url, kind, path, args) {
  const res = await fetch(`${url}/api/${kind}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path, args: [args], format: 'convex_encoded_json' }),
  });
  const reply = await res.json();
  if (reply.status !== 'success') throw new Error(`${path}: ${reply.errorMessage}`);
  return reply.value;
}

async function load(url, projectId) {
  const doc = new Y.Doc();
  const rows = await call(url, 'query', 'yjsUpdates:listIdsForProject', { projectId });
  rows.sort((a, b) => a._creationTime - b._creationTime);
  for (let i = 0; i < rows.length; i += 8) {
    const ids = rows.slice(i, i + 8).map((r) => r._id);
    for (const row of await call(url, 'query', 'yjsUpdates:getBytes', { ids })) {
      Y.applyUpdate(doc, Buffer.from(row.bytes.$bytes, 'base64'), 'remote');
    }
  }
  return doc;
}

function codeOf(doc, stateId) {
  for (const state of doc.getArray('states')) {
    if (state instanceof Y.Map && state.get('id') === stateId) return state.get('code');
  }
  throw new Error(`no state ${stateId}`);
}

async function main() {
  const [url, projectId, command, stateId, text] = process.argv.slice(2);
  const doc = await load(url, projectId);
  const code = codeOf(doc, stateId);
  if (command === 'read') {
    process.stdout.write(`${JSON.stringify({ code: code.toString() })}\n`);
    return;
  }
  if (command !== 'set-code') throw new Error(`unknown command ${command}`);
  const before = Y.encodeStateVector(doc);
  doc.transact(() => {
    code.delete(0, code.length);
    code.insert(0, text);
  });
  const update = Y.encodeStateAsUpdate(doc, before);
  const id = await call(url, 'mutation', 'yjsUpdates:append', {
    projectId,
    clientId: 'peer',
    bytes: { $bytes: Buffer.from(update).toString('base64') },
    statesCount: doc.getArray('states').length,
    transitionsCount: doc.getArray('transitions').length,
  });
  process.stdout.write(`${JSON.stringify({ id })}\n`);
}

main().catch((e) => {
  process.stderr.write(`${e.stack ?? e}\n`);
  process.exit(1);
});
