'use strict';
const { ConvexError } = require('../errors');
const { signedIn, text, newId, slugify, find } = require('./directory');

// What a workspace engine and the design-system commands call on the
// directory's design-system rows: the metadata listing, full rows by id,
// create, the YAML, name and status updates, removal, the recorded source,
// and the component-editing preview status. Seed rows with POST
// /_control/directory {designSystems}; set a preview status with POST
// /_control/preview-status {designSystemId, reply} (without one the reply
// is {pendingComponentCount: 0}).

function rowById(area, id, fn) {
  const row = area.designSystems.find((d) => d._id === id);
  if (!row) throw new ConvexError(`${fn}: design system ${id} not found`);
  return row;
}

function previewArea(state) {
  state.areas.previewStatus ??= new Map();
  return state.areas.previewStatus;
}

const META_KEYS = ['_id', 'slug', 'updatedAt', 'builtinKey', 'status', 'publishedBundle'];
const SOURCE_KEYS = { github: ['repo'], git: ['host', 'repoPath'], folder: ['label'] };

// A connected source as the backend checks it: a known kind with its own
// keys, `ref` only on a repository, nothing else.
function checkSource(source, fn) {
  if (typeof source !== 'object' || source === null) throw new ConvexError(`${fn}: source must be an object`);
  const keys = SOURCE_KEYS[source.kind];
  if (!keys) throw new ConvexError(`${fn}: unknown source kind ${source.kind}`);
  const allowed = new Set(['kind', ...keys, ...(source.kind === 'folder' ? [] : ['ref'])]);
  for (const key of Object.keys(source)) {
    if (!allowed.has(key)) throw new ConvexError(`${fn}: unexpected source key ${key}`);
    if (typeof source[key] !== 'string') throw new ConvexError(`${fn}: source.${key} must be a string`);
  }
  for (const key of keys) if (!(key in source)) throw new ConvexError(`${fn}: source.${key} is required`);
}

module.exports = {
  functions: {
    'designSystems:listMetaForWorkspace': (args, ctx) => {
      const fn = 'designSystems:listMetaForWorkspace';
      const workspaceId = text(args, 'workspaceId', fn);
      return signedIn(ctx, fn)
        .designSystems.filter((d) => d.workspaceId === workspaceId)
        .map((d) => Object.fromEntries(META_KEYS.filter((k) => d[k] !== undefined).map((k) => [k, d[k]])));
    },
    'designSystems:getYamlByIds': (args, ctx) => {
      const fn = 'designSystems:getYamlByIds';
      const area = signedIn(ctx, fn);
      if (!Array.isArray(args.ids)) throw new ConvexError(`${fn}: ids must be an array`);
      return args.ids.flatMap((id) => area.designSystems.filter((d) => d._id === id));
    },
    'designSystems:create': (args, ctx) => {
      const fn = 'designSystems:create';
      const area = signedIn(ctx, fn);
      const workspace = find(area.workspaces, text(args, 'workspaceId', fn), 'workspace', fn);
      const name = text(args, 'name', fn);
      const yaml = text(args, 'yaml', fn);
      const framework = args.framework ?? 'react';
      if (!['react', 'vue'].includes(framework)) throw new ConvexError(`${fn}: framework must be react or vue`);
      const taken = new Set(area.designSystems.filter((d) => d.workspaceId === workspace._id).map((d) => d.slug));
      const slug = args.slug ?? slugify(name, taken);
      const _id = newId(area, 'ds');
      const row = { _id, workspaceId: workspace._id, name, slug, yaml, framework, updatedAt: Date.now() };
      if (args.repoSource !== undefined) {
        checkSource(args.repoSource, fn);
        row.repoSource = args.repoSource;
      }
      area.designSystems.push(row);
      return { _id, slug };
    },
    'designSystems:updateStatus': (args, ctx) => {
      const fn = 'designSystems:updateStatus';
      const row = rowById(signedIn(ctx, fn), text(args, 'designSystemId', fn), fn);
      if (typeof args.status !== 'object' || args.status === null) throw new ConvexError(`${fn}: status must be an object`);
      row.status = args.status;
      return null;
    },
    'designSystems:update': (args, ctx) => {
      const fn = 'designSystems:update';
      const row = rowById(signedIn(ctx, fn), text(args, 'designSystemId', fn), fn);
      if ('name' in args && row.builtinKey !== undefined) throw new ConvexError("Built-in design systems can't be renamed");
      for (const key of ['name', 'yaml']) if (key in args) row[key] = text(args, key, fn);
      row.updatedAt = Math.max(Date.now(), (row.updatedAt ?? 0) + 1);
      return null;
    },
    'designSystems:remove': (args, ctx) => {
      const fn = 'designSystems:remove';
      const area = signedIn(ctx, fn);
      const row = rowById(area, text(args, 'designSystemId', fn), fn);
      if (row.builtinKey !== undefined) throw new ConvexError("Built-in design systems can't be deleted");
      const using = area.projects.filter((p) => p.designSystemId === row._id).map((p) => p.slug);
      if (using.length > 0) throw new ConvexError(`Design system is used by ${using.length} project(s): ${using.join(', ')}`);
      area.designSystems = area.designSystems.filter((d) => d !== row);
      return null;
    },
    'designSystems:connectRepoSource': (args, ctx) => {
      const fn = 'designSystems:connectRepoSource';
      const area = signedIn(ctx, fn);
      const row = rowById(area, text(args, 'designSystemId', fn), fn);
      if (text(args, 'workspaceId', fn) !== row.workspaceId) throw new ConvexError(`${fn}: workspace does not match`);
      checkSource(args.source, fn);
      row.repoSource = args.source;
      return null;
    },
    'designSystemPreviewRuns:getStatusForDesignSystem': (args, ctx) => {
      const fn = 'designSystemPreviewRuns:getStatusForDesignSystem';
      const row = rowById(signedIn(ctx, fn), text(args, 'designSystemId', fn), fn);
      return previewArea(ctx.state).get(row._id) ?? { pendingComponentCount: 0 };
    },
  },
  controls: {
    'POST /_control/preview-status': (input, state) => {
      previewArea(state).set(input.designSystemId, input.reply);
      return {};
    },
  },
};
