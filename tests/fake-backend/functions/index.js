'use strict';
// Function-path registry. An area module exports { "module:function": handler },
// or { functions, controls } when it also has control paths for tests
// ({ "POST /_control/...": (input, state) => reply }). A handler takes
// (args, ctx) with ctx = { state, identity, kind, relayOrigin, origin } and
// returns the value (or a promise of it); throwing ConvexError gives an
// error reply. Area state lives in state.areas, which a reset clears; an
// area that outlives a restart of a local backend also exports persist:
// {key, save(state), load(state, saved)}.
const areas = [
  require('./auth'),
  require('./test'),
  require('./yjsUpdates'),
  require('./projects'),
  require('./directory'),
  require('./designSystems'),
  require('./bundles'),
  require('./liveBuilds'),
  require('./folderServe'),
  require('./runs'),
  require('./componentEdits'),
  require('./editorPage'),
];

const functions = {};
const controls = {};
const persisters = []; // {key, save(state), load(state, saved)}: what a data folder keeps
for (const area of areas) {
  Object.assign(functions, area.functions ?? area);
  Object.assign(controls, area.controls ?? {});
  if (area.persist) persisters.push(area.persist);
}

module.exports = { functions, controls, persisters };
