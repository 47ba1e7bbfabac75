'use strict';
const crypto = require('node:crypto');
const { ConvexError } = require('../errors');
const folderServe = require('./folderServe');

// Agent runs: journey imports, design-system imports, proposals and exports.
// Creating a run stores it; each read of a run returns its next scripted step
// (the last one again once they run out), so a test plays a run through its
// phases one poll at a time. A run without a script reads as "queued".
//
// A step with `holdUntilServed: N` is read again (at most N times) until the
// relay's scripted agent of that run is done (folderServe.js), so a run stays
// in progress while its folder is being read.
//
// Publishing a design-system import answers the run's `ack` ({status:
// "publishing"} unless scripted); a refinement or a cancel is only recorded.
// Picking journeys answers the scripted pick reply, else one child run id
// per journey id.
//
// Control: POST /_control/runs/next {table, steps: [record fields], ack?}: the
// next run created in that table ("proposalRuns", "exportRuns", ...) plays
// these; POST /_control/runs/put {table, runId, steps, ack?}: a run that
// exists already;
// POST /_control/runs/pick {reply}: what the next journey pick answers;
// GET /_control/runs -> {table: {runId: {args, reads}}}.
const TABLES = ['journeyImports', 'designSystemImports', 'proposalRuns', 'exportRuns'];

function areaOf(state) {
  state.areas.runs ??= { runs: new Map(), next: new Map(), pickReply: undefined };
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
    area.runs.set(key(table, runId), { table, runId, args, steps: next.steps, ack: next.ack, reads: 0, held: 0 });
    return { runId };
  };
}

function getById(table) {
  return (args, ctx) => {
    if (!ctx.identity) throw new ConvexError(`${table}:getById: Not signed in`);
    const run = areaOf(ctx.state).runs.get(key(table, args.runId));
    if (!run) return null;
    const { holdUntilServed, ...step } = run.steps[Math.min(run.reads, run.steps.length - 1)];
    const served = folderServe.areaOf(ctx.state).agents.get(run.runId)?.done;
    if (holdUntilServed && !served && run.held < holdUntilServed) run.held += 1;
    else run.reads += 1;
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
for (const path of ['designSystemImports:submitRefinement', 'designSystemImports:cancel',
  'journeyImports:submitRefinement']) {
  functions[path] = (args, ctx) => {
    if (!ctx.identity) throw new ConvexError(`${path}: Not signed in`);
    return null;
  };
}
functions['journeyImports:markJourneysPicked'] = (args, ctx) => {
  if (!ctx.identity) throw new ConvexError('journeyImports:markJourneysPicked: Not signed in');
  const area = areaOf(ctx.state);
  if (area.pickReply !== undefined) return area.pickReply;
  return { childRunIds: (args.journeyIds ?? []).map((id) => `${args.parentRunId}_${id}`) };
};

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
        table: input.table, runId: input.runId, args: null, steps: input.steps, ack: input.ack, reads: 0, held: 0,
      });
      return {};
    },
    'POST /_control/runs/pick': (input, state) => {
      areaOf(state).pickReply = input.reply;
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
