'use strict';
const Y = require('yjs');
const { ConvexError } = require('../errors');

// The project update log, kept in memory. Every appended update is also
// applied to one yjs document per project, so a test can read what the log
// converges to and compare it with the engine's document.
//
// Rows: {_id, _creationTime, projectId, clientId, kind, bytes (Buffer),
// statesCount, transitionsCount}, in append order.
class UpdateLog {
  constructor() {
    this.rows = [];
    this.byId = new Map();
    this.byProject = new Map(); // projectId -> rows
    this.docs = new Map(); // projectId -> Y.Doc
    this.lastTime = 0;
    this.nextId = 1;
    this.omitIds = new Set(); // left out of getBytes replies (fault injection)
    this.sink = null; // a local backend's data folder: stores a row before it counts
  }

  // Rows read back from a data folder, in append order; `where(row)` names
  // the file a row came from.
  restore(rows, where) {
    for (const row of rows) {
      try {
        Y.applyUpdate(this.docFor(row.projectId), row.bytes);
      } catch (e) {
        throw new Error(`${where(row)}: not a yjs update (${e.message})`);
      }
      this.push(row);
      this.lastTime = Math.max(this.lastTime, row._creationTime);
      const n = Number.parseInt(row._id.slice(3), 36);
      if (n >= this.nextId) this.nextId = n + 1;
    }
  }

  // Creation times increase strictly, as the backend's do; a seeded row may
  // give its own (equal times, out-of-order times).
  creationTime(given) {
    if (typeof given === 'number') return given;
    this.lastTime = Math.max(Date.now(), this.lastTime + 0.001);
    return this.lastTime;
  }

  docFor(projectId) {
    let doc = this.docs.get(projectId);
    if (!doc) {
      doc = new Y.Doc();
      this.docs.set(projectId, doc);
    }
    return doc;
  }

  // `check`: refuse bytes that are not a yjs update (the backend stores
  // only what its clients' libraries produced).
  append({ projectId, clientId, kind = 'update', bytes, creationTime, statesCount = null, transitionsCount = null }, check = true) {
    if (check) {
      try {
        Y.decodeUpdate(bytes);
      } catch (e) {
        throw new ConvexError(`yjsUpdates:append: not a yjs update (${e.message})`);
      }
    }
    // A seeded row that is no update (fault injection) stays out of the document.
    try {
      Y.applyUpdate(this.docFor(projectId), bytes);
    } catch (e) {
      if (check) throw e;
    }
    const row = {
      _id: `yu_${(this.nextId++).toString(36).padStart(6, '0')}`,
      _creationTime: this.creationTime(creationTime),
      projectId,
      clientId,
      kind,
      bytes,
      statesCount,
      transitionsCount,
    };
    this.sink?.(row);
    this.push(row);
    return row;
  }

  push(row) {
    this.rows.push(row);
    this.byId.set(row._id, row);
    let list = this.byProject.get(row.projectId);
    if (!list) this.byProject.set(row.projectId, (list = []));
    list.push(row);
  }

  forProject(projectId) {
    return this.byProject.get(projectId) ?? [];
  }
}

function logOf(state) {
  state.areas.yjs ??= new UpdateLog();
  return state.areas.yjs;
}

function requireString(args, key, fn) {
  if (typeof args[key] !== 'string') throw new ConvexError(`${fn}: ${key} must be a string`);
  return args[key];
}

function decodeBytes(value, fn) {
  if (value === null || typeof value !== 'object' || typeof value.$bytes !== 'string') {
    throw new ConvexError(`${fn}: bytes must be {"$bytes": base64}`);
  }
  return Buffer.from(value.$bytes, 'base64');
}

const encodeBytes = (buffer) => ({ $bytes: Buffer.from(buffer).toString('base64') });

function listIdsForProject(args, ctx) {
  const projectId = requireString(args, 'projectId', 'listIdsForProject');
  const since = args.since;
  if (since !== undefined && typeof since !== 'number') throw new ConvexError('listIdsForProject: since must be a number');
  return logOf(ctx.state)
    .forProject(projectId)
    .filter((r) => since === undefined || r._creationTime > since)
    .map(({ _id, _creationTime, clientId, kind }) => ({ _id, _creationTime, clientId, kind }));
}

function getBytes(args, ctx) {
  if (!Array.isArray(args.ids) || args.ids.some((id) => typeof id !== 'string')) {
    throw new ConvexError('getBytes: ids must be an array of strings');
  }
  if (args.ids.length > 8) throw new ConvexError(`getBytes: at most 8 ids per call, got ${args.ids.length}`);
  const log = logOf(ctx.state);
  const out = [];
  for (const id of args.ids) {
    const row = log.byId.get(id);
    if (!row || log.omitIds.has(id)) continue;
    out.push({ _id: row._id, clientId: row.clientId, kind: row.kind, bytes: encodeBytes(row.bytes) });
  }
  return out;
}

function append(args, ctx) {
  const projectId = requireString(args, 'projectId', 'append');
  const clientId = requireString(args, 'clientId', 'append');
  const bytes = decodeBytes(args.bytes, 'append');
  for (const key of ['statesCount', 'transitionsCount']) {
    if (!Number.isInteger(args[key]) || args[key] < 0) throw new ConvexError(`append: ${key} must be a count`);
  }
  const row = logOf(ctx.state).append({
    projectId,
    clientId,
    bytes,
    statesCount: args.statesCount,
    transitionsCount: args.transitionsCount,
  });
  return row._id;
}

// The project document's roots as yjs's toJSON gives them. yjs needs each
// root's kind to read it; the project document's are the default.
const PROJECT_ROOTS = {
  meta: 'map',
  states: 'array',
  transitions: 'array',
  stickyNotes: 'array',
  snapshots: 'array',
  comments: 'array',
};

function docJson(doc, roots) {
  const out = {};
  for (const [name, kind] of Object.entries(roots)) {
    const type = kind === 'map' ? doc.getMap(name) : kind === 'text' ? doc.getText(name) : doc.getArray(name);
    out[name] = type.toJSON();
  }
  return out;
}

// Control paths, all POST with a JSON body.
const controls = {
  // Seeds a row. {projectId, clientId?, kind?, update (base64), creationTime?,
  // raw?: true to store bytes that are no update} -> {_id, _creationTime}
  'POST /_control/yjs/append': (input, state) => {
    const row = logOf(state).append(
      {
        projectId: input.projectId,
        clientId: input.clientId ?? 'seed-client',
        kind: input.kind ?? 'update',
        bytes: Buffer.from(input.update ?? '', 'base64'),
        creationTime: input.creationTime,
      },
      !input.raw,
    );
    return { _id: row._id, _creationTime: row._creationTime };
  },
  // {projectId} -> the project's rows, bytes in base64.
  'POST /_control/yjs/rows': (input, state) =>
    logOf(state)
      .forProject(input.projectId)
      .map((r) => ({ ...r, bytes: Buffer.from(r.bytes).toString('base64') })),
  // {projectId, roots?: {name: "map"|"array"|"text"}} -> {json, update}:
  // what the appended updates converge to, as JSON and as one update.
  'POST /_control/yjs/doc': (input, state) => {
    const doc = logOf(state).docFor(input.projectId);
    return {
      json: docJson(doc, input.roots ?? PROJECT_ROOTS),
      update: Buffer.from(Y.encodeStateAsUpdate(doc)).toString('base64'),
    };
  },
  // {omitIds: [...]}: getBytes leaves these ids out until changed.
  'POST /_control/yjs/faults': (input, state) => {
    logOf(state).omitIds = new Set(input.omitIds ?? []);
    return {};
  },
};

module.exports = {
  functions: {
    'yjsUpdates:listIdsForProject': listIdsForProject,
    'yjsUpdates:getBytes': getBytes,
    'yjsUpdates:append': append,
  },
  controls,
  logOf,
  encodeBytes,
  docJson,
};
