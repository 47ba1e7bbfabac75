'use strict';
// Function-path registry. An area module exports { "module:function": handler },
// or { functions, controls } when it also has control paths for tests
// ({ "POST /_control/...": (input, state) => reply }). A handler takes
// (args, ctx) with ctx = { state, identity, kind } and returns the value (or a
// promise of it); throwing ConvexError gives an error reply. Area state lives
// in state.areas, which a reset clears.
const areas = [require('./auth'), require('./test'), require('./yjsUpdates'), require('./projects')];

const functions = {};
const controls = {};
for (const area of areas) {
  Object.assign(functions, area.functions ?? area);
  Object.assign(controls, area.controls ?? {});
}

module.exports = { functions, controls };
