'use strict';
const { ConvexError } = require('../errors');

// Generic functions for transport tests.
module.exports = {
  // Returns its argument object unchanged.
  'test:echo': (args) => args,
  // Returns who the bearer token belongs to, or null without one.
  'test:whoami': (args, ctx) => (ctx.identity ? ctx.identity.sub : null),
  // Fails with the error message and data it is given.
  'test:fail': (args) => {
    throw new ConvexError(args.message, args.data);
  },
};
