'use strict';
const crypto = require('node:crypto');
const { ConvexError } = require('../errors');
const projects = require('./projects');

// What a signed-in user can see and manage: workspaces, their projects,
// design systems and API tokens. Every function needs a bearer token; the
// user's own identity is not used to filter (one user per test).
//
// Seed with POST /_control/directory {workspaces?, projects?, designSystems?,
// tokens?, writability?} (rows as the listings return them, replacing what
// was there); read back with GET /_control/directory. `writability` maps a
// workspace id to the answer of its writability query: the reply itself, or
// {"error": message} for a failing query; an unlisted workspace is writable.
// `writabilityDelayMs` holds each such query that long and has the directory
// read back the most that were in flight at once (`writabilityPeak`).
//
// A local backend (state.local) gives every new workspace a built-in design
// system, as a hosted workspace starts with one, so `project create` works
// on a fresh account.
function areaOf(state) {
  state.areas.directory ??= { workspaces: [], projects: [], designSystems: [], tokens: [], nextId: 1 };
  return state.areas.directory;
}

function signedIn(ctx, fn) {
  if (!ctx.identity) throw new ConvexError(`${fn}: Not signed in`);
  return areaOf(ctx.state);
}

function text(args, key, fn) {
  if (typeof args[key] !== 'string') throw new ConvexError(`${fn}: ${key} must be a string`);
  return args[key];
}

const newId = (area, table) => `${table}_${(area.nextId++).toString(36).padStart(4, '0')}`;

function slugify(name, taken) {
  const base = name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '') || 'untitled';
  let slug = base;
  for (let n = 2; taken.has(slug); ++n) slug = `${base}-${n}`;
  return slug;
}

function find(list, id, what, fn) {
  const row = list.find((r) => r._id === id);
  if (!row) throw new ConvexError(`${fn}: ${what} ${id} not found`);
  return row;
}

// A project row as "projects:listAllAccessible" returns it.
function projectRow(area, p) {
  const workspace = area.workspaces.find((w) => w._id === p.workspaceId);
  return { ...p, workspaceSlug: p.workspaceSlug ?? workspace?.slug ?? '', workspaceName: workspace?.name ?? '' };
}

const functions = {
  'workspaces:list': (args, ctx) => signedIn(ctx, 'workspaces:list').workspaces,
  'billing/queries:getWorkspaceWritabilityForCurrentUser': async (args, ctx) => {
    const fn = 'billing/queries:getWorkspaceWritabilityForCurrentUser';
    const area = signedIn(ctx, fn);
    const id = text(args, 'workspaceId', fn);
    if (area.writabilityDelayMs > 0) {
      area.writabilityInFlight = (area.writabilityInFlight ?? 0) + 1;
      area.writabilityPeak = Math.max(area.writabilityPeak ?? 0, area.writabilityInFlight);
      await new Promise((resolve) => setTimeout(resolve, area.writabilityDelayMs));
      area.writabilityInFlight -= 1;
    }
    const scripted = area.writability?.[id];
    if (scripted === undefined) return { writable: true, callerCanWrite: true, expiredOwnerEmails: [] };
    if (scripted !== null && typeof scripted === 'object' && !Array.isArray(scripted) && 'error' in scripted) {
      throw new ConvexError(`${fn}: ${scripted.error}`);
    }
    return structuredClone(scripted);
  },
  'workspaces:create': (args, ctx) => {
    const area = signedIn(ctx, 'workspaces:create');
    const name = text(args, 'name', 'workspaces:create');
    const _id = newId(area, 'ws');
    area.workspaces.push({ _id, name, slug: slugify(name, new Set(area.workspaces.map((w) => w.slug))), role: 'owner' });
    if (ctx.state.local) {
      area.designSystems.push({
        _id: newId(area, 'ds'),
        workspaceId: _id,
        name: 'Starter',
        slug: 'starter',
        yaml: '',
        updatedAt: Date.now(),
        builtinKey: 'starter',
        framework: 'react',
      });
    }
    return _id;
  },
  'workspaces:rename': (args, ctx) => {
    const area = signedIn(ctx, 'workspaces:rename');
    find(area.workspaces, text(args, 'workspaceId', 'workspaces:rename'), 'workspace', 'workspaces:rename').name =
      text(args, 'name', 'workspaces:rename');
    return null;
  },
  'workspaces:remove': (args, ctx) => {
    const area = signedIn(ctx, 'workspaces:remove');
    const id = text(args, 'workspaceId', 'workspaces:remove');
    find(area.workspaces, id, 'workspace', 'workspaces:remove');
    area.workspaces = area.workspaces.filter((w) => w._id !== id);
    area.projects = area.projects.filter((p) => p.workspaceId !== id);
    area.designSystems = area.designSystems.filter((d) => d.workspaceId !== id);
    return null;
  },

  'projects:listAllAccessible': (args, ctx) => {
    const area = signedIn(ctx, 'projects:listAllAccessible');
    return area.projects.map((p) => projectRow(area, p));
  },
  'projects:create': (args, ctx) => {
    const fn = 'projects:create';
    const area = signedIn(ctx, fn);
    const workspace = find(area.workspaces, text(args, 'workspaceId', fn), 'workspace', fn);
    const name = text(args, 'name', fn);
    for (const key of ['goal', 'description', 'designSystemId', 'body']) text(args, key, fn);
    let body;
    try {
      body = JSON.parse(args.body);
    } catch (e) {
      throw new ConvexError(`${fn}: body is not JSON (${e.message})`);
    }
    if (body === null || typeof body !== 'object' || Array.isArray(body)) throw new ConvexError(`${fn}: body must be an object`);
    const taken = new Set(area.projects.filter((p) => p.workspaceId === workspace._id).map((p) => p.slug));
    const _id = newId(area, 'pr');
    const slug = slugify(name, taken);
    const framework = args.framework ?? 'react';
    const meta = { id: _id, slug, name, goal: args.goal, description: args.description, designSystemId: args.designSystemId, framework };
    projects.setBody(ctx.state, _id, { ...body, meta: { ...meta, ...(body.meta ?? {}) } });
    area.projects.push({
      _id,
      slug,
      name,
      workspaceId: workspace._id,
      goal: args.goal,
      description: args.description,
      designSystemId: args.designSystemId,
      framework,
      statesCount: 1,
      body: args.body,
    });
    return { _id, slug };
  },
  'projects:update': (args, ctx) => {
    const fn = 'projects:update';
    const area = signedIn(ctx, fn);
    const project = find(area.projects, text(args, 'projectId', fn), 'project', fn);
    for (const key of ['name', 'goal', 'description', 'designSystemId']) {
      if (key in args) project[key] = text(args, key, fn);
    }
    return null;
  },
  'projects:remove': (args, ctx) => {
    const fn = 'projects:remove';
    const area = signedIn(ctx, fn);
    const id = text(args, 'projectId', fn);
    find(area.projects, id, 'project', fn);
    area.projects = area.projects.filter((p) => p._id !== id);
    return null;
  },

  'designSystems:listForWorkspace': (args, ctx) => {
    const area = signedIn(ctx, 'designSystems:listForWorkspace');
    const workspaceId = text(args, 'workspaceId', 'designSystems:listForWorkspace');
    return area.designSystems.filter((d) => d.workspaceId === workspaceId);
  },
  'designSystems:get': (args, ctx) => {
    const area = signedIn(ctx, 'designSystems:get');
    const id = text(args, 'designSystemId', 'designSystems:get');
    return area.designSystems.find((d) => d._id === id) ?? null;
  },

  'workspaceApiTokens:create': (args, ctx) => {
    const fn = 'workspaceApiTokens:create';
    const area = signedIn(ctx, fn);
    const workspace = find(area.workspaces, text(args, 'workspaceId', fn), 'workspace', fn);
    const scopes = args.scopes ?? ['bundle:publish'];
    if (!Array.isArray(scopes) || scopes.some((s) => !['bundle:publish', 'pr-review:run'].includes(s))) {
      throw new ConvexError(`${fn}: bad scopes`);
    }
    const _id = newId(area, 'tok');
    const token = `vtk_${crypto.randomBytes(16).toString('hex')}`;
    area.tokens.push({
      _id,
      workspaceId: workspace._id,
      name: text(args, 'name', fn),
      createdBy: ctx.identity.sub,
      createdAt: Date.now(),
      scopes,
      ...(typeof args.expiresAt === 'number' ? { expiresAt: args.expiresAt } : {}),
      secretHash: crypto.createHash('sha256').update(token).digest('hex'),
    });
    return { tokenId: _id, token };
  },
  'workspaceApiTokens:list': (args, ctx) => {
    const area = signedIn(ctx, 'workspaceApiTokens:list');
    const workspaceId = text(args, 'workspaceId', 'workspaceApiTokens:list');
    return area.tokens
      .filter((t) => t.workspaceId === workspaceId)
      .map(({ secretHash, workspaceId: _, ...row }) => row);
  },
  'workspaceApiTokens:revoke': (args, ctx) => {
    const fn = 'workspaceApiTokens:revoke';
    const area = signedIn(ctx, fn);
    const token = find(area.tokens, text(args, 'tokenId', fn), 'token', fn);
    token.revokedAt ??= Date.now();
    return null;
  },
};

module.exports = {
  areaOf,
  signedIn,
  text,
  newId,
  slugify,
  find,
  functions,
  persist: {
    key: 'directory',
    save: (state) => areaOf(state),
    load: (state, saved) => {
      state.areas.directory = saved;
    },
  },
  controls: {
    'POST /_control/directory': (input, state) => {
      const area = areaOf(state);
      for (const key of ['workspaces', 'projects', 'designSystems', 'tokens']) {
        if (Array.isArray(input[key])) area[key] = structuredClone(input[key]);
      }
      if (input.writability !== null && typeof input.writability === 'object') {
        area.writability = structuredClone(input.writability);
      }
      if (typeof input.writabilityDelayMs === 'number') {
        area.writabilityDelayMs = input.writabilityDelayMs;
        area.writabilityPeak = 0;
      }
      return {};
    },
    'GET /_control/directory': (input, state) => {
      const { nextId, ...rest } = areaOf(state);
      return rest;
    },
  },
};
