'use strict';
const crypto = require('node:crypto');
const { ConvexError } = require('../errors');

// Agent runs: journey imports, design-system imports, proposals and exports.
// Creating a run stores it; each read of a run returns its next scripted step
// (the last one again once they run out), so a test plays a run through its
// phases one poll at a time. A run without a script reads as "queued".
//
// Publishing a design-system import answers the run's `ack` ({status:
// "publishing"} unless scripted); a refinement or a cancel is only recorded.
//
// Control: POST /_control/runs/next {table, steps: [record fields], ack?}: the
// next run created in that table ("proposalRuns", "exportRuns", ...) plays
// these; POST /_control/runs/put {table, runId, steps, ack?}: a run that
// exists already;
// GET /_control/runs -> {table: {runId: {args, reads}}}.
const TABLES = ['journeyImports', 'designSystemImports', 'proposalRuns', 'exportRuns'];

function areaOf(state) {
  state.areas.runs ??= { runs: new Map(), next: new Map() };
  return state.areas.runs;
}

function key(table, runId) {
  return `${table}/${runId}`;
}

function create(table) {
  return (args, ctx) => {
    if (!ctx.identity) throw new ConvexError(`${table}:create: Not signed in`);
    const area = areaOf(ctx.state);
    const runId = `${table}_${crypto.randomBytes(6).toString('hex')}`;
    const next = area.next.get(table) ?? { steps: [{ status: 'queued' }] };
    area.next.delete(table);
    area.runs.set(key(table, runId), { table, runId, args, steps: next.steps, ack: next.ack, reads: 0 });
    return { runId };
  };
}

function getById(table) {
  return (args, ctx) => {
    if (!ctx.identity) throw new ConvexError(`${table}:getById: Not signed in`);
    const run = areaOf(ctx.state).runs.get(key(table, args.runId));
    if (!run) return null;
    const step = run.steps[Math.min(run.reads, run.steps.length - 1)];
    run.reads += 1;
    return { _id: run.runId, ...step };
  };
}

const functions = {};
for (const table of TABLES) {
  functions[`${table}:create`] = create(table);
  functions[`${table}:getById`] = getById(table);
}
functions['designSystemImports:publishToWorkspace'] = (args, ctx) => {
  const run = areaOf(ctx.state).runs.get(key('designSystemImports', args.runId));
  if (!run) throw new ConvexError('Import run not found');
  return run.ack ?? { status: 'publishing' };
};
for (const name of ['submitRefinement', 'cancel']) {
  functions[`designSystemImports:${name}`] = (args, ctx) => {
    if (!ctx.identity) throw new ConvexError(`designSystemImports:${name}: Not signed in`);
    return null;
  };
}

module.exports = {
  areaOf,
  functions,
  controls: {
    'POST /_control/runs/next': (input, state) => {
      areaOf(state).next.set(input.table, { steps: input.steps, ack: input.ack });
      return {};
    },
    'POST /_control/runs/put': (input, state) => {
      areaOf(state).runs.set(key(input.table, input.runId), {
        table: input.table, runId: input.runId, args: null, steps: input.steps, ack: input.ack, reads: 0,
      });
      return {};
    },
    'GET /_control/runs': (input, state) => {
      const out = {};
      for (const run of areaOf(state).runs.values()) {
        out[run.table] ??= {};
        out[run.table][run.runId] = { args: run.args, reads: run.reads };
      }
      return out;
    },
  },
};
