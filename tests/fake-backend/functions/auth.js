'use strict';
const crypto = require('node:crypto');
const { ConvexError } = require('../errors');

// Sign-in: "auth:signIn" as a refresh, as a password sign-in or sign-up, and
// as the redemption of a desktop ticket; the minting of such tickets by a
// signed-in client, and the hand-off page that mints them for a browser
// (handoffPage, served by server.js at GET /auth/desktop).
function areaOf(state) {
  state.areas.auth ??= {
    users: new Map(), // email -> {sub, salt, hash}
    tickets: new Map(), // ticketId -> {sub, challenge}
    handoffSub: 'user_1', // who is signed in to the hand-off page's browser
    nextUser: 1,
  };
  return state.areas.auth;
}

const hashPassword = (salt, password) => crypto.scryptSync(password, salt, 32);

function issue(state, sub) {
  return { tokens: { token: state.mintAccess(sub, state.config.accessTtlSeconds), refreshToken: state.newRefreshToken(sub) } };
}

// A spent or unknown token is refused, as an error reply or as a reply
// without tokens (config.spentRefresh).
function refresh(state, refreshToken) {
  const session = state.refreshSession(refreshToken);
  if (!session) {
    if (state.config.spentRefresh === 'null') return { tokens: null };
    throw new ConvexError('Invalid refresh token');
  }
  const token = state.mintAccess(session.sub, state.config.accessTtlSeconds);
  if (!state.config.rotateRefresh) return { tokens: { token } };
  state.spendRefreshToken(refreshToken);
  return { tokens: { token, refreshToken: state.newRefreshToken(session.sub) } };
}

// An account made with a code ({email, password, code}) answers its
// password sign-in without tokens until the code comes with the flow
// "email-verification"; that spends the code.
function emailVerification(state, params) {
  const { email, code } = params ?? {};
  const user = typeof email === 'string' ? areaOf(state).users.get(email) : undefined;
  if (!user || typeof code !== 'string' || user.code === undefined || user.code !== code) {
    throw new ConvexError('InvalidSecret');
  }
  delete user.code;
  return issue(state, user.sub);
}

function password(state, params) {
  const { email, password: secret, flow } = params ?? {};
  if (flow === 'email-verification') return emailVerification(state, params);
  if (typeof email !== 'string' || typeof secret !== 'string') {
    throw new ConvexError('auth:signIn: password needs email and password');
  }
  const area = areaOf(state);
  if (flow === 'signUp') {
    if (area.users.has(email)) throw new ConvexError(`Account ${email} already exists`);
    const salt = crypto.randomBytes(16);
    area.users.set(email, { sub: `user_pw_${area.nextUser++}`, salt, hash: hashPassword(salt, secret) });
    return issue(state, area.users.get(email).sub);
  }
  if (flow !== 'signIn') throw new ConvexError(`auth:signIn: unknown flow ${JSON.stringify(flow)}`);
  const user = area.users.get(email);
  if (!user || !crypto.timingSafeEqual(user.hash, hashPassword(user.salt, secret))) {
    throw new ConvexError('InvalidSecret');
  }
  if (user.code !== undefined) return { started: true };
  return issue(state, user.sub);
}

// A ticket is spent by its first redemption attempt, right or wrong, and
// pays out only to the verifier whose S256 challenge it was minted for.
function desktopTicket(state, params) {
  const { ticketId, codeVerifier } = params ?? {};
  const tickets = areaOf(state).tickets;
  const ticket = typeof ticketId === 'string' ? tickets.get(ticketId) : undefined;
  if (!ticket) throw new ConvexError('Invalid or already used sign-in ticket');
  tickets.delete(ticketId);
  const challenge = crypto.createHash('sha256').update(String(codeVerifier)).digest('base64url');
  const expected = Buffer.from(ticket.challenge);
  const given = Buffer.from(challenge);
  if (typeof codeVerifier !== 'string' || expected.length !== given.length || !crypto.timingSafeEqual(expected, given)) {
    throw new ConvexError('Code verifier does not match the sign-in ticket');
  }
  return issue(state, ticket.sub);
}

function signIn(args, ctx) {
  const { state } = ctx;
  if (typeof args.refreshToken === 'string') return refresh(state, args.refreshToken);
  if (args.provider === 'password') return password(state, args.params);
  if (args.provider === 'desktop-ticket') return desktopTicket(state, args.params);
  throw new ConvexError('auth:signIn: unknown provider');
}

function mintTicket(state, challenge, sub = areaOf(state).handoffSub) {
  const ticketId = `tk_${crypto.randomBytes(12).toString('hex')}`;
  areaOf(state).tickets.set(ticketId, { sub, challenge });
  return ticketId;
}

// GET /auth/desktop?state=…&challenge=…&redirect=…: the browser is taken to
// be signed in already; it is sent back to the loopback redirect with a
// ticket bound to the challenge. Returns {status, headers, body}.
function handoffPage(state, url) {
  const params = url.searchParams;
  const redirect = params.get('redirect');
  const challenge = params.get('challenge');
  const stateParam = params.get('state');
  let target;
  try {
    target = new URL(redirect);
  } catch {
    return { status: 400, body: 'bad redirect' };
  }
  if (target.protocol !== 'http:' || target.hostname !== '127.0.0.1' || !challenge || stateParam === null) {
    return { status: 400, body: 'the redirect must be a loopback http address, with state and challenge' };
  }
  target.searchParams.set('ticket', mintTicket(state, challenge));
  target.searchParams.set('state', stateParam);
  return { status: 302, headers: { Location: target.toString() }, body: '' };
}

// "desktopAuth:mintTicket": a signed-in client mints a ticket for a PKCE
// challenge, which another client redeems for a session of the same user.
function mintTicketFor(args, ctx) {
  if (ctx.identity === null) throw new ConvexError('Not authenticated');
  if (typeof args.challenge !== 'string') throw new ConvexError('mintTicket: challenge must be a string');
  return { ticketId: mintTicket(ctx.state, args.challenge, ctx.identity.sub) };
}

// Accounts outlive a restart of a local backend; tickets do not.
const persist = {
  key: 'auth',
  save: (state) => {
    const area = areaOf(state);
    return {
      nextUser: area.nextUser,
      users: [...area.users].map(([email, u]) => ({ email, sub: u.sub, salt: u.salt.toString('hex'), hash: u.hash.toString('hex') })),
    };
  },
  load: (state, saved) => {
    const area = areaOf(state);
    area.nextUser = saved.nextUser;
    area.users = new Map(
      saved.users.map((u) => [u.email, { sub: u.sub, salt: Buffer.from(u.salt, 'hex'), hash: Buffer.from(u.hash, 'hex') }]),
    );
  },
};

module.exports = {
  persist,
  functions: { 'auth:signIn': signIn, 'desktopAuth:mintTicket': mintTicketFor },
  controls: {
    // {sub}: the user the hand-off page signs in.
    'POST /_control/auth/handoff-user': (input, state) => {
      areaOf(state).handoffSub = input.sub;
      return {};
    },
    // {email, password, code?} -> {sub}: an account; with a code, its
    // sign-in needs the e-mail step.
    'POST /_control/auth/user': (input, state) => {
      const area = areaOf(state);
      const salt = crypto.randomBytes(16);
      const user = { sub: `user_pw_${area.nextUser++}`, salt, hash: hashPassword(salt, String(input.password)) };
      if (typeof input.code === 'string') user.code = input.code;
      area.users.set(String(input.email), user);
      return { sub: user.sub };
    },
    // {challenge, sub?} -> {ticketId}
    'POST /_control/auth/ticket': (input, state) => ({ ticketId: mintTicket(state, input.challenge, input.sub) }),
    // -> [{email, sub}]
    'GET /_control/auth/users': (input, state) =>
      [...areaOf(state).users].map(([email, user]) => ({ email, sub: user.sub })),
  },
  handoffPage,
};
