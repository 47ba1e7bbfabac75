'use strict';
const crypto = require('node:crypto');
const { ConvexError } = require('../errors');

// Folder-serve grants: a signed-in client asks to lend a folder to a remote
// agent run and gets the relay's URL with a one-run secret, which the relay
// (relay.js) checks when the client pairs as "serve". A new grant for a run
// replaces its secret.
//
// Control: POST /_control/relay/config {refuse?: reason}: the relay refuses
// every "serve" hello with that reason (null: pairs again);
// POST /_control/relay/agent {requests: [frame], expect}: the next "serve"
// hello that finds no agent waiting pairs with the relay's own scripted
// agent, which sends the frames once the folder's manifest arrives and is
// done after `expect` replies;
// GET /_control/relay -> {authorizations: [{path, runId}], pairings, open,
// agents: {runId: {received: [frame], done}}}.
const GRANT_PATHS = [
  'journeyImports:authorizeFolderServe',
  'designSystemImports:authorizeFolderServe',
  'componentImports:authorizeFolderServe',
  'designSystemPreviewRuns:authorizeFolderServe',
  'componentEdits:authorizeFolderApply',
];
const GRANT_TTL_MS = 15 * 60 * 1000;

function areaOf(state) {
  state.areas.relay ??= {
    grants: new Map(), authorizations: [], pairings: 0, open: 0, refuse: null, nextAgent: null, agents: new Map(),
  };
  return state.areas.relay;
}

function authorize(path) {
  return (args, ctx) => {
    if (!ctx.identity) throw new ConvexError(`${path}: Not signed in`);
    if (typeof args.runId !== 'string') throw new ConvexError(`${path}: runId must be a string`);
    const area = areaOf(ctx.state);
    const secret = crypto.randomBytes(24).toString('hex');
    const expiresAt = Date.now() + GRANT_TTL_MS;
    area.grants.set(args.runId, { secret, expiresAt });
    area.authorizations.push({ path, runId: args.runId });
    const relayUrl = `${ctx.relayOrigin}/relay/${encodeURIComponent(args.runId)}`;
    return { runId: args.runId, secret, relayUrl, expiresAt };
  };
}

module.exports = {
  areaOf,
  functions: Object.fromEntries(GRANT_PATHS.map((path) => [path, authorize(path)])),
  controls: {
    'POST /_control/relay/config': (input, state) => {
      if ('refuse' in input) areaOf(state).refuse = input.refuse;
      return {};
    },
    'POST /_control/relay/agent': (input, state) => {
      areaOf(state).nextAgent = { requests: input.requests ?? [], expect: input.expect ?? 0 };
      return {};
    },
    'GET /_control/relay': (input, state) => {
      const { authorizations, pairings, open, agents } = areaOf(state);
      const transcripts = {};
      for (const [runId, agent] of agents) transcripts[runId] = { received: agent.received, done: agent.done };
      return { authorizations, pairings, open, agents: transcripts };
    },
  },
};
