'use strict';
const crypto = require('node:crypto');
const { ConvexError } = require('../errors');
const { signedIn, text } = require('./directory');

// The build status of live design systems. "designSystems:recordBuildState"
// keeps a row's `lastBuild` as the build loop reports it: a start opens an
// attempt, then phases, then its end (ok or failed); a report for a row with
// no attempt open is dropped, as a late one after a restart would be.
// "designSystems:getMetaBySlug" answers from a script of replies per
// (workspaceId, slug) when a test set one, each call taking the next and the
// last repeating; else from the directory row: its id, slug, `lastBuild` and
// the time and kind of its last publish; null when there is none.

function areaOf(state) {
  state.areas.liveBuilds ??= { replies: new Map(), calls: new Map() };
  return state.areas.liveBuilds;
}

const key = (workspaceId, slug) => `${workspaceId}\u0000${slug}`;

function number(args, name, fn) {
  if (typeof args[name] !== 'number' || !Number.isFinite(args[name])) throw new ConvexError(`${fn}: ${name} must be a number`);
  return args[name];
}

// The row's `lastBuild` after one report.
function recordBuildState(row, update, fn) {
  if (typeof update !== 'object' || update === null) throw new ConvexError(`${fn}: update must be an object`);
  const open = row.lastBuild?.status === 'building' ? row.lastBuild : undefined;
  switch (update.kind) {
    case 'starting':
      row.lastBuild = {
        // Unique across restarts of a local backend, whose rows outlive it.
        attemptId: `attempt_${crypto.randomBytes(8).toString('hex')}`,
        startedAtMs: number(update, 'startedAtMs', fn),
        phase: text(update, 'phase', fn),
        status: 'building',
        ...(typeof update.publisherKind === 'string' ? { publisherKind: update.publisherKind } : {}),
      };
      return;
    case 'phase':
      if (open) open.phase = text(update, 'phase', fn);
      return;
    case 'ok':
      if (open) Object.assign(open, { status: 'ok', completedAtMs: number(update, 'completedAtMs', fn) });
      return;
    case 'failed': {
      if (!open) return;
      const error = update.error;
      if (typeof error !== 'object' || error === null) throw new ConvexError(`${fn}: error must be an object`);
      text(error, 'title', fn);
      text(error, 'detail', fn);
      Object.assign(open, { status: 'failed', completedAtMs: number(update, 'completedAtMs', fn), error });
      return;
    }
    default:
      throw new ConvexError(`${fn}: unknown update kind ${update.kind}`);
  }
}

module.exports = {
  functions: {
    'designSystems:recordBuildState': (args, ctx) => {
      const fn = 'designSystems:recordBuildState';
      const directory = signedIn(ctx, fn);
      const id = text(args, 'designSystemId', fn);
      const row = directory.designSystems.find((d) => d._id === id);
      if (!row) throw new ConvexError(`${fn}: design system ${id} not found`);
      recordBuildState(row, args.update, fn);
      return null;
    },
    'designSystems:getMetaBySlug': (args, ctx) => {
      const fn = 'designSystems:getMetaBySlug';
      const workspaceId = text(args, 'workspaceId', fn);
      const slug = text(args, 'slug', fn);
      const directory = signedIn(ctx, fn);
      const area = areaOf(ctx.state);
      const replies = area.replies.get(key(workspaceId, slug));
      if (replies) {
        const done = area.calls.get(key(workspaceId, slug)) ?? 0;
        area.calls.set(key(workspaceId, slug), done + 1);
        return replies[Math.min(done, replies.length - 1)];
      }
      const row = directory.designSystems.find((d) => d.workspaceId === workspaceId && d.slug === slug);
      if (!row) return null;
      const meta = { _id: row._id, slug: row.slug };
      if (row.lastBuild) meta.lastBuild = row.lastBuild;
      if (row.publishedBundle) {
        meta.publishedAt = row.publishedBundle.publishedAt;
        if (row.publishedBundle.publisherKind !== undefined) meta.publisherKind = row.publishedBundle.publisherKind;
      }
      return meta;
    },
  },
  controls: {
    // {workspaceId, slug, replies: [meta or null, ...]}
    'POST /_control/live-builds/meta': (input, state) => {
      const area = areaOf(state);
      area.replies.set(key(input.workspaceId, input.slug), input.replies ?? []);
      area.calls.delete(key(input.workspaceId, input.slug));
      return {};
    },
  },
};
