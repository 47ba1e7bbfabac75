'use strict';
const Y = require('yjs');
const { ConvexError } = require('../errors');
const { logOf } = require('./yjsUpdates');

// Project bodies, attendance, presence and canvas render status, per project.
function areaOf(state) {
  state.areas.projects ??= {
    bodies: new Map(), // projectId -> {meta, states, transitions}
    fresh: new Map(), // projectId -> boolean
    renderRows: new Map(), // projectId -> [StateRenderStatusRow]
    pings: [],
    reports: [],
  };
  return state.areas.projects;
}

function requireString(args, key, fn) {
  if (typeof args[key] !== 'string') throw new ConvexError(`${fn}: ${key} must be a string`);
  return args[key];
}

// The project body as the backend's first update: meta fields, and states
// and transitions as maps (a state's code as a shared text).
function bodyUpdate(body) {
  const doc = new Y.Doc();
  doc.transact(() => {
    const meta = doc.getMap('meta');
    for (const [key, value] of Object.entries(body.meta ?? {})) meta.set(key, value);
    for (const [root, list] of [['states', body.states ?? []], ['transitions', body.transitions ?? []]]) {
      const array = doc.getArray(root);
      for (const fields of list) {
        const map = new Y.Map();
        for (const [key, value] of Object.entries(fields)) {
          map.set(key, root === 'states' && key === 'code' ? new Y.Text(value) : value);
        }
        array.push([map]);
      }
    }
  });
  return Y.encodeStateAsUpdate(doc);
}

module.exports = {
  functions: {
    'projects:seedYjsFromBodyIfEmpty': (args, ctx) => {
      const projectId = requireString(args, 'projectId', 'seedYjsFromBodyIfEmpty');
      const log = logOf(ctx.state);
      const body = areaOf(ctx.state).bodies.get(projectId);
      if (!body || log.forProject(projectId).length > 0) return { seeded: false };
      log.append({ projectId, clientId: 'server-seed', kind: 'seed', bytes: Buffer.from(bodyUpdate(body)) });
      return { seeded: true };
    },
    'attendance:ping': (args, ctx) => {
      areaOf(ctx.state).pings.push({
        projectId: requireString(args, 'projectId', 'ping'),
        sessionId: requireString(args, 'sessionId', 'ping'),
      });
      return null;
    },
    'presence:freshnessForProject': (args, ctx) => ({
      fresh: areaOf(ctx.state).fresh.get(requireString(args, 'projectId', 'freshnessForProject')) ?? false,
    }),
    'stateRenderStatus:listForProject': (args, ctx) => {
      const area = areaOf(ctx.state);
      const projectId = requireString(args, 'projectId', 'listForProject');
      return { rows: area.renderRows.get(projectId) ?? [], hasFreshPresence: area.fresh.get(projectId) ?? false };
    },
    'stateRenderStatus:reportParse': (args, ctx) => {
      requireString(args, 'projectId', 'reportParse');
      requireString(args, 'stateId', 'reportParse');
      areaOf(ctx.state).reports.push(args);
      return null;
    },
  },
  controls: {
    // {projectId, body: {meta, states, transitions}}: what a seed builds.
    'POST /_control/projects/body': (input, state) => {
      areaOf(state).bodies.set(input.projectId, input.body);
      return {};
    },
    // {projectId, fresh}
    'POST /_control/projects/fresh': (input, state) => {
      areaOf(state).fresh.set(input.projectId, Boolean(input.fresh));
      return {};
    },
    // {projectId, rows}: the reply of stateRenderStatus:listForProject.
    'POST /_control/projects/render-rows': (input, state) => {
      areaOf(state).renderRows.set(input.projectId, input.rows ?? []);
      return {};
    },
  },
};
