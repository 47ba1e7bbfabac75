'use strict';
const Y = require('yjs');
const { ConvexError } = require('../errors');
const { logOf } = require('./yjsUpdates');

// Project bodies, attendance, presence and canvas render status, per project.
// Only the bodies outlive a restart of a local backend; the attendance and
// render reports keep their latest entries.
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
    for (const root of ['states', 'transitions', 'stickyNotes', 'snapshots', 'comments']) {
      const list = Array.isArray(body[root]) ? body[root] : [];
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

const MAX_REPORTS = 1000;

function remember(list, entry) {
  list.push(entry);
  if (list.length > MAX_REPORTS) list.splice(0, list.length - MAX_REPORTS);
}

module.exports = {
  setBody: (state, projectId, body) => areaOf(state).bodies.set(projectId, body),
  persist: {
    key: 'projects',
    save: (state) => ({ bodies: Object.fromEntries(areaOf(state).bodies) }),
    load: (state, saved) => {
      areaOf(state).bodies = new Map(Object.entries(saved.bodies));
    },
  },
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
      remember(areaOf(ctx.state).pings, {
        projectId: requireString(args, 'projectId', 'ping'),
        sessionId: requireString(args, 'sessionId', 'ping'),
      });
      return null;
    },
    'attendance:pingWorkspace': (args, ctx) => {
      remember(areaOf(ctx.state).pings, {
        workspaceId: requireString(args, 'workspaceId', 'pingWorkspace'),
        sessionId: requireString(args, 'sessionId', 'pingWorkspace'),
      });
      return null;
    },
    // A daemon stopping its engines; tests read the call in the request log.
    'attendance:leave': (args) => {
      requireString(args, 'sessionId', 'leave');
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
      remember(areaOf(ctx.state).reports, args);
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
