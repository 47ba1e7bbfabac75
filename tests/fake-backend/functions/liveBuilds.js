'use strict';
const { signedIn, text } = require('./directory');

// The build status of live design systems: "designSystems:getMetaBySlug"
// answers from a script of replies per (workspaceId, slug), each call taking
// the next and the last repeating; a pair without a script answers from the
// seeded directory rows (no build seen), and null when there is none.

function areaOf(state) {
  state.areas.liveBuilds ??= { replies: new Map(), calls: new Map() };
  return state.areas.liveBuilds;
}

const key = (workspaceId, slug) => `${workspaceId}\u0000${slug}`;

module.exports = {
  functions: {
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
      return row ? { _id: row._id, slug: row.slug } : null;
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
