'use strict';
const { ConvexError } = require('../errors');

// Pending component edits: one component project per design system and
// component, shared by the workspace. Starting an edit of a component that
// already has one hands that project back (alreadyEditing: true).
//
// Control: POST /_control/component-edits {edits: [{designSystemId,
// componentName, componentSourcePath, projectId, projectSlug, updatedAt}]}
// replaces them; GET /_control/component-edits reads them back.
function areaOf(state) {
  state.areas.componentEdits ??= { edits: [], next: 1 };
  return state.areas.componentEdits;
}

function signedIn(ctx, fn) {
  if (!ctx.identity) throw new ConvexError(`${fn}: Not signed in`);
  return areaOf(ctx.state);
}

function text(args, key, fn) {
  if (typeof args[key] !== 'string') throw new ConvexError(`${fn}: ${key} must be a string`);
  return args[key];
}

module.exports = {
  functions: {
    'componentEdits:listForDesignSystem': (args, ctx) => {
      const fn = 'componentEdits:listForDesignSystem';
      const id = text(args, 'designSystemId', fn);
      return signedIn(ctx, fn)
        .edits.filter((e) => e.designSystemId === id)
        .map(({ designSystemId, ...row }) => row);
    },
    'componentEdits:revertToLive': (args, ctx) => {
      const fn = 'componentEdits:revertToLive';
      const area = signedIn(ctx, fn);
      const id = text(args, 'designSystemId', fn);
      const name = text(args, 'componentName', fn);
      area.edits = area.edits.filter((e) => !(e.designSystemId === id && e.componentName === name));
      return null;
    },
    'componentImports:createLocalEdit': (args, ctx) => {
      const fn = 'componentImports:createLocalEdit';
      const area = signedIn(ctx, fn);
      const id = text(args, 'designSystemId', fn);
      const name = text(args, 'componentName', fn);
      text(args, 'workspaceId', fn);
      const existing = area.edits.find((e) => e.designSystemId === id && e.componentName === name);
      if (existing) return { alreadyEditing: true, projectId: existing.projectId, slug: existing.projectSlug };
      const edit = {
        designSystemId: id,
        componentName: name,
        componentSourcePath: text(args, 'componentSourcePath', fn),
        projectId: `proj_edit_${area.next}`,
        projectSlug: `${name.toLowerCase()}-edit-${area.next++}`,
        updatedAt: Date.now(),
      };
      area.edits.push(edit);
      return { alreadyEditing: false, projectId: edit.projectId, slug: edit.projectSlug };
    },
  },
  controls: {
    'POST /_control/component-edits': (input, state) => {
      areaOf(state).edits = input.edits ?? [];
      return {};
    },
    'GET /_control/component-edits': (input, state) => ({ edits: areaOf(state).edits }),
  },
};
