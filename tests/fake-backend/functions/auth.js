'use strict';
const { ConvexError } = require('../errors');

// "auth:signIn" as a refresh: the presented refresh token is spent and a
// new pair issued. A spent or unknown token is refused, as an error reply or
// as a reply without tokens (config.spentRefresh).
function signIn(args, ctx) {
  const { state } = ctx;
  if (typeof args.refreshToken !== 'string') {
    throw new ConvexError('auth:signIn: only refresh sign-in is served here');
  }
  if (!state.refreshTokens.has(args.refreshToken)) {
    if (state.config.spentRefresh === 'null') return { tokens: null };
    throw new ConvexError('Invalid refresh token');
  }
  const session = state.refreshTokens.get(args.refreshToken);
  const token = state.mintAccess(session.sub, state.config.accessTtlSeconds);
  if (!state.config.rotateRefresh) return { tokens: { token } };
  state.refreshTokens.delete(args.refreshToken);
  const refreshToken = state.newRefreshToken(session.sub);
  return { tokens: { token, refreshToken } };
}

module.exports = { 'auth:signIn': signIn };
