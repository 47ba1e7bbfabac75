'use strict';
const { ConvexError } = require('../errors');
const { signedIn, text } = require('./directory');

// What a workspace engine calls on the directory's design-system rows: the
// metadata listing, full rows by id, and the YAML and status updates. Seed
// rows with POST /_control/directory {designSystems}.

function rowById(area, id, fn) {
  const row = area.designSystems.find((d) => d._id === id);
  if (!row) throw new ConvexError(`${fn}: design system ${id} not found`);
  return row;
}

const META_KEYS = ['_id', 'slug', 'updatedAt', 'builtinKey', 'status', 'publishedBundle'];

module.exports = {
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
    for (const key of ['name', 'yaml']) if (key in args) row[key] = text(args, key, fn);
    row.updatedAt = Math.max(Date.now(), (row.updatedAt ?? 0) + 1);
    return null;
  },
};
