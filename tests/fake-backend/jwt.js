'use strict';
// HS256 tokens signed with a per-process secret: enough to tell our own
// tokens from anything else and to choose their expiry in tests. A local
// backend with a data folder keeps its secret there (useSecret), so tokens
// stay valid across restarts.
const crypto = require('node:crypto');

let secret = crypto.randomBytes(32);

function useSecret(bytes) {
  secret = Buffer.from(bytes);
}

const currentSecret = () => secret;

const b64url = (buf) => Buffer.from(buf).toString('base64url');

function sign(data) {
  return crypto.createHmac('sha256', secret).update(data).digest('base64url');
}

function mint(claims) {
  const head = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
  const body = b64url(JSON.stringify(claims));
  return `${head}.${body}.${sign(`${head}.${body}`)}`;
}

// The claims of a token we minted, or a reason why it is not acceptable.
function verify(token, nowSeconds) {
  const parts = token.split('.');
  if (parts.length !== 3) return { error: 'malformed token' };
  const expected = Buffer.from(sign(`${parts[0]}.${parts[1]}`));
  const given = Buffer.from(parts[2]);
  if (expected.length !== given.length || !crypto.timingSafeEqual(expected, given)) {
    return { error: 'bad signature' };
  }
  const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  if (typeof claims.exp === 'number' && claims.exp <= nowSeconds) return { error: 'token expired' };
  return { claims };
}

module.exports = { mint, verify, useSecret, currentSecret };
