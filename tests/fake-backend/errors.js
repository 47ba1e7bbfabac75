'use strict';

// A backend function's own failure: becomes a {"status":"error"} reply.
class ConvexError extends Error {
  constructor(message, data) {
    super(message);
    this.data = data;
  }
}

module.exports = { ConvexError };
