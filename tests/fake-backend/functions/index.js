'use strict';
// Function-path registry: each module exports { "module:function": handler }.
// A handler takes (args, ctx) with ctx = { state, identity, kind } and
// returns the value (or a promise of it); throwing ConvexError gives an
// error reply. Adding a function path is one entry in one of these modules.
module.exports = {
  ...require('./auth'),
  ...require('./test'),
};
